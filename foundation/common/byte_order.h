// Byte swaps for the big-endian fields of on-disk formats.
#pragma once

#include <cstdint>

namespace Common {

// The value with its two bytes exchanged.
constexpr uint16_t ByteSwap16(uint16_t value) {
  return static_cast<uint16_t>((value >> 8) | (value << 8));
}

// The value with its four bytes in reverse order.
constexpr uint32_t ByteSwap32(uint32_t value) { return __builtin_bswap32(value); }

// The value with its eight bytes in reverse order: the two 32-bit halves are
// each byte-swapped and exchanged.
constexpr uint64_t ByteSwap64(uint64_t value) { return __builtin_bswap64(value); }

}  // namespace Common
