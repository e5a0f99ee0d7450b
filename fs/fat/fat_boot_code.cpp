// Boot code of FAT boot sectors: the processors' recognition of a volume's kind and the copy of their own template.
//
// FAT16Processor (also for FAT12) uses the template set whose code area
// starts at byte 62, FAT32Processor the set from byte 90 (fat_boot_templates.h).
#include "engine/engine_errors.h"
#include "fs/fat/fat16_processor.h"
#include "fs/fat/fat32_processor.h"
#include "fs/fat/fat_boot_templates.h"

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x50100020;

}  // namespace

BootCodeKind FAT16Processor::DetectBootCode(const uint8_t* sector) const {
  return static_cast<BootCodeKind>(fat::DetectBootCodeKind(fat::BootTemplateSet::Fat16, sector));
}

BootCodeKind FAT32Processor::DetectBootCode(const uint8_t* sector) const {
  return static_cast<BootCodeKind>(fat::DetectBootCodeKind(fat::BootTemplateSet::Fat32, sector));
}

void FAT16Processor::WriteBootCode(uint8_t* destination, BootCodeKind kind) const {
  if (!fat::CopyBootTemplate(fat::BootTemplateSet::Fat16, static_cast<uint32_t>(kind), destination))
    ThrowInternalError(1, kSiteFile, "Internal error: unknown OS for FAT16");
}

void FAT32Processor::WriteBootCode(uint8_t* destination, BootCodeKind kind) const {
  if (!fat::CopyBootTemplate(fat::BootTemplateSet::Fat32, static_cast<uint32_t>(kind), destination))
    ThrowInternalError(2, kSiteFile, "Internal error: unknown OS for FAT32");
}

}  // namespace resizer
