// Raw bit-array primitives: ranges, counts and n-th set or clear searches, a machine word at a time.
#include "engine/bit_array.h"

#include <cstring>

namespace {

// Copies the eight bytes instead of casting the pointer, because p may be at any alignment. All
// eight bytes must exist, so callers check first that 64 bits of their range remain.
inline uint64_t Load64(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;  // little-endian host: byte k holds bits 8k..8k+7
}


// Low `bits` bits set (bits 0..8).
inline uint32_t LowMask(uint32_t bits) { return (1u << bits) - 1u; }

// Narrows a 64-bit sum. A sum of 0xFFFFFFFF or more becomes kBitNotFound instead of wrapping round
// to a small, plausible position.
inline uint32_t Checked(uint64_t position) {
  return position >= kBitNotFound ? kBitNotFound : static_cast<uint32_t>(position);
}

// The n-th set bit of the bits of `data` (inverted when `invert`) in [from, to).
// Answers the position, or sets `remaining` to n minus the qualifying bits
// of the range and gives kBitNotFound.
uint32_t FindNth(const unsigned char* data, uint64_t from, uint64_t to, uint32_t n, bool invert,
                 uint32_t* remaining) {
  // Flipping the data turns a search for clear bits into one for set bits, so a single loop serves
  // both.
  const unsigned char flip = invert ? 0xFF : 0x00;
  const uint64_t wflip = invert ? ~uint64_t{0} : 0;
  uint64_t p = from;
  while (p < to) {
    uint32_t bit = static_cast<uint32_t>(p & 7);
    // A word is loaded only from a byte boundary with 64 positions left, which keeps the read
    // inside the range. Otherwise the loop advances by at most one byte, which also brings an
    // unaligned start to a boundary.
    if (bit == 0 && to - p >= 64) {
      uint64_t w = Load64(data + (p >> 3)) ^ wflip;
      uint32_t c = BitWordCount(w);
      if (c > n) return static_cast<uint32_t>(p + BitWordSelect(w, n));
      n -= c;
      p += 64;
      continue;
    }
    // The flip comes before the shift, so the zeros shifted in at the top are not taken for
    // matches. With from = 5 and to = 7, bit is 5, the span of 3 is cut to 2 and the mask keeps
    // two bits.
    uint32_t byte = static_cast<unsigned char>(data[p >> 3] ^ flip) >> bit;
    uint64_t span = 8 - bit;
    if (to - p < span) {
      span = to - p;
      byte &= LowMask(static_cast<uint32_t>(span));
    }
    uint32_t c = BitWordCount(byte);
    if (c > n) return static_cast<uint32_t>(p + BitWordSelect(byte, n));
    n -= c;
    p += span;
  }
  *remaining = n;
  return kBitNotFound;
}

// Works bit by bit up to a byte boundary, fills whole bytes, then finishes bit by bit, so
// neighbours sharing an edge byte keep their values. For [5, 30) that is bits 5 to 7, bytes 1 and
// 2, then bits 24 to 29.
void FillRange(unsigned char* data, uint32_t from, uint32_t to, bool value) {
  if (from >= to) return;
  uint64_t p = from;
  const uint64_t end = to;
  while (p < end && (p & 7) != 0) {
    if (value) BitArraySetBit(data, static_cast<uint32_t>(p));
    else BitArrayClearBit(data, static_cast<uint32_t>(p));
    ++p;
  }
  if (p < end) {
    uint64_t whole = (end - p) >> 3;
    std::memset(data + (p >> 3), value ? 0xFF : 0x00, whole);
    p += whole << 3;
  }
  while (p < end) {
    if (value) BitArraySetBit(data, static_cast<uint32_t>(p));
    else BitArrayClearBit(data, static_cast<uint32_t>(p));
    ++p;
  }
}

}  // namespace

void BitArraySetRange(unsigned char* data, uint32_t from, uint32_t to) { FillRange(data, from, to, true); }

void BitArrayClearRange(unsigned char* data, uint32_t from, uint32_t to) { FillRange(data, from, to, false); }

uint32_t BitArrayCountSet(const unsigned char* data, uint32_t from, uint32_t to) {
  if (from >= to) return 0;
  uint32_t first = from >> 3;
  uint32_t last = (to - 1) >> 3;
  // A range inside one byte must be cut at both ends at once. For [10, 13), byte 1 is shifted
  // right by 2 and masked to three bits.
  if (first == last) {
    uint32_t byte = data[first] >> (from & 7);
    return BitWordCount(byte & LowMask(to - from));
  }
  uint32_t count = 0;
  uint64_t p = from;
  if (p & 7) {
    count += BitWordCount(data[first] >> (from & 7));
    // Rounds up to the next byte boundary, 13 to 16 for instance. In 64 bits this cannot wrap near
    // the top of the 32-bit range.
    p = (p | 7) + 1;
  }
  uint64_t whole_end = to & ~uint64_t{7};
  for (; p + 64 <= whole_end; p += 64) count += BitWordCount(Load64(data + (p >> 3)));
  for (; p < whole_end; p += 8) count += BitWordCount(data[p >> 3]);
  // Skipped when `to` is a multiple of 8, since data[to >> 3] would then be a byte beyond the
  // range.
  if (to & 7) count += BitWordCount(data[to >> 3] & LowMask(to & 7));
  return count;
}

uint32_t BitArrayFindNthSet(const unsigned char* data, uint32_t from, uint32_t to, uint32_t n) {
  uint32_t remaining = 0;
  return FindNth(data, from, to, n, false, &remaining);
}

uint32_t BitArrayFindNthClear(const unsigned char* data, uint32_t from, uint32_t to, uint32_t n) {
  // Here everything from `from` onwards counts as clear, and the count must start at `from`, which
  // may lie above `to`.
  if (from >= to) return Checked(uint64_t{from} + n);
  uint32_t remaining = 0;
  uint32_t found = FindNth(data, from, to, n, true, &remaining);
  if (found != kBitNotFound) return found;
  // If [0, 10) holds three clear bits and n is 5, remaining is 2 and the answer is 12.
  return Checked(uint64_t{to} + remaining);
}

uint32_t BitArrayFindNextClear(const unsigned char* data, uint32_t from, uint32_t to, uint32_t n) {
  uint32_t remaining = 0;
  return FindNth(data, from, to, n, true, &remaining);
}
