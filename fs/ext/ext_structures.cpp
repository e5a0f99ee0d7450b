// Geometry helpers of the ext formats (superblock copies per group) and the two checksums the ext processors verify.
#include "fs/ext/ext_structures.h"

#include <initializer_list>

namespace resizer {
namespace ext {

bool IsPowerOf(uint32_t n, uint32_t base) {
  if (base < 2) return n <= 1;
  while (n > 1) {
    if (n % base != 0) return false;
    n /= base;
  }
  return true;
}

bool GroupHasSuperblock(uint32_t feature_word, uint32_t g) {
  if ((feature_word & kFeatSparseSuper) == 0 || g <= 1) return true;
  if ((g & 1) == 0) return false;
  return IsPowerOf(g, 3) || IsPowerOf(g, 5) || IsPowerOf(g, 7);
}

uint32_t CountSuperblockGroups(uint32_t feature_word, uint32_t n) {
  if ((feature_word & kFeatSparseSuper) == 0 || n <= 2) return n;
  uint32_t count = 2;
  for (uint32_t base : {3u, 5u, 7u}) {
    for (uint64_t p = base; p < n; p *= base) ++count;
  }
  return count;
}

namespace {

struct Crc32Table {
  uint32_t entries[256];
  Crc32Table() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i << 24;
      for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
      entries[i] = c;
    }
  }
};

struct Crc16Table {
  uint16_t entries[256];
  Crc16Table() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xA001u : c >> 1;
      entries[i] = static_cast<uint16_t>(c);
    }
  }
};

}  // namespace

uint32_t Crc32Be(uint32_t crc, const uint8_t* data, size_t length) {
  static const Crc32Table table;
  for (size_t i = 0; i < length; ++i) crc = (crc << 8) ^ table.entries[((crc >> 24) ^ data[i]) & 0xFF];
  return crc;
}

uint16_t Crc16(uint16_t crc, const uint8_t* data, size_t length) {
  static const Crc16Table table;
  for (size_t i = 0; i < length; ++i)
    crc = static_cast<uint16_t>(table.entries[(crc ^ data[i]) & 0xFF] ^ (crc >> 8));
  return crc;
}

}  // namespace ext
}  // namespace resizer
