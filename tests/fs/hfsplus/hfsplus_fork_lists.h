// HFS+ tests: extent lists and block numberings for fork-move tests, built from short tables.
#pragma once

#include "fs/hfsplus/structures/hfsplus_extents.h"
#include "fs/hfsplus/volume/hfsplus_block_numbering.h"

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

// Two volumes of 512-byte sectors; shared marks them as sharing an area
// (their shared fields non-zero), else they lie on two disks.
inline resizer::hfsplus::BlockNumbering Numbering(uint64_t source_start, uint64_t destination_start, uint32_t blocks,
                                                  uint32_t sectors_per_block, bool shared) {
  resizer::hfsplus::VolumePlacement s, d;
  s.start_sector = source_start;
  d.start_sector = destination_start;
  s.sector_size = d.sector_size = 512;
  s.block_count = d.block_count = blocks;
  if (shared) {
    s.shared_first_block = d.shared_first_block = 1;
    s.shared_end_block = d.shared_end_block = blocks;
  }
  return resizer::hfsplus::BlockNumbering(s, d, sectors_per_block);
}

}  // namespace hfsplus_test
