// Byte order of on-disk and wire formats: swaps, and little- and big-endian
// readers and writers of 16-, 32- and 64-bit fields at any byte address.
#pragma once

#include <cstdint>
#include <cstring>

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

// The 64-bit value whose upper half is `hi` and lower half `lo` (the lo/hi
// field pairs of on-disk formats).
constexpr uint64_t JoinHalves(uint32_t hi, uint32_t lo) { return (uint64_t{hi} << 32) | lo; }

// NOTE: the readers and writers take unaligned byte addresses and never
// depend on the host's byte order; the compiler folds them to single loads.

inline uint16_t Le16(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}
inline uint32_t Le32(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  return uint32_t{b[0]} | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
}
inline uint64_t Le64(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  return uint64_t{Le32(b)} | (uint64_t{Le32(b + 4)} << 32);
}
inline uint16_t Be16(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}
inline uint32_t Be32(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}
inline uint64_t Be64(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  return (uint64_t{Be32(b)} << 32) | uint64_t{Be32(b + 4)};
}

inline void PutLe16(void* p, uint16_t v) {
  auto* b = static_cast<uint8_t*>(p);
  b[0] = static_cast<uint8_t>(v);
  b[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLe32(void* p, uint32_t v) {
  auto* b = static_cast<uint8_t*>(p);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutLe64(void* p, uint64_t v) {
  auto* b = static_cast<uint8_t*>(p);
  PutLe32(b, static_cast<uint32_t>(v));
  PutLe32(b + 4, static_cast<uint32_t>(v >> 32));
}
inline void PutBe16(void* p, uint16_t v) {
  auto* b = static_cast<uint8_t*>(p);
  b[0] = static_cast<uint8_t>(v >> 8);
  b[1] = static_cast<uint8_t>(v);
}
inline void PutBe32(void* p, uint32_t v) {
  auto* b = static_cast<uint8_t*>(p);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline void PutBe64(void* p, uint64_t v) {
  auto* b = static_cast<uint8_t*>(p);
  PutBe32(b, static_cast<uint32_t>(v >> 32));
  PutBe32(b + 4, static_cast<uint32_t>(v));
}

}  // namespace Common
