// The union of two bitmaps, counted and searched 64 positions at a time.
#include "engine/bitmap_views.h"

#include <cstring>

namespace {

// Shifting a 64-bit value by 64 is undefined, so 64 and above are answered separately.
inline uint64_t LowBits(uint64_t bits) { return bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1; }


// Bits [position, position + 64) of a bitmap, bit k = Test(position + k).
uint64_t BitmapBits64(const Bitmap& bitmap, uint64_t position) {
  const uint32_t count = bitmap.End();
  // Also keeps the subtractions below from wrapping, and avoids touching the null array of an
  // empty bitmap.
  if (position >= count) return 0;
  const unsigned char* data = bitmap.Data();
  const uint64_t storage = Bitmap::StorageBytes(count);
  const uint64_t byte = position >> 3;
  unsigned char raw[16] = {};
  uint64_t take = storage - byte;
  // Nine bytes cover 64 bits from any bit offset, since 7 + 64 is 71. Near the end of storage
  // fewer are copied, and the zeroed rest of raw reads as clear.
  if (take > 9) take = 9;
  std::memcpy(raw, data + byte, take);
  uint64_t lo;
  std::memcpy(&lo, raw, 8);
  const uint32_t shift = static_cast<uint32_t>(position & 7);
  // At position 13 the shift is 5: lo supplies 59 bits and the ninth byte the top 5. Shift 0 is
  // kept apart because it would shift the ninth byte by 64.
  uint64_t bits = shift == 0 ? lo : (lo >> shift) | (uint64_t{raw[8]} << (64 - shift));
  return bits & LowBits(count - position);
}

}  // namespace

// Bitmaps of different lengths combine directly, as the shorter one yields zeros past its count.
uint64_t BitmapUnion::Chunk(uint64_t position) const {
  return BitmapBits64(*first_, position) | BitmapBits64(*second_, position);
}

uint32_t BitmapUnion::CountSet(uint32_t from, uint32_t to) const {
  uint64_t p = std::max(from, begin_);
  const uint64_t end = std::min(to, end_);
  uint32_t count = 0;
  while (p < end) {
    uint64_t span = std::min<uint64_t>(64, end - p);
    count += BitWordCount(Chunk(p) & LowBits(span));
    p += span;
  }
  return count;
}

uint32_t BitmapUnion::FindNthSet(uint32_t from, uint32_t n, uint32_t to) const {
  uint64_t p = std::max(from, begin_);
  const uint64_t end = std::min(to, end_);
  while (p < end) {
    uint64_t span = std::min<uint64_t>(64, end - p);
    uint64_t w = Chunk(p) & LowBits(span);
    uint32_t c = BitWordCount(w);
    if (c > n) return static_cast<uint32_t>(p + BitWordSelect(w, n));
    n -= c;
    p += span;
  }
  return kBitNotFound;
}

uint32_t BitmapUnion::FindNthClear(uint32_t from, uint32_t n, uint32_t to) const {
  uint64_t p = from;
  uint64_t left = n;
  if (p < begin_) {
    if (left < begin_ - p) return p + left < to ? static_cast<uint32_t>(p + left) : kBitNotFound;
    left -= begin_ - p;
    p = begin_;
  }
  const uint64_t end = std::min(end_, to);
  while (p < end) {
    uint64_t span = std::min<uint64_t>(64, end - p);
    // Masking follows the inversion, because positions past the span would otherwise turn into
    // ones and be counted as clear here.
    uint64_t w = ~Chunk(p) & LowBits(span);
    uint32_t c = BitWordCount(w);
    if (c > left) return static_cast<uint32_t>(p + BitWordSelect(w, static_cast<uint32_t>(left)));
    left -= c;
    p += span;
  }
  if (p < end_) return kBitNotFound;  // stopped at `to` inside the union
  // All positions from p on are clear, so the rest is plain addition. With end_ at 100, bits 90 to
  // 99 set, from = 90 and n = 3, p is 100 and the answer 103. The 64-bit sum cannot wrap before it
  // is compared with `to`.
  uint64_t found = p + left;
  return found < to ? static_cast<uint32_t>(found) : kBitNotFound;
}
