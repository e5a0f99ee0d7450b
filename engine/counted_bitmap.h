// CountedBitmap: any bitmap view with cumulative set counts per 128 positions, and its scaled view (each bit standing for several units).
#pragma once

#include <algorithm>
#include <cstdint>
#include <new>

#include "engine/bitmap.h"
#include "engine/bitmap_views.h"
#include "engine/engine_errors.h"

// A read-only view over a view V (a Bitmap, BitmapWindow, BitmapUnion, an
// offset view, an intersection or difference, or a processor's own view) with
// a table of cumulative set counts per group of 128 positions from V.Begin, so
// that counts and n-th searches skip whole groups: a count costs two table
// reads plus at most two partial groups; an n-th search a bisection over the
// table plus at most two group scans.
//
// The table has ((End - Begin) >> 7) + 2 entries; entry k is the number of set
// positions in the groups before group k, where a group whose every existing
// position is set counts 128, also when it is the short last group. The table
// is filled once by the constructor: V must not change while this view exists.
// Positions and counts are 32-bit, "not found" is kBitNotFound, n counts from 0.
// Not safe for concurrent use with changes of V; concurrent queries are fine.
//
// Other names for these operations: a "ScaledBitmapWindow" is a
// CountedBitmap<BitmapWindow>; FindNextClear(from, n) is FindNthClear.
template <class V = Bitmap>
class CountedBitmap {
 public:
  explicit CountedBitmap(const V* view) : view_(view) { Build(); }
  ~CountedBitmap() { delete[] counts_; }
  CountedBitmap(const CountedBitmap&) = delete;
  CountedBitmap& operator=(const CountedBitmap&) = delete;

  uint32_t Begin() const { return begin_; }
  uint32_t End() const { return end_; }
  bool Test(uint32_t i) const { return view_->Test(i); }
  const V& View() const { return *view_; }
  // Entry k of the count table (k up to Groups() + 1).
  uint32_t TableEntry(uint32_t k) const { return counts_[k]; }
  uint32_t Groups() const { return groups_; }

  // Set positions of [from, to) for a range that lies inside [Begin, End):
  // answered from the table when the groups it touches are all empty or all
  // full, else by the view.
  uint32_t CountSetInGroups(uint32_t from, uint32_t to) const {
    if (from >= to) return 0;
    uint32_t g0 = (from - begin_) >> 7;
    uint32_t g1 = static_cast<uint32_t>((uint64_t{to} - begin_ + 127) >> 7);
    uint32_t d = counts_[g1] - counts_[g0];
    if (d == 0) return 0;
    if (uint64_t{d} == (uint64_t{g1} - g0) * 128) return to - from;
    return ViewCountSet(*view_, from, to);
  }

  // Set positions of [from, to), clamped to [Begin, End).
  uint32_t CountSet(uint32_t from, uint32_t to) const {
    from = std::max(from, begin_);
    to = std::min(to, end_);
    if (from >= to) return 0;
    if (to - from <= 127) return CountSetInGroups(from, to);
    uint32_t total = 0;
    uint32_t head = (from - begin_) & 127;
    if (head != 0) total += CountSetInGroups(from, from - head + 128);
    uint32_t tail = (to - begin_) & 127;
    if (tail != 0) total += CountSetInGroups(to - tail, to);
    uint32_t whole_from = static_cast<uint32_t>((uint64_t{from} - begin_ + 127) >> 7);
    uint32_t whole_to = (to - begin_) >> 7;
    return total + counts_[whole_to] - counts_[whole_from];
  }

  // The n-th set position of [from, to) clamped to [Begin, End), or kBitNotFound.
  uint32_t FindNthSet(uint32_t from, uint32_t n, uint32_t to) const {
    from = std::max(from, begin_);
    to = std::min(to, end_);
    if (from >= to) return kBitNotFound;
    uint32_t head = (from - begin_) & 127;
    if (head != 0) {
      uint32_t g = (from - begin_) >> 7;
      uint32_t group_end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{from} - head + 128, to));
      uint32_t c = counts_[g + 1] - counts_[g];
      if (c != 0) {
        uint32_t len = group_end - from;
        if (c == 128) {
          if (n < len) return from + n;
          n -= len;
        } else {
          if (n < len) {
            uint32_t found = ViewFindNthSet(*view_, from, n, group_end);
            if (found != kBitNotFound) return found;
          }
          n -= ViewCountSet(*view_, from, group_end);
        }
      }
      if (group_end >= to) return kBitNotFound;
      from = group_end;
    }
    uint32_t g0 = (from - begin_) >> 7;
    uint32_t g1 = (to - begin_) >> 7;
    if (counts_[g1 + 1] - counts_[g0] <= n) return kBitNotFound;
    uint32_t target = counts_[g0] + n;
    uint32_t g = LastGroupAtMost(g0, g1, target, false);
    uint32_t start = begin_ + 128 * g;
    n = target - counts_[g];
    uint32_t group_end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{start} + 128, to));
    if (counts_[g + 1] - counts_[g] != 128) return ViewFindNthSet(*view_, start, n, group_end);
    return uint64_t{start} + n < to ? start + n : kBitNotFound;
  }

  // The n-th clear position at or after from, where positions below Begin and
  // at or beyond End are clear; kBitNotFound only when the answer does not fit
  // in 32 bits (or is not below `to`, when a limit is given).
  uint32_t FindNthClear(uint32_t from, uint32_t n, uint32_t to = kBitNotFound) const {
    uint32_t found = FindNthClearUnbounded(from, n);
    return found < to ? found : kBitNotFound;
  }

  // N + CountSet(N, End) with N = CountSet(Begin, End).
  uint32_t EstimateMinimalSize() const { return EstimateMinimalSizeInView(*this); }

 private:
  static uint32_t Fit(uint64_t position) {
    return position >= kBitNotFound ? kBitNotFound : static_cast<uint32_t>(position);
  }

  // Clear positions before group g.
  uint32_t ClearRank(uint32_t g) const { return static_cast<uint32_t>(uint64_t{g} * 128 - counts_[g]); }

  // The largest g in [low, high] whose set rank (or clear rank) is not above target.
  uint32_t LastGroupAtMost(uint32_t low, uint32_t high, uint32_t target, bool clear) const {
    while (high > low) {
      uint32_t mid = static_cast<uint32_t>((uint64_t{low} + high + 1) >> 1);
      uint32_t rank = clear ? ClearRank(mid) : counts_[mid];
      if (rank > target) high = mid - 1;
      else low = mid;
    }
    return low;
  }

  uint32_t FindNthClearUnbounded(uint32_t from, uint32_t n) const {
    uint64_t p = from;
    uint64_t left = n;
    if (p < begin_) {
      if (left < begin_ - p) return Fit(p + left);
      left -= begin_ - p;
      p = begin_;
    }
    if (p >= end_) return Fit(p + left);
    uint32_t pos = static_cast<uint32_t>(p);
    uint32_t head = (pos - begin_) & 127;
    if (head != 0) {
      uint32_t group_end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{pos} - head + 128, end_));
      uint32_t span = group_end - pos;
      uint32_t clear = span - CountSetInGroups(pos, group_end);
      if (left < clear) {
        if (clear == span) return pos + static_cast<uint32_t>(left);
        return ViewFindNthClear(*view_, pos, static_cast<uint32_t>(left));
      }
      left -= clear;
      if (group_end >= end_) return Fit(uint64_t{group_end} + left);
      pos = group_end;
    }
    uint32_t g0 = (pos - begin_) >> 7;
    uint64_t target = left + ClearRank(g0);
    if (target >= kBitNotFound) return kBitNotFound;
    uint32_t g = LastGroupAtMost(g0, groups_, static_cast<uint32_t>(target), true);
    uint32_t start = begin_ + 128 * g;
    uint32_t rest = static_cast<uint32_t>(target - ClearRank(g));
    if (counts_[g + 1] != counts_[g]) return ViewFindNthClear(*view_, start, rest);
    return Fit(uint64_t{start} + rest);
  }

  void Build() {
    begin_ = view_->Begin();
    end_ = std::max(view_->End(), begin_);
    groups_ = (end_ - begin_) >> 7;
    const uint64_t entries = uint64_t{groups_} + 2;
    counts_ = new (std::nothrow) uint32_t[entries];
    if (counts_ == nullptr) resizer::ThrowNotEnoughMemory();
    uint32_t total = 0;
    uint64_t p = begin_;
    for (uint64_t k = 0;; ++k) {
      counts_[k] = total;
      if (k + 1 == entries) break;
      if (p < end_) {
        uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(128, end_ - p));
        uint32_t c = ViewCountSet(*view_, static_cast<uint32_t>(p), static_cast<uint32_t>(p + len));
        total += c == len ? 128 : c;
      }
      p += 128;
    }
  }

  const V* view_;
  uint32_t* counts_ = nullptr;  // owned, new[]
  uint32_t begin_ = 0;
  uint32_t end_ = 0;
  uint32_t groups_ = 0;
};

template <class V>
CountedBitmap(const V*) -> CountedBitmap<V>;

// A counted bitmap seen at a scale s (at least 1): each bit b stands for the
// units b x s to b x s + s - 1, so a bitmap of clusters answers in sectors or
// in compression units. With s = 1 every operation is the counted bitmap's.
// Positions are units: [Begin x s, End x s), cut at 0xFFFFFFFF.
template <class Counted = CountedBitmap<Bitmap>>
class ScaledCountedBitmap {
 public:
  ScaledCountedBitmap(const Counted* counted, uint32_t scale) : counted_(counted), scale_(scale == 0 ? 1 : scale) {}

  uint32_t Scale() const { return scale_; }
  uint32_t Begin() const { return Units(counted_->Begin()); }
  uint32_t End() const { return Units(counted_->End()); }
  bool Test(uint32_t unit) const { return counted_->Test(unit / scale_); }

  // Used units of [from, to), clamped to [Begin, End).
  uint32_t CountSet(uint32_t from, uint32_t to) const {
    const uint64_t s = scale_;
    uint64_t lo = std::max(from, Begin());
    uint64_t hi = std::min(to, End());
    if (lo >= hi) return 0;
    uint64_t a = (lo + s - 1) / s;  // first whole bit
    uint64_t b = hi / s;            // bit holding the end
    if (a > b) return counted_->Test(static_cast<uint32_t>(b)) ? static_cast<uint32_t>(hi - lo) : 0;
    uint64_t total = s * counted_->CountSet(static_cast<uint32_t>(a), static_cast<uint32_t>(b));
    if (a * s > lo && counted_->Test(static_cast<uint32_t>(a - 1))) total += a * s - lo;
    if (hi > b * s && counted_->Test(static_cast<uint32_t>(b))) total += hi - b * s;
    return static_cast<uint32_t>(total);
  }

  // The n-th used unit of [from, to) clamped to [Begin, End), or kBitNotFound.
  uint32_t FindNthSet(uint32_t from, uint32_t n, uint32_t to) const {
    const uint64_t s = scale_;
    uint64_t lo = std::max(from, Begin());
    uint64_t hi = std::min(to, End());
    if (lo >= hi) return kBitNotFound;
    uint64_t left = n;
    if (lo % s != 0 && counted_->Test(static_cast<uint32_t>(lo / s))) {
      uint64_t rest = s - lo % s;
      if (left < rest) return lo + left < hi ? static_cast<uint32_t>(lo + left) : kBitNotFound;
      left -= rest;
    }
    uint64_t first_bit = (lo + s - 1) / s;
    uint64_t end_bit = (hi + s - 1) / s;
    uint32_t r = counted_->FindNthSet(static_cast<uint32_t>(first_bit), static_cast<uint32_t>(left / s),
                                      static_cast<uint32_t>(end_bit));
    if (r == kBitNotFound) return kBitNotFound;
    uint64_t found = uint64_t{r} * s + left % s;
    return found < hi ? static_cast<uint32_t>(found) : kBitNotFound;
  }

  // The n-th free unit at or after from, units outside [Begin, End) counting
  // as free; kBitNotFound only when the answer does not fit in 32 bits (or is
  // not below `to`, when a limit is given).
  uint32_t FindNthClear(uint32_t from, uint32_t n, uint32_t to = kBitNotFound) const {
    uint32_t found = FindNthClearUnbounded(from, n);
    return found < to ? found : kBitNotFound;
  }

 private:
  uint32_t Units(uint32_t bits) const {
    uint64_t units = uint64_t{bits} * scale_;
    return units > kBitNotFound ? kBitNotFound : static_cast<uint32_t>(units);
  }

  static uint32_t Fit(uint64_t position) {
    return position >= kBitNotFound ? kBitNotFound : static_cast<uint32_t>(position);
  }

  uint32_t FindNthClearUnbounded(uint32_t from, uint32_t n) const {
    const uint64_t s = scale_;
    uint64_t p = from;
    uint64_t left = n;
    const uint64_t begin = uint64_t{counted_->Begin()} * s;
    if (p < begin) {
      if (left < begin - p) return Fit(p + left);
      left -= begin - p;
      p = begin;
    }
    if (p / s >= counted_->End()) return Fit(p + left);
    if (p % s != 0 && !counted_->Test(static_cast<uint32_t>(p / s))) {
      uint64_t rest = s - p % s;
      if (left < rest) return Fit(p + left);
      left -= rest;
    }
    uint64_t first_bit = (p + s - 1) / s;
    if (left / s >= kBitNotFound) return kBitNotFound;
    uint32_t r = counted_->FindNthClear(static_cast<uint32_t>(first_bit), static_cast<uint32_t>(left / s));
    if (r == kBitNotFound) return kBitNotFound;
    return Fit(uint64_t{r} * s + left % s);
  }

  const Counted* counted_;
  uint32_t scale_;
};

template <class Counted>
ScaledCountedBitmap(const Counted*, uint32_t) -> ScaledCountedBitmap<Counted>;
