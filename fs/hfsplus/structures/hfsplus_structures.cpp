// HFS+ on-disk views: the special-file fork records of the volume header, and the bit order of the on-disk bitmaps.
#include "fs/hfsplus/structures/hfsplus_structures.h"

#include <array>

namespace resizer {
namespace hfsplus {

const uint8_t* VolumeHeaderView::special_fork(uint32_t id) const {
  switch (id) {
    case kExtentsFileId: return p_ + vh::kExtentsFile;
    case kCatalogFileId: return p_ + vh::kCatalogFile;
    case kAllocationFileId: return p_ + vh::kAllocationFile;
    case kStartupFileId: return p_ + vh::kStartupFile;
    case kAttributesFileId: return p_ + vh::kAttributesFile;
    default: return nullptr;
  }
}

uint8_t ReverseBits(uint8_t b) {
  static const std::array<uint8_t, 256> kReversed = [] {
    std::array<uint8_t, 256> t{};
    for (unsigned v = 0; v < 256; ++v) {
      uint8_t r = static_cast<uint8_t>((v & 0xF0) >> 4 | (v & 0x0F) << 4);
      r = static_cast<uint8_t>((r & 0xCC) >> 2 | (r & 0x33) << 2);
      t[v] = static_cast<uint8_t>((r & 0xAA) >> 1 | (r & 0x55) << 1);
    }
    return t;
  }();
  return kReversed[b];
}

}  // namespace hfsplus
}  // namespace resizer
