// Positions that a FAT resize carries over: boot-sector copies stored in files get the new parameter block.
#pragma once

#include <cstdint>

namespace resizer {
namespace fat {

// Puts the parameter block of a volume's new sector 0 (`boot_sector`) into
// `copy`, a boot-sector copy kept in a file such as BOOTSECT.DOS: the 79
// bytes from offset 11 for FAT32, the 51 bytes for FAT12/FAT16. The copy's
// hidden-sectors field (offset 28) gets `hidden_sectors`, the value the main
// boot sector carries (the volume start less the hidden-sector base of the
// partition table), so that the copy boots from the same place as sector 0.
void PatchBootSectorCopy(uint8_t* copy, const uint8_t* boot_sector, bool fat32, uint32_t hidden_sectors);

}  // namespace fat
}  // namespace resizer
