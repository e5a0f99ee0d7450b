// Bitmap views: a bitmap shifted by an offset, the union, intersection and difference of views, and position-by-position counting over any view.
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "engine/bitmap.h"

// A view is any type with Begin() and End() (it covers [Begin, End), 32-bit
// positions) and Test(i) (false outside [Begin, End)). A view may also offer
// faster CountSet(from, to), FindNthSet(from, n, to) and FindNthClear(from, n,
// to); the generic functions below use them when present. Views hold pointers
// to what they look at, which must outlive them and must not change while a
// CountedBitmap over the view exists. Not safe for concurrent changes.
//
// Every search bounds its range by the view; "not found" is kBitNotFound;
// n counts from 0. In every clear search positions below Begin and at or
// beyond End count as clear.
//
// Other names for these: "BitmapRange" counting and searching over any view
// is CountSetInView / FindNthSetInView / EstimateMinimalSizeInView (or the
// View* forms, which take the view's faster operations); "BitmapAndNot" is
// BitmapDifference, and X and not Y and not Z is BitmapDifference3.

// ---- Position-by-position algorithms over any view ------------------------

// Positions of [max(from, Begin), min(to, End)) whose Test is true.
template <class View>
uint32_t CountSetInView(const View& view, uint32_t from, uint32_t to) {
  from = std::max(from, view.Begin());
  to = std::min(to, view.End());
  uint32_t count = 0;
  for (uint32_t i = from; i < to; ++i) count += view.Test(i) ? 1 : 0;
  return count;
}

// The n-th position of [max(from, Begin), min(to, End)) whose Test is true, or kBitNotFound.
template <class View>
uint32_t FindNthSetInView(const View& view, uint32_t from, uint32_t n, uint32_t to) {
  from = std::max(from, view.Begin());
  to = std::min(to, view.End());
  for (uint32_t i = from; i < to; ++i) {
    if (view.Test(i)) {
      if (n == 0) return i;
      --n;
    }
  }
  return kBitNotFound;
}

// The n-th clear position at or after from (positions outside [Begin, End)
// are clear); the answer when it is below `to`, else kBitNotFound.
template <class View>
uint32_t FindNthClearInView(const View& view, uint32_t from, uint32_t n, uint32_t to = kBitNotFound) {
  const uint32_t begin = view.Begin();
  const uint32_t end = std::max(view.End(), begin);
  uint64_t p = from;
  uint64_t left = n;
  if (p < begin) {
    if (left < begin - p) return p + left < to ? static_cast<uint32_t>(p + left) : kBitNotFound;
    left -= begin - p;
    p = begin;
  }
  for (; p < end && p < to; ++p) {
    if (!view.Test(static_cast<uint32_t>(p))) {
      if (left == 0) return static_cast<uint32_t>(p);
      --left;
    }
  }
  if (p < end) return kBitNotFound;  // reached `to` inside the view
  uint64_t found = p + left;
  return found < to ? static_cast<uint32_t>(found) : kBitNotFound;
}

namespace bitmap_view_detail {

template <class V, class = void>
struct HasCountSet : std::false_type {};
template <class V>
struct HasCountSet<V, std::void_t<decltype(std::declval<const V&>().CountSet(0u, 0u))>> : std::true_type {};

template <class V, class = void>
struct HasFindNthSet : std::false_type {};
template <class V>
struct HasFindNthSet<V, std::void_t<decltype(std::declval<const V&>().FindNthSet(0u, 0u, 0u))>>
    : std::true_type {};

template <class V, class = void>
struct HasFindNthClear : std::false_type {};
template <class V>
struct HasFindNthClear<V, std::void_t<decltype(std::declval<const V&>().FindNthClear(0u, 0u, 0u))>>
    : std::true_type {};

}  // namespace bitmap_view_detail

// The view's own CountSet when it has one, else CountSetInView.
template <class View>
uint32_t ViewCountSet(const View& view, uint32_t from, uint32_t to) {
  if constexpr (bitmap_view_detail::HasCountSet<View>::value) return view.CountSet(from, to);
  else return CountSetInView(view, from, to);
}

// The view's own FindNthSet when it has one, else FindNthSetInView.
template <class View>
uint32_t ViewFindNthSet(const View& view, uint32_t from, uint32_t n, uint32_t to) {
  if constexpr (bitmap_view_detail::HasFindNthSet<View>::value) return view.FindNthSet(from, n, to);
  else return FindNthSetInView(view, from, n, to);
}

// The view's own FindNthClear(from, n, to) when it has one, else FindNthClearInView.
template <class View>
uint32_t ViewFindNthClear(const View& view, uint32_t from, uint32_t n, uint32_t to = kBitNotFound) {
  if constexpr (bitmap_view_detail::HasFindNthClear<View>::value) return view.FindNthClear(from, n, to);
  else return FindNthClearInView(view, from, n, to);
}

// With N the number of set positions of the view, N plus the number of set
// positions at N and above: the block count a volume can shrink to.
template <class View>
uint32_t EstimateMinimalSizeInView(const View& view) {
  uint32_t used = ViewCountSet(view, 0, kBitNotFound);
  return used + ViewCountSet(view, used, kBitNotFound);
}

// ---- BitmapOffsetView / BitmapWindow ----------------------------------------

// A view V shifted up by an offset: position i is position i - offset of V;
// it covers [V.Begin + offset, V.End + offset) (cut at 0xFFFFFFFF) and every
// position below the offset tests false. Counting and searches are V's own,
// translated by the offset.
template <class V>
class BitmapOffsetView {
 public:
  BitmapOffsetView(const V* view, uint32_t offset) : view_(view), offset_(offset) {}

  uint32_t Offset() const { return offset_; }
  uint32_t Begin() const { return Shift(view_->Begin()); }
  uint32_t End() const { return Shift(view_->End()); }
  bool Test(uint32_t i) const { return i >= offset_ && i < End() && view_->Test(i - offset_); }

  uint32_t CountSet(uint32_t from, uint32_t to) const {
    from = std::max(from, Begin());
    to = std::min(to, End());
    if (from >= to) return 0;
    return ViewCountSet(*view_, from - offset_, to - offset_);
  }
  uint32_t FindNthSet(uint32_t from, uint32_t n, uint32_t to) const {
    from = std::max(from, Begin());
    to = std::min(to, End());
    if (from >= to) return kBitNotFound;
    uint32_t found = ViewFindNthSet(*view_, from - offset_, n, to - offset_);
    return found == kBitNotFound ? kBitNotFound : found + offset_;
  }
  uint32_t FindNthClear(uint32_t from, uint32_t n, uint32_t to = kBitNotFound) const {
    uint64_t p = from;
    uint64_t left = n;
    const uint32_t begin = Begin();
    if (p < begin) {
      if (left < begin - p) return p + left < to ? static_cast<uint32_t>(p + left) : kBitNotFound;
      left -= begin - p;
      p = begin;
    }
    if (p >= End()) {
      uint64_t found = p + left;
      return found < to ? static_cast<uint32_t>(found) : kBitNotFound;
    }
    if (left >= kBitNotFound) return kBitNotFound;
    uint32_t inner = ViewFindNthClear(*view_, static_cast<uint32_t>(p - offset_), static_cast<uint32_t>(left));
    if (inner == kBitNotFound) return kBitNotFound;
    uint64_t found = uint64_t{inner} + offset_;
    return found < to ? static_cast<uint32_t>(found) : kBitNotFound;
  }

 private:
  uint32_t Shift(uint32_t position) const {
    uint64_t shifted = uint64_t{position} + offset_;
    return shifted > kBitNotFound ? kBitNotFound : static_cast<uint32_t>(shifted);
  }

  const V* view_;
  uint32_t offset_;
};

template <class V>
BitmapOffsetView(const V*, uint32_t) -> BitmapOffsetView<V>;

// A Bitmap seen at an offset: position p is bit p - offset; Begin is the
// offset and End the bit count plus the offset.
using BitmapWindow = BitmapOffsetView<Bitmap>;

// ---- BitmapUnion ------------------------------------------------------------

// Two bitmaps seen as one: bit i is set when it is set in either. Begin is 0
// and End the larger bit count, both fixed at construction and by Update
// (call it after either bitmap changed its count). Counting and searches work
// a machine word at a time.
class BitmapUnion {
 public:
  BitmapUnion(const Bitmap* first, const Bitmap* second) : first_(first), second_(second) { Update(); }

  void Update() {
    begin_ = std::min(first_->Begin(), second_->Begin());
    end_ = std::max(first_->End(), second_->End());
  }
  uint32_t Begin() const { return begin_; }
  uint32_t End() const { return end_; }
  bool Test(uint32_t i) const { return first_->Test(i) || second_->Test(i); }

  uint32_t CountSet(uint32_t from, uint32_t to) const;
  uint32_t FindNthSet(uint32_t from, uint32_t n, uint32_t to) const;
  uint32_t FindNthClear(uint32_t from, uint32_t n, uint32_t to = kBitNotFound) const;
  // N + CountSet(N, End) with N = CountSet(0, End).
  uint32_t EstimateMinimalSize() const { return EstimateMinimalSizeInView(*this); }

 private:
  uint64_t Chunk(uint64_t position) const;

  const Bitmap* first_;
  const Bitmap* second_;
  uint32_t begin_ = 0;
  uint32_t end_ = 0;
};

// ---- BitmapIntersection / BitmapDifference -----------------------------------

// Positions set in both A and B. End = min(A.End, B.End) and Begin =
// min(max(A.Begin, B.Begin), End), computed once at construction.
template <class A, class B>
class BitmapIntersection {
 public:
  BitmapIntersection(const A* a, const B* b) : a_(a), b_(b) {
    end_ = std::min(a->End(), b->End());
    begin_ = std::min(std::max(a->Begin(), b->Begin()), end_);
  }
  uint32_t Begin() const { return begin_; }
  uint32_t End() const { return end_; }
  bool Test(uint32_t i) const { return a_->Test(i) && b_->Test(i); }
  uint32_t CountSet(uint32_t from, uint32_t to) const { return CountSetInView(*this, from, to); }
  uint32_t FindNthSet(uint32_t from, uint32_t n, uint32_t to) const { return FindNthSetInView(*this, from, n, to); }
  uint32_t FindNthClear(uint32_t from, uint32_t n, uint32_t to = kBitNotFound) const {
    return FindNthClearInView(*this, from, n, to);
  }

 private:
  const A* a_;
  const B* b_;
  uint32_t end_;
  uint32_t begin_;
};

template <class A, class B>
BitmapIntersection(const A*, const B*) -> BitmapIntersection<A, B>;

// Positions set in A and clear in B: the bitwise A AND NOT B. Begin and End
// are A's.
template <class A, class B>
class BitmapDifference {
 public:
  BitmapDifference(const A* a, const B* b) : a_(a), b_(b) {}
  uint32_t Begin() const { return a_->Begin(); }
  uint32_t End() const { return a_->End(); }
  bool Test(uint32_t i) const { return a_->Test(i) && !b_->Test(i); }
  uint32_t CountSet(uint32_t from, uint32_t to) const { return CountSetInView(*this, from, to); }
  uint32_t FindNthSet(uint32_t from, uint32_t n, uint32_t to) const { return FindNthSetInView(*this, from, n, to); }
  uint32_t FindNthClear(uint32_t from, uint32_t n, uint32_t to = kBitNotFound) const {
    return FindNthClearInView(*this, from, n, to);
  }

 private:
  const A* a_;
  const B* b_;
};

template <class A, class B>
BitmapDifference(const A*, const B*) -> BitmapDifference<A, B>;

// Positions set in A and clear in both B and C: one object holding the inner
// difference (A, B) and C. It points into itself, so it is neither copied nor moved.
template <class A, class B, class C>
class BitmapDifference3 {
 public:
  BitmapDifference3(const A* a, const B* b, const C* c) : inner_(a, b), outer_(&inner_, c) {}
  BitmapDifference3(const BitmapDifference3&) = delete;
  BitmapDifference3& operator=(const BitmapDifference3&) = delete;

  uint32_t Begin() const { return outer_.Begin(); }
  uint32_t End() const { return outer_.End(); }
  bool Test(uint32_t i) const { return outer_.Test(i); }
  uint32_t CountSet(uint32_t from, uint32_t to) const { return outer_.CountSet(from, to); }
  uint32_t FindNthSet(uint32_t from, uint32_t n, uint32_t to) const { return outer_.FindNthSet(from, n, to); }
  uint32_t FindNthClear(uint32_t from, uint32_t n, uint32_t to = kBitNotFound) const {
    return outer_.FindNthClear(from, n, to);
  }

 private:
  BitmapDifference<A, B> inner_;
  BitmapDifference<BitmapDifference<A, B>, C> outer_;
};

template <class A, class B, class C>
BitmapDifference3(const A*, const B*, const C*) -> BitmapDifference3<A, B, C>;
