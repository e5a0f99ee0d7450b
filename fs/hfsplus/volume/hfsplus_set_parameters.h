// New parameters for an existing HFS+ or HFSX volume (the volume name): the name's length rule and both volume headers written anew.
#pragma once

#include "fs/hfsplus/volume/hfsplus_manipulator.h"

#include <cstdint>
#include <vector>

namespace resizer {
namespace hfsplus {

// The units up to and including the last non-zero one among the first
// `count` (0 when all are zero).
uint32_t GetSignificantLength(const uint16_t* units, uint32_t count);

// The sectors of the two header areas a rewrite must write, one flag per
// sector: of the reserved start blocks and of the alternate's sectors.
struct HeaderSectors {
  std::vector<bool> leading, alternate;
  uint64_t Count() const;
};

// Writes the 512-byte header at byte 1024 (the boot blocks before it kept,
// the rest of the reserved start blocks zeroed) and the alternate 1024 bytes
// before the volume's end (with 4096-byte sectors at byte 3072 of the last
// sector), through the manipulator; with `only`, just its flagged sectors.
void WriteVolumeHeaders(HFSPlusRawVolumeManipulator& manipulator, const uint8_t* header,
                        const HeaderSectors* only = nullptr);

// For a rewrite over the destination's own header areas: the sectors that
// hold the header, and the others whose bytes differ from what
// WriteVolumeHeaders puts there (read now; the header itself may still change).
HeaderSectors PlanVolumeHeaderWrites(HFSPlusRawVolumeManipulator& manipulator, const uint8_t* header);

}  // namespace hfsplus
}  // namespace resizer
