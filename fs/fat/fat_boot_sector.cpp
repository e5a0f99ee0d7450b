// The FAT boot-sector validator for fixed-root (FAT12/FAT16) and FAT32 volumes.
//
// Checks, in order; each guards the arithmetic of the ones after it:
//  1. the partition's sector size is 512, 1024, 2048 or 4096;
//  2. jump opcode 0xEB/0xE9 and signature 0xAA55;
//  3. bytes per sector (0 read as 512) equals the partition's sector size;
//  4. sectors per cluster is a power of two from 1 to 128;
//  5. reserved sectors is not 0;
//  6. the number of FATs, a signed byte, is 1 to 127;
//  fixed root:
//  7. total sectors from 19, else 32;
//  8. root entries non-zero and a multiple of the entries per sector;
//  9. 16-bit sectors per FAT non-zero;
// 10. data start below the total sectors;
// 11. cluster count 1 to 65,525;
// 12. a FAT too short for the clusters lowers the count (flag 0x40) unless
//     that would turn a FAT16 volume into a FAT12 one;
//  FAT32:
//  7. total sectors from 32, else 19;
//  8. 16-bit sectors per FAT 0 and 32-bit non-zero;
//  9. data start below the total sectors;
// 10. cluster count 1 to 0x0FFFFFEE;
// 11. a FAT too short lowers the count (flag 0x40);
// 12. root cluster inside the data area;
// 13. the active FAT copy below the number of FATs;
// 14. version 0 (else ErrorInSuperblock 0x7000A);
//  both:
// 15. the volume fits its partition (else ErrorInSuperblock 0x70006).
#include "fs/fat/fat_boot_sector.h"

#include <cstring>
#include <string>

#include "engine/engine_errors.h"
#include "fs/fat/fat_structures.h"

namespace resizer {
namespace fat {

namespace {

constexpr unsigned kSiteFile = 0x50100002;

[[noreturn]] void Invalid(unsigned site) { throw InvalidFileSystem(site, kSiteFile); }

// 0x70005 with an inner record naming the field, its value and the rule it
// breaks: the boot sector carries the FAT marks, so the refusal is FAT's.
[[noreturn]] void InvalidField(unsigned site, const std::string& what) {
  InvalidFileSystem error(site, kSiteFile);
  error.SetInner(Common::Error(site, kSiteFile, kInvalidFileSystemCode, what.c_str()));
  throw error;
}

std::string Figure(uint64_t value) { return std::to_string(value); }
[[noreturn]] void Damaged(unsigned site, int code) {
  throw ErrorInSuperblock(site, kSiteFile, code, EngineErrorText(code));
}

constexpr int kVersionCode = 0x7000A;
constexpr int kTooLargeCode = 0x70006;

}  // namespace

uint32_t FatSectorsFor(uint32_t clusters, uint32_t sector_size, uint32_t bits) {
  const uint64_t entries = uint64_t{clusters} + 2;
  if (bits == 32) return static_cast<uint32_t>((entries + sector_size / 4 - 1) / (sector_size / 4));
  const uint64_t k = bits == 12 ? 3 : 4;
  return static_cast<uint32_t>((entries * k + 2 * uint64_t{sector_size} - 1) / (2 * uint64_t{sector_size}));
}

FatGeometry ValidateBootSector(const uint8_t* sector, uint32_t sector_size, uint64_t partition_sectors, bool fat32) {
  FatGeometry g;
  if (!IsValidFATSectorSize(sector_size)) Invalid(1);
  if (!IsFATBootSector(sector)) Invalid(2);
  const BootSectorView bs(sector);
  const uint32_t bps = bs.bytes_per_sector() == 0 ? 512 : bs.bytes_per_sector();
  if (bps != sector_size)
    InvalidField(3, "FAT boot sector: bytes per sector " + Figure(bps) + " differ from the device's sector size " +
                        Figure(sector_size));
  if (!IsValidFATClusterSize(bs.sectors_per_cluster()))
    InvalidField(4, "FAT boot sector: sectors per cluster " + Figure(bs.sectors_per_cluster()) +
                        " is not a power of two from 1 to 128");
  if (bs.reserved_sectors() == 0) InvalidField(5, "FAT boot sector: reserved sectors 0 (at least 1, the boot sector)");
  if (bs.fat_count() <= 0)
    InvalidField(6, "FAT boot sector: number of FATs " + Figure(static_cast<uint8_t>(bs.fat_count())) +
                        " is not 1 to 127");
  g.fat32 = fat32;
  g.sector_size = sector_size;
  g.sectors_per_cluster = bs.sectors_per_cluster();
  g.reserved_sectors = bs.reserved_sectors();
  g.fat_count = static_cast<uint32_t>(bs.fat_count());
  const uint32_t spc = g.sectors_per_cluster;

  if (!fat32) {
    g.total_sectors = bs.total_sectors16() != 0 ? bs.total_sectors16() : bs.total_sectors32();
    const uint32_t per_sector = sector_size / kDirEntrySize;
    if (bs.root_entries() == 0 || bs.root_entries() % per_sector != 0)
      InvalidField(7, "FAT boot sector: root entries " + Figure(bs.root_entries()) + " is not a non-zero multiple of " +
                          Figure(per_sector) + " (the entries per sector)");
    g.root_entries = bs.root_entries();
    g.root_sectors = g.root_entries / per_sector;
    if (bs.sectors_per_fat16() == 0) InvalidField(8, "FAT boot sector: sectors per FAT 0 (at least 1 for FAT12/FAT16)");
    g.sectors_per_fat = bs.sectors_per_fat16();
    g.data_start = uint64_t{g.reserved_sectors} + uint64_t{g.fat_count} * g.sectors_per_fat + g.root_sectors;
    if (g.data_start >= g.total_sectors)
      InvalidField(9, "FAT boot sector: the data area starts at sector " + Figure(g.data_start) +
                          ", not below the total sectors " + Figure(g.total_sectors));
    const uint64_t clusters = (g.total_sectors - g.data_start) / spc;
    if (clusters == 0 || clusters > kFat16MaxClusters)
      InvalidField(10, "FAT boot sector: " + Figure(clusters) + " clusters, not 1 to " + Figure(kFat16MaxClusters) +
                           " for FAT12/FAT16");
    g.clusters = static_cast<uint32_t>(clusters);
    const uint32_t bits = g.clusters < kFat12ClusterLimit ? 12 : 16;
    if (FatSectorsFor(g.clusters, sector_size, bits) > g.sectors_per_fat) {
      const uint64_t fits = uint64_t{sector_size} * g.sectors_per_fat * 2 / (bits == 12 ? 3 : 4);
      const uint64_t largest = fits >= 2 ? fits - 2 : 0;
      if (largest == 0 || (bits == 16 && largest < kFat12ClusterLimit))
        InvalidField(11, "FAT boot sector: sectors per FAT " + Figure(g.sectors_per_fat) + " hold " + Figure(largest) +
                             " of the " + Figure(g.clusters) + " clusters, too few for FAT" + Figure(bits));
      g.flags |= 0x40;
      g.clusters = static_cast<uint32_t>(largest);
    }
    g.fat12 = g.clusters < kFat12ClusterLimit;
    g.root = RootPlace::Fixed();
    g.serial = bs.fat16_serial();
    std::memcpy(g.label, bs.fat16_label(), 11);
  } else {
    g.total_sectors = bs.total_sectors32() != 0 ? bs.total_sectors32() : bs.total_sectors16();
    if (bs.sectors_per_fat16() != 0 || bs.sectors_per_fat32() == 0)
      InvalidField(12, "FAT32 boot sector: 16-bit sectors per FAT " + Figure(bs.sectors_per_fat16()) +
                           " (must be 0) and 32-bit sectors per FAT " + Figure(bs.sectors_per_fat32()) +
                           " (must not be 0)");
    g.sectors_per_fat = bs.sectors_per_fat32();
    g.data_start = uint64_t{g.reserved_sectors} + uint64_t{g.fat_count} * g.sectors_per_fat;
    if (g.data_start >= g.total_sectors)
      InvalidField(13, "FAT32 boot sector: the data area starts at sector " + Figure(g.data_start) +
                           ", not below the total sectors " + Figure(g.total_sectors));
    const uint64_t clusters = (g.total_sectors - g.data_start) / spc;
    if (clusters == 0 || clusters > kFat32MaxClusters)
      InvalidField(14, "FAT32 boot sector: " + Figure(clusters) + " clusters, not 1 to " + Figure(kFat32MaxClusters));
    g.clusters = static_cast<uint32_t>(clusters);
    if (FatSectorsFor(g.clusters, sector_size, 32) > g.sectors_per_fat) {
      g.flags |= 0x40;
      g.clusters = static_cast<uint32_t>(uint64_t{sector_size / 4} * g.sectors_per_fat - 2);
    }
    const uint32_t root = bs.root_cluster();
    if (root < 2 || root - 2 >= g.clusters)
      InvalidField(15, "FAT32 boot sector: root cluster " + Figure(root) + " is not 2 to " + Figure(uint64_t{g.clusters} + 1));
    g.root = RootPlace::AtCluster(root - 2);
    g.fat_copy_in_use = bs.extended_flags() & 0x0F;
    if (g.fat_copy_in_use >= g.fat_count)
      InvalidField(16, "FAT32 boot sector: active FAT " + Figure(g.fat_copy_in_use) + " (extended flags) is not below the " +
                           Figure(g.fat_count) + " FATs");
    g.fats_mirrored = (bs.extended_flags() & 0x80) == 0;
    if (bs.fs_version() != 0) Damaged(17, kVersionCode);
    g.serial = bs.fat32_serial();
    std::memcpy(g.label, bs.fat32_label(), 11);
  }
  g.volume_sectors = g.data_start + uint64_t{g.clusters} * spc;
  if (g.volume_sectors > partition_sectors) Damaged(18, kTooLargeCode);
  return g;
}

}  // namespace fat
}  // namespace resizer
