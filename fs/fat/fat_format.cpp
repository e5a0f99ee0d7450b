// New FAT volumes: the format driver over FatBootWriter, and the boot-area bytes (FatFormatter: boot code, the
// parameter blocks of FAT12/FAT16 and FAT32, FSInfo, the backup boot sector, the new root cluster).
//
// Format, in order:
//  1. progress is announced: the data area start, plus one cluster for the
//     FAT32 root directory;
//  2. FatBootWriter::Prepare: the boot-area image (reserved sectors) gets
//     sector 0 from the boot-code template (FAT32: the continuation sectors
//     at 2, 8 and 12); FAT32 marks its root cluster used and ends its chain;
//  3. FatBootWriter::Write: the parameter block is patched into sector 0
//     (FAT32: FSInfo and the backup sectors too) and the reserved area is
//     written; every FAT copy is written from the FAT table; the root
//     directory (fixed region or one cluster) is written empty, holding only
//     the label entry when the label is not blank.
#include <cstring>

#include "engine/engine_errors.h"
#include "fs/fat/fat_processor.h"
#include "fs/fat/fat_boot_templates.h"
#include "fs/fat/fat_formatter.h"
#include "fs/fat/fat_layout_planner.h"
#include "fs/fat/fat_structures.h"

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x50100009;

}  // namespace

// ---- FatFormatter: the bytes ----

uint32_t FatFormatter::NewRootCluster(const fat::FatGeometry& geometry, uint32_t clusters) {
  if (!geometry.root.cluster().has_value() || *geometry.root.cluster() >= clusters)
    ThrowInternalError(1, kSiteFile, "Internal error: FAT32 root cluster outside the volume");
  return *geometry.root.cluster();
}

void FatFormatter::StartBootArea(uint8_t* area, size_t bytes, const uint8_t* boot_sector) {
  std::memset(area, 0, bytes);
  std::memcpy(area, boot_sector, fat::kBootTemplateBytes);
}

void FatFormatter::AddContinuationSectors(uint8_t* area, uint32_t sector_size, uint32_t reserved, bool bootmgr) {
  const size_t ss = sector_size;
  const uint8_t* io_sys = fat::Fat32ContinuationSector(fat::ContinuationSector::IoSys);
  if (reserved > 2) std::memcpy(area + 2 * ss, io_sys, fat::kBootTemplateBytes);
  if (reserved > 8) std::memcpy(area + 8 * ss, io_sys, fat::kBootTemplateBytes);
  if (reserved > 12)
    std::memcpy(area + 12 * ss,
                fat::Fat32ContinuationSector(bootmgr ? fat::ContinuationSector::Bootmgr : fat::ContinuationSector::Ntldr),
                fat::kBootTemplateBytes);
}

void FatFormatter::WriteSharedFields(const fat::MutableBootSectorView& bs) const {
  const fat::FatGeometry& g = plan_.geometry;
  bs.set_bytes_per_sector(static_cast<uint16_t>(plan_.sector_size));
  bs.set_sectors_per_cluster(static_cast<uint8_t>(plan_.sectors_per_cluster));
  bs.set_reserved_sectors(static_cast<uint16_t>(g.reserved_sectors));
  bs.set_fat_count(static_cast<uint8_t>(g.fat_count));
  bs.set_media(0xF8);
  bs.set_disk_geometry(plan_.disk_geometry);
  bs.set_hidden_sectors(plan_.hidden_sectors);
  bs.set_total_sectors32(static_cast<uint32_t>(plan_.total_sectors));
}

void FatFormatter::WriteFat16ParameterBlock(uint8_t* area, bool fat12) const {
  const fat::FatGeometry& g = plan_.geometry;
  const uint32_t ss = plan_.sector_size;
  const fat::MutableBootSectorView bs(area);
  WriteSharedFields(bs);
  bs.set_root_entries(static_cast<uint16_t>(g.root_sectors * (ss / fat::kDirEntrySize)));
  bs.set_total_sectors16(plan_.total_sectors < 0x10000 ? static_cast<uint16_t>(plan_.total_sectors) : 0);
  bs.set_sectors_per_fat16(static_cast<uint16_t>(g.sectors_per_fat));
  bs.set_fat16_drive(0x80);
  bs.set_fat16_flags(plan_.dirty ? 1 : 0);
  bs.set_fat16_extended_signature(0x29);
  bs.set_fat16_serial(g.serial);
  if (plan_.label.has_value()) std::memcpy(bs.fat16_label(), plan_.label->data(), 11);
  std::memcpy(bs.fat16_type_name(), fat12 ? "FAT12   " : "FAT16   ", 8);
  bs.set_signature(fat::kBootSignature);
}

void FatFormatter::WriteFat32ParameterBlock(uint8_t* area) const {
  const fat::FatGeometry& g = plan_.geometry;
  const uint32_t ss = plan_.sector_size;
  const fat::MutableBootSectorView bs(area);
  WriteSharedFields(bs);
  bs.set_root_entries(0);
  bs.set_total_sectors16(0);
  bs.set_sectors_per_fat16(0);
  bs.set_sectors_per_fat32(g.sectors_per_fat);
  bs.set_extended_flags(0);
  bs.set_fs_version(0);
  if (!g.root.cluster().has_value()) ThrowInternalError(5, kSiteFile, "Internal error: FAT32 root cluster not planned");
  bs.set_root_cluster(*g.root.cluster() + 2);
  bs.set_fsinfo_sector(1);
  // The backup boot sector is named wherever its copy is written (checkers
  // refuse a FAT32 volume whose reserved area holds an unnamed copy).
  bs.set_backup_boot_sector(g.reserved_sectors > 6 ? 6 : 0);
  bs.set_fat32_drive(0x80);
  bs.set_fat32_flags(plan_.dirty ? 1 : 0);
  bs.set_fat32_extended_signature(0x29);
  bs.set_fat32_serial(g.serial);
  if (plan_.label.has_value()) std::memcpy(bs.fat32_label(), plan_.label->data(), 11);
  std::memcpy(bs.fat32_type_name(), "FAT32   ", 8);
  bs.set_signature(fat::kBootSignature);
  if (g.reserved_sectors > 1) {
    uint8_t* info = area + ss;
    std::memset(info, 0, 512);
    Common::PutLe32(info, 0x41615252);        // "RRaA"
    Common::PutLe32(info + 484, 0x61417272);  // "rrAa"
    Common::PutLe32(info + 488, plan_.free_clusters);
    // The next-free hint: a real free cluster, or "unknown".
    Common::PutLe32(info + 492, plan_.first_free_cluster);
    Common::PutLe16(info + 510, fat::kBootSignature);
  }
  if (g.reserved_sectors > 6) std::memcpy(area + 6 * size_t{ss}, area, ss);
  if (g.reserved_sectors > 7) std::memcpy(area + 7 * size_t{ss}, area + ss, ss);
}

// ---- the format driver ----

void FATProcessor::Format() {
  const bool fixed_root = geometry_.root.fixed();
  StartProgress(geometry_.data_start + (fixed_root ? 0 : sectors_per_block_));
  FatBootWriter writer = OpenBootWriter();
  writer.Prepare();
  table_.Rank();
  minimal_size_ = FatLayoutPlanner::LeastCopySectors(*this);
  free_blocks_ = block_count_ - table_.used_count();
  writer.Write();
  CheckCopiedSectorCount();
}

}  // namespace resizer
