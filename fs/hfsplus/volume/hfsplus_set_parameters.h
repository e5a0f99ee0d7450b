// New parameters for an existing HFS+ or HFSX volume (the volume name): the name's length rule and both volume headers written anew.
#pragma once

#include "fs/hfsplus/volume/hfsplus_manipulator.h"

#include <cstdint>

namespace resizer {
namespace hfsplus {

// The units up to and including the last non-zero one among the first
// `count` (0 when all are zero).
uint32_t GetSignificantLength(const uint16_t* units, uint32_t count);

// Writes the 512-byte header at byte 1024 (the boot blocks before it kept,
// the rest of the reserved start blocks zeroed) and the alternate 1024 bytes
// before the volume's end (with 4096-byte sectors at byte 3072 of the last
// sector), through the manipulator.
void WriteVolumeHeaders(HFSPlusRawVolumeManipulator& manipulator, const uint8_t* header);

}  // namespace hfsplus
}  // namespace resizer
