// Boot-code kinds of FAT boot sectors: the boot-loader names searched in the code area.
//
// The code area starts at byte 62 (FAT12/FAT16) or 90 (FAT32) and runs to
// byte 509. The boot-manager kinds 6 to 8 are recognised by comparing the code
// area with this library's own boot-manager templates, which come with the
// FAT writers; until then those kinds are never reported and such sectors
// fall through to the name search.
#include "fs/fat/fat16_processor.h"
#include "fs/fat/fat32_processor.h"
#include "fs/fat/fat_structures.h"

namespace resizer {

namespace {

BootCodeKind DetectIn(const uint8_t* sector, uint32_t code_start) {
  return static_cast<BootCodeKind>(fat::FindBootLoaderName(sector + code_start, 510 - code_start));
}

}  // namespace

BootCodeKind FAT16Processor::DetectBootCode(const uint8_t* sector) const { return DetectIn(sector, 62); }

BootCodeKind FAT32Processor::DetectBootCode(const uint8_t* sector) const { return DetectIn(sector, 90); }

}  // namespace resizer
