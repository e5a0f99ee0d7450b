// HFS+ tests: extent lists, volume placements and block numberings for resize tests, built from short tables, and one shifted pair of volumes with its zones.
#pragma once

#include "fs/hfsplus/structures/hfsplus_extents.h"
#include "fs/hfsplus/volume/hfsplus_block_numbering.h"
#include "fs/hfsplus/volume/hfsplus_volume_bitmap_converter.h"
#include "fs/hfsplus/volume/hfsplus_volume_scheme.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace hfsplus_test {

// A list of (start, count) extents in fork order, in the numbering `volume`.
inline resizer::hfsplus::ExtentsDescriptorArray ForkList(const std::vector<std::pair<uint32_t, uint32_t>>& extents,
                                                         uint32_t volume) {
  resizer::hfsplus::ExtentsDescriptorArray list;
  list.SetVolumeIndex(volume);
  for (const auto& e : extents) {
    uint8_t d[8];
    Common::PutBe32(d, e.first);
    Common::PutBe32(d + 4, e.second);
    list.AddExtents(d, 1);
  }
  return list;
}

// A volume at `start` of `blocks` blocks with its shared fields.
inline resizer::hfsplus::VolumePlacement Placed(uint64_t start, uint32_t blocks, uint32_t shared_first = 0,
                                                uint32_t shared_end = 0, uint32_t sector_size = 512) {
  resizer::hfsplus::VolumePlacement v;
  v.start_sector = start;
  v.sector_size = sector_size;
  v.block_count = blocks;
  v.shared_first_block = shared_first;
  v.shared_end_block = shared_end;
  return v;
}

// Two volumes of 512-byte sectors; shared marks them as sharing an area
// (their shared fields non-zero), else they lie on two disks.
inline resizer::hfsplus::BlockNumbering Numbering(uint64_t source_start, uint64_t destination_start, uint32_t blocks,
                                                  uint32_t sectors_per_block, bool shared) {
  const uint32_t first = shared ? 1 : 0;
  const uint32_t end = shared ? blocks : 0;
  return resizer::hfsplus::BlockNumbering(Placed(source_start, blocks, first, end),
                                          Placed(destination_start, blocks, first, end), sectors_per_block);
}

// Two volumes of 1000 blocks on one disk, the destination 500 blocks on:
// source blocks [500, 1000) are destination blocks [0, 500) (zones 0 and 1),
// the source's first blocks pair with the destination's last (zone 2).
struct Shifted {
  Shifted()
      : numbering(Placed(0, 1000, 500, 1000), Placed(500 * 8, 1000, 1, 500), 8),
        scheme(numbering, Blocks(), std::vector<std::vector<resizer::hfsplus::ExtentDescriptor>>(7)),
        converter(numbering, &scheme) {}
  static resizer::hfsplus::SpecialFileBlocks Blocks() {
    resizer::hfsplus::SpecialFileBlocks b;
    b.allocation = 1;
    b.extents = 4;
    b.catalog = 4;
    return b;
  }
  resizer::hfsplus::BlockNumbering numbering;
  resizer::hfsplus::VolumeScheme scheme;
  resizer::hfsplus::VolumeBitmapConverter converter;
};

}  // namespace hfsplus_test
