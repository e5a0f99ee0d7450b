// The next set bit of a bitmap, a 64-bit word at a time: the scan of the Ext walks' loops over used inodes and blocks.
#pragma once

#include "engine/bitmap.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace resizer::ext {

// The first set bit of `bitmap` in [from, min(to, bitmap.End())), or
// kBitNotFound: what Bitmap::FindNextSet answers, read eight bytes at a time
// without the n-th-bit search behind it. Reads no byte past the one that
// holds bit to - 1. NOTE: byte k of a bitmap holds bits 8k..8k+7, lowest
// first, so on this little-endian host a loaded word holds them in order.
inline uint32_t NextSetBit(const Bitmap& bitmap, uint32_t from, uint32_t to) {
  to = std::min(to, bitmap.End());
  const unsigned char* data = bitmap.Data();
  for (uint32_t i = from; i < to;) {
    const uint32_t byte = i >> 3;
    const uint32_t bytes = std::min<uint32_t>(8, ((to - 1) >> 3) - byte + 1);
    uint64_t w = 0;
    if (bytes == 8)
      std::memcpy(&w, data + byte, 8);
    else
      for (uint32_t k = 0; k < bytes; ++k) w |= uint64_t{data[byte + k]} << (8 * k);
    const uint32_t shift = i & 7;
    w >>= shift;
    const uint32_t span = std::min(bytes * 8 - shift, to - i);
    if (span < 64) w &= (uint64_t{1} << span) - 1;
    if (w != 0) return i + static_cast<uint32_t>(__builtin_ctzll(w));
    i += span;
  }
  return kBitNotFound;
}

}  // namespace resizer::ext
