// Bitmap: the engine's plain bitmap, one bit per block, with counting and n-th set or clear searches.
#pragma once

#include <cstdint>

#include "engine/bit_array.h"

// A bit array of count bits (bit i in byte i / 8, least significant bit first),
// stored in whole 32-bit words: 4 x ceil(count / 32) bytes, none for 0 bits.
// Bits at or beyond the count read as clear in every query.
//
// All positions and counts are 32-bit; "not found" is kBitNotFound
// (0xFFFFFFFF); n in the n-th searches counts from 0 (n = 0: the first).
// As a view (see bitmap_views.h) it covers [Begin() = 0, End() = count).
// Not safe for concurrent changes; concurrent const queries are fine.
//
// Other names for these operations: SetBit is Set; FindNextClear(from, n,
// limit) is FindNthClear; FindFirstSet(from, to) is FindNextSet(from, to).
class Bitmap {
 public:
  Bitmap() = default;
  // An all-clear bitmap of `count` bits.
  explicit Bitmap(uint32_t count);
  Bitmap(const Bitmap& other);
  Bitmap& operator=(const Bitmap& other);
  Bitmap(Bitmap&& other) noexcept;
  Bitmap& operator=(Bitmap&& other) noexcept;
  ~Bitmap();

  uint32_t Begin() const { return 0; }
  uint32_t End() const { return count_; }
  // The bit array (null when nothing was allocated). Writers through it keep
  // the bits at or beyond the count clear.
  unsigned char* Data() { return reinterpret_cast<unsigned char*>(words_); }
  const unsigned char* Data() const { return reinterpret_cast<const unsigned char*>(words_); }
  // Bytes the bit array holds for `count` bits: 4 x ceil(count / 32).
  static uint64_t StorageBytes(uint32_t count) { return (uint64_t{count} + 31) / 32 * 4; }

  // Bit i; false at or beyond the count (never throws).
  bool Test(uint32_t i) const { return i < count_ && BitArrayTestBit(Data(), i); }
  // Sets (value true) or clears bit i; i at or beyond the count raises
  // "Internal error: invalid bitmap index".
  void Set(uint32_t i, bool value = true);
  // Sets or clears [from, to); nothing when from is not below to; a `to`
  // beyond the count raises "Internal error: invalid bitmap index".
  void MarkRange(uint32_t from, uint32_t to, bool value);

  // Set bits in [from, min(to, count)).
  uint32_t CountSet(uint32_t from, uint32_t to) const;
  // The n-th set bit in [from, min(to, count)), or kBitNotFound.
  uint32_t FindNthSet(uint32_t from, uint32_t n, uint32_t to) const;
  // The first set bit in [from, min(to, count)): FindNthSet(from, 0, to).
  uint32_t FindNextSet(uint32_t from, uint32_t to) const { return FindNthSet(from, 0, to); }
  // The n-th set bit at or after from and below min(to, count): the same
  // search as FindNthSet, under the name the processors use with an n.
  uint32_t FindNextSet(uint32_t from, uint32_t n, uint32_t to) const { return FindNthSet(from, n, to); }
  // The n-th clear bit at or after from, bits from the count on counting as
  // clear; the answer when it is below `to`, else kBitNotFound. Pass
  // kBitNotFound as `to` for no limit.
  uint32_t FindNthClear(uint32_t from, uint32_t n, uint32_t to = kBitNotFound) const;

  // The block count a volume can shrink to: with N the number of set bits,
  // N plus the number of set bits at positions N and above.
  uint32_t EstimateMinimalSize() const;

  // Frees the array, allocates the larger of StorageBytes(count) and
  // `reserve_bytes`, clears the word-rounded size and takes the count.
  void Reset(uint32_t count, uint32_t reserve_bytes = 0);
  // Becomes a copy of `other` (count and word-rounded bits).
  void Assign(const Bitmap& other);
  // Lowers the count and clears the bits from the new count up to the next
  // multiple of 32 (or the old count, if smaller); keeps the storage. A count
  // above the current one raises "Internal error: Bitmap::Shrink only shrinks".
  void Shrink(uint32_t count);
  // Exchanges count and array (how processors hand over a finished bitmap).
  void Swap(Bitmap& other) noexcept;

 private:
  uint32_t count_ = 0;
  uint32_t* words_ = nullptr;  // owned, new[]
};
