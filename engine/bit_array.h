// Raw bit-array primitives (bit i in byte i / 8, least significant bit first) and bit helpers.
#pragma once

#include <cstdint>

// The "not found" answer of every search in the engine's bitmaps and views.
constexpr uint32_t kBitNotFound = 0xFFFFFFFFu;

// Set bits of a word. Without the population-count instruction in the target
// the compiler calls a library routine for the builtin; the sum of bit fields
// inline is cheaper than that call.
inline uint32_t BitWordCount(uint64_t w) {
#if defined(__POPCNT__)
  return static_cast<uint32_t>(__builtin_popcountll(w));
#else
  w -= (w >> 1) & 0x5555555555555555ull;
  w = (w & 0x3333333333333333ull) + ((w >> 2) & 0x3333333333333333ull);
  w = (w + (w >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<uint32_t>((w * 0x0101010101010101ull) >> 56);
#endif
}

// Position (0..63) of the n-th (0 = lowest) set bit of w; w holds more than n set bits.
inline uint32_t BitWordSelect(uint64_t w, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) w &= w - 1;
  return static_cast<uint32_t>(__builtin_ctzll(w));
}

// NOTE: these work on a raw array and have no bounds of their own; the caller
// guarantees that every byte of [from, to) exists.

inline bool BitArrayTestBit(const unsigned char* data, uint32_t i) {
  return (data[i >> 3] >> (i & 7)) & 1u;
}
inline void BitArraySetBit(unsigned char* data, uint32_t i) {
  data[i >> 3] = static_cast<unsigned char>(data[i >> 3] | (1u << (i & 7)));
}
inline void BitArrayClearBit(unsigned char* data, uint32_t i) {
  data[i >> 3] = static_cast<unsigned char>(data[i >> 3] & ~(1u << (i & 7)));
}

// Sets or clears every bit of [from, to); nothing when from is not below to.
void BitArraySetRange(unsigned char* data, uint32_t from, uint32_t to);
void BitArrayClearRange(unsigned char* data, uint32_t from, uint32_t to);

// Number of set bits in [from, to); 0 when from is not below to.
uint32_t BitArrayCountSet(const unsigned char* data, uint32_t from, uint32_t to);

// Position of the n-th (0 = first) set bit in [from, to), or kBitNotFound;
// with n = 0 it is the next set bit at or after from.
uint32_t BitArrayFindNthSet(const unsigned char* data, uint32_t from, uint32_t to, uint32_t n);

// Position of the n-th clear bit at or after from, where every position at or
// beyond `to` counts as clear: when [from, to) holds fewer than n + 1 clear
// bits the answer is to + the number still missing. kBitNotFound only when
// that sum does not fit in 32 bits (or is the all-ones value itself).
uint32_t BitArrayFindNthClear(const unsigned char* data, uint32_t from, uint32_t to, uint32_t n);

// Position of the n-th clear bit inside [from, to), or kBitNotFound: unlike
// BitArrayFindNthClear nothing beyond `to` counts.
uint32_t BitArrayFindNextClear(const unsigned char* data, uint32_t from, uint32_t to, uint32_t n);

namespace resizer {

// Index of the highest set bit of a non-zero value (31 minus the leading zeros).
// 0 gives 0 (no bit is set; callers that care test for 0 first).
inline uint32_t HighestSetBit(uint32_t x) {
  return x == 0 ? 0u : 31u - static_cast<uint32_t>(__builtin_clz(x));
}

}  // namespace resizer
