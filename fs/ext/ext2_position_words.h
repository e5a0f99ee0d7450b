// Word-at-a-time forms of the views an Ext resize builds its position classes from: each answers Bits(p), the tests of positions p to p + 63 as one word, so that counts and n-th searches over the classes take 64 positions per step.
#pragma once

#include "engine/bitmap.h"
#include "engine/bitmap_views.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace resizer {
namespace ext_words {

// A view's Bits (p): bit k is Test (p + k); positions outside the view, and
// from 2^32 on, give clear bits.
constexpr uint64_t kAll = ~uint64_t{0};

// The positions of [p, p + 64) below `end`.
inline uint64_t BelowEnd(uint64_t p, uint64_t end) {
  if (p >= end) return 0;
  const uint64_t n = end - p;
  return n >= 64 ? kAll : (uint64_t{1} << n) - 1;
}

// Bits of a plain bitmap, taken from its byte array.
inline uint64_t BitmapBits(const Bitmap& m, uint64_t p) {
  const uint64_t end = m.End();
  if (p >= end) return 0;
  const unsigned char* d = m.Data();
  const uint64_t storage = Bitmap::StorageBytes(m.End());
  const uint64_t first = p / 8;
  const uint32_t shift = static_cast<uint32_t>(p % 8);
  uint64_t low = 0;
  if (first + 8 <= storage)
    std::memcpy(&low, d + first, 8);  // little-endian host: byte j holds bits 8j..8j+7
  else
    for (uint32_t j = 0; first + j < storage; ++j) low |= uint64_t{d[first + j]} << (8 * j);
  uint64_t bits = low >> shift;
  if (shift != 0 && first + 8 < storage) bits |= uint64_t{d[first + 8]} << (64 - shift);
  return bits & BelowEnd(p, end);
}

// Bits of any view by its Test, for views without a word form.
template <class V>
uint64_t BitsByTests(const V& v, uint64_t p) {
  uint64_t bits = 0;
  const uint64_t end = std::min<uint64_t>(v.End(), p + 64);
  for (uint64_t q = std::max<uint64_t>(p, v.Begin()); q < end; ++q)
    if (v.Test(static_cast<uint32_t>(q))) bits |= uint64_t{1} << (q - p);
  return bits;
}

// Set positions of [from, to) clamped to the view, a word at a time.
template <class V>
uint32_t CountSetByWords(const V& v, uint32_t from, uint32_t to) {
  from = std::max(from, v.Begin());
  to = std::min(to, v.End());
  uint32_t total = 0;
  for (uint64_t p = from; p < to; p += 64)
    total += BitWordCount(v.Bits(p) & BelowEnd(p, to));
  return total;
}

// The n-th set position of [from, to) clamped to the view, or kBitNotFound.
template <class V>
uint32_t FindNthSetByWords(const V& v, uint32_t from, uint32_t n, uint32_t to) {
  from = std::max(from, v.Begin());
  to = std::min(to, v.End());
  for (uint64_t p = from; p < to; p += 64) {
    uint64_t w = v.Bits(p) & BelowEnd(p, to);
    const uint32_t c = BitWordCount(w);
    if (n >= c) {
      n -= c;
      continue;
    }
    return static_cast<uint32_t>(p + BitWordSelect(w, n));
  }
  return kBitNotFound;
}

// The union of two bitmaps (the used blocks), with its word form.
class UnionWords : public BitmapUnion {
 public:
  UnionWords(const Bitmap* first, const Bitmap* second) : BitmapUnion(first, second), a_(first), b_(second) {}
  uint64_t Bits(uint64_t p) const { return BitmapBits(*a_, p) | BitmapBits(*b_, p); }

 private:
  const Bitmap* a_;
  const Bitmap* b_;
};

// A view shifted up by an offset, with its word form.
template <class V>
class OffsetWords : public BitmapOffsetView<V> {
 public:
  OffsetWords(const V* view, uint32_t offset) : BitmapOffsetView<V>(view, offset), inner_(view) {}
  uint64_t Bits(uint64_t p) const {
    const uint64_t offset = this->Offset();
    uint64_t bits;
    if (p >= offset)
      bits = inner_->Bits(p - offset);
    else if (offset - p >= 64)
      return 0;
    else
      bits = inner_->Bits(0) << (offset - p);
    return bits & BelowEnd(p, this->End());
  }

 private:
  const V* inner_;
};

// Positions set in both, with word counting and searches.
template <class A, class B>
class BothWords : public BitmapIntersection<A, B> {
 public:
  BothWords(const A* a, const B* b) : BitmapIntersection<A, B>(a, b), a_(a), b_(b) {}
  uint64_t Bits(uint64_t p) const { return a_->Bits(p) & b_->Bits(p); }
  uint32_t CountSet(uint32_t from, uint32_t to) const { return CountSetByWords(*this, from, to); }
  uint32_t FindNthSet(uint32_t from, uint32_t n, uint32_t to) const { return FindNthSetByWords(*this, from, n, to); }

 private:
  const A* a_;
  const B* b_;
};

// Positions set in A and clear in B and C, with word counting and searches.
template <class A, class B, class C>
class LessWords : public BitmapDifference3<A, B, C> {
 public:
  LessWords(const A* a, const B* b, const C* c) : BitmapDifference3<A, B, C>(a, b, c), a_(a), b_(b), c_(c) {}
  uint64_t Bits(uint64_t p) const { return a_->Bits(p) & ~b_->Bits(p) & ~c_->Bits(p); }
  uint32_t CountSet(uint32_t from, uint32_t to) const { return CountSetByWords(*this, from, to); }
  uint32_t FindNthSet(uint32_t from, uint32_t n, uint32_t to) const { return FindNthSetByWords(*this, from, n, to); }

 private:
  const A* a_;
  const B* b_;
  const C* c_;
};

}  // namespace ext_words
}  // namespace resizer
