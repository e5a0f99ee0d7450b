// The FAT boot area: each variant's boot code (recognition and the copy of its template) and FatBootArea, the boot
// identity and the images of a new layout's reserved sectors and fixed root.
//
// FAT12/FAT16 use the template set whose code area starts at byte 62, FAT32
// the set from byte 90 (fat_boot_templates.h).
#include "fs/fat/fat_boot_area.h"

#include <algorithm>
#include <cstring>

#include "engine/engine_errors.h"
#include "fs/fat/fat_boot_templates.h"
#include "fs/fat/fat_formatter.h"
#include "fs/fat/fat_resize_sectors.h"
#include "fs/fat/fat_structures.h"
#include "fs/fat/fat_variant.h"

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x50100020;

}  // namespace

namespace fat {

BootCodeKind FixedRootVariant::DetectBootCode(const uint8_t* sector) const {
  return static_cast<BootCodeKind>(DetectBootCodeKind(BootTemplateSet::Fat16, sector));
}

BootCodeKind ClusterRootVariant::DetectBootCode(const uint8_t* sector) const {
  return static_cast<BootCodeKind>(DetectBootCodeKind(BootTemplateSet::Fat32, sector));
}

void FixedRootVariant::WriteBootCode(uint8_t* destination, BootCodeKind kind) const {
  if (!CopyBootTemplate(BootTemplateSet::Fat16, static_cast<uint32_t>(kind), destination))
    ThrowInternalError(1, kSiteFile, "Internal error: unknown OS for FAT16");
}

void ClusterRootVariant::WriteBootCode(uint8_t* destination, BootCodeKind kind) const {
  if (!CopyBootTemplate(BootTemplateSet::Fat32, static_cast<uint32_t>(kind), destination))
    ThrowInternalError(2, kSiteFile, "Internal error: unknown OS for FAT32");
}

}  // namespace fat

FatBootArea::FatBootArea() { std::memcpy(file_name_, "LOADRIX SYS", 11); }

void FatBootArea::TakeFrom(const uint8_t* sector, const FatVariant& variant) {
  kind_ = variant.DetectBootCode(sector);
  if (kind_ == BootCodeKind::BootManagerC)
    std::memcpy(file_name_, sector + 440, 11);
  else if (kind_ == BootCodeKind::BootManagerB || kind_ == BootCodeKind::BootManagerA)
    std::memcpy(file_name_, sector + 477, 11);
}

void FatBootArea::CopyIdentity(const FatBootArea& other) {
  kind_ = other.kind_;
  std::memcpy(file_name_, other.file_name_, sizeof file_name_);
}

void FatBootArea::Start(const FatVariant& variant, uint32_t reserved, uint32_t sector_size) {
  image_.Reset(size_t{reserved} * sector_size, sector_size);
  uint8_t sector[fat::kBootTemplateBytes];
  if (kind_ != BootCodeKind::None) {
    variant.WriteBootCode(sector, kind_);
    const uint32_t at = fat::BootFileNameOffset(static_cast<uint32_t>(kind_));
    if (at != 0) std::memcpy(sector + at, file_name_, 11);
  } else {
    std::memcpy(sector, fat::DefaultNonSystemSector(), fat::kBootTemplateBytes);
  }
  FatFormatter::StartBootArea(image_.Get(), image_.Size(), sector);
  variant.AddContinuationSectors(image_.Get(), sector_size, reserved, kind_);
}

uint8_t* FatBootArea::ResetFixedRoot(size_t bytes, uint32_t sector_size) {
  fixed_root_.Reset(bytes, sector_size);
  std::memset(fixed_root_.Get(), 0, fixed_root_.Size());
  return fixed_root_.Get();
}

void FatBootArea::StoreFixedRoot(const uint8_t* data, uint32_t entries, uint32_t root_sectors, uint32_t sector_size) {
  const size_t bytes = size_t{root_sectors} * sector_size;
  if (fixed_root_.Size() != bytes) fixed_root_.Reset(bytes, sector_size);
  const uint32_t sectors = std::min(entries / (sector_size / fat::kDirEntrySize), root_sectors);
  const size_t copied = size_t{sectors} * sector_size;
  std::memcpy(fixed_root_.Get(), data, copied);
  std::memset(fixed_root_.Get() + copied, 0, bytes - copied);
}

bool FatBootArea::FixCopy(uint8_t* copy, const FatVariant& variant, const FatVariant& source, bool variant_change,
                          uint32_t hidden_sectors) const {
  if (variant_change) {
    const BootCodeKind kind = source.DetectBootCode(copy);
    if (kind == BootCodeKind::None) return false;
    uint8_t saved[48];
    std::memcpy(saved, copy + 440, sizeof saved);
    variant.WriteBootCode(copy, kind);
    if (kind == BootCodeKind::BootManagerC) std::memcpy(copy + 440, saved, 11);
    if (kind == BootCodeKind::BootManagerB || kind == BootCodeKind::BootManagerA)
      std::memcpy(copy + 477, saved + (477 - 440), 11);
  }
  // NOTE: the copy boots like sector 0, so it carries sector 0's hidden
  // sectors (the volume start less the partition table's base), not the
  // absolute volume start.
  fat::PatchBootSectorCopy(copy, image_.Get(), variant.fat32(), hidden_sectors);
  return true;
}

}  // namespace resizer
