// Packed number arrays: NumberArray (values of a fixed bit width in a flat word array) and resizer::PackedPairArray (pairs in pages).
#pragma once

#include <cstdint>

// Bit stream of a packed array: a sequence of 32-bit words; stream bit p is
// bit p mod 32 of word p / 32. A value of width w at stream bit p occupies
// bits p to p + w - 1 and may straddle two words.
//
// A flat array of `count` unsigned values, each stored in just as many bits as
// the maximum value needs (HighestSetBit(maximum) + 1, 0 to 32). Element i
// lives at stream bit i x width. Not safe for concurrent changes.
class NumberArray {
 public:
  NumberArray() = default;
  ~NumberArray() { Clear(); }
  NumberArray(const NumberArray&) = delete;
  NumberArray& operator=(const NumberArray&) = delete;
  NumberArray(NumberArray&& other) noexcept;
  NumberArray& operator=(NumberArray&& other) noexcept;

  // `count` zero elements that may hold values up to `maximum`. When count and
  // width stay the same, the storage is kept (cleared) and only the maximum
  // changes. Count 0 or maximum 0 keeps no storage: every element reads 0 and
  // only 0 may be stored.
  void Init(uint32_t count, uint32_t maximum);
  // Element i; an i at or beyond the count raises "Internal error: attempt to
  // get element from empty array" (count 0) or "Internal error: invalid array
  // index to get".
  uint32_t Get(uint32_t i) const;
  // Stores value at i; raises "Internal error: attempt to set element in empty
  // array" / "Internal error: invalid array index to set" for a bad index and
  // "Internal error: invalid array value to set" for a value above the maximum.
  void Set(uint32_t i, uint32_t value);
  // Lowers the count, keeping the storage; a larger count raises
  // "Internal error: NumberArray::Shrink only shrinks".
  void Shrink(uint32_t count);
  // Frees the storage and zeroes every field.
  void Clear();
  // Gives up the storage without freeing it (delete[] the result), then clears.
  uint32_t* Detach();

  uint32_t Count() const { return count_; }
  uint32_t Width() const { return width_; }
  uint32_t Mask() const { return mask_; }
  uint32_t Maximum() const { return maximum_; }
  const uint32_t* Data() const { return data_; }

  // Bytes of storage for n elements of w bits: ((n - 1) x w / 8 + 8) rounded
  // down to a multiple of 4 (the 8 extra bytes let every element be read as a
  // 64-bit window from its first word); 0 for n = 0 or w = 0. A size beyond
  // 32 bits raises resizer::NotEnoughMemory.
  static uint32_t StorageSize(uint32_t count, uint32_t width);
  // The 32 bits starting at bit `shift` (0..31) of the two adjacent words
  // (low, high); the low word alone for shift 0.
  static uint32_t ReadBitsAt(uint32_t low, uint32_t high, uint32_t shift) {
    return shift == 0 ? low : static_cast<uint32_t>(((uint64_t{high} << 32) | low) >> shift);
  }
  // The value under `mask` at stream bit `bit` of `words`; both words at
  // bit / 32 and the next must exist.
  static uint32_t ReadStream(const uint32_t* words, uint64_t bit, uint32_t mask) {
    const uint64_t k = bit >> 5;
    return ReadBitsAt(words[k], words[k + 1], static_cast<uint32_t>(bit & 31)) & mask;
  }
  // Writes `value` under `mask` at stream bit `bit`; the second word is only
  // touched when the value reaches into it.
  static void WriteStream(uint32_t* words, uint64_t bit, uint32_t mask, uint32_t value);

 private:
  uint32_t count_ = 0;
  uint8_t width_ = 0;
  uint32_t mask_ = 0;
  uint32_t maximum_ = 0;
  uint32_t* data_ = nullptr;  // owned, new[]; null when the width is 0
};

namespace resizer {

// 0 for 0, else HighestSetBit(x) + 1.
uint8_t BitWidth(uint32_t x);
// Newton's iteration from r = x: r' = (x / r + r) / 2 while r' keeps falling;
// the last r' computed (10 gives 3, 15 gives 4); 0 for 0.
uint64_t IntegerSqrt(uint64_t x);
// Pairs per page for n pairs of w bits: 1 for n = 0; r = IntegerSqrt(w x n /
// 32) when r is at least 2, else n (one page for small arrays).
uint32_t PageLength(uint32_t n, uint32_t w);

// Pairs of unsigned values packed in pages that are allocated (zeroed) as the
// array grows: pair i lives in page i / page length at bit (i mod page length)
// x pair width, the first value there and the second right after it. The
// capacity is fixed at Init; pairs are appended or overwritten, never removed.
// Not safe for concurrent use.
class PackedPairArray {
 public:
  PackedPairArray() = default;
  ~PackedPairArray() { Release(); }
  PackedPairArray(const PackedPairArray&) = delete;
  PackedPairArray& operator=(const PackedPairArray&) = delete;

  // Room for `capacity` pairs whose values go up to the two maxima; empties
  // the array (frees every page).
  void Init(uint32_t capacity, uint32_t maximum_first, uint32_t maximum_second);
  // Adds pair number Size(). Raises "Internal error: size limit exceeded" when
  // the pages are full; an Append that fails leaves the size unchanged.
  void Append(uint32_t first, uint32_t second);
  // Overwrites pair i: "Internal error: index out of bounds" for i at or beyond
  // the size, "Internal error: value out of range" for a value above its mask.
  void Set(uint32_t i, uint32_t first, uint32_t second);
  // The values of pair i ("Internal error: index out of bounds" beyond the size).
  uint32_t GetFirst(uint32_t i) const;
  uint32_t GetSecond(uint32_t i) const;

  uint32_t Size() const { return size_; }
  uint32_t PageLengthInPairs() const { return page_length_; }
  uint32_t PageCount() const { return page_count_; }
  uint32_t FirstWidth() const { return first_width_; }
  uint32_t SecondWidth() const { return second_width_; }

 private:
  void Release();
  uint64_t PairBit(uint32_t i) const { return uint64_t{i % page_length_} * pair_width_; }

  uint8_t first_width_ = 0;
  uint8_t second_width_ = 0;
  uint8_t pair_width_ = 0;
  uint32_t first_mask_ = 0;
  uint32_t second_mask_ = 0;
  uint32_t pair_mask_ = 0;
  uint32_t page_length_ = 1;
  uint32_t page_words_ = 0;
  uint32_t page_count_ = 0;
  uint32_t** pages_ = nullptr;  // owned table of owned pages (new[])
  uint32_t size_ = 0;
};

}  // namespace resizer
