// The FAT boot-sector validator: turns sector 0 into a volume geometry or the recognition error.
#pragma once

#include <cstdint>

namespace resizer {
namespace fat {

// What a valid boot sector says, with every derived figure already checked.
struct FatGeometry {
  bool fat32 = false;
  bool fat12 = false;  // fixed-root volumes: fewer than 4,085 clusters
  uint32_t sector_size = 0;
  uint32_t sectors_per_cluster = 0;
  uint32_t reserved_sectors = 0;
  uint32_t fat_count = 0;
  uint32_t sectors_per_fat = 0;
  uint32_t root_entries = 0;    // fixed root: entries at offset 17
  uint32_t root_sectors = 0;    // fixed root: sectors of the root directory
  uint64_t total_sectors = 0;   // as the boot sector gives it
  uint64_t volume_sectors = 0;  // data start + clusters x sectors per cluster
  uint64_t data_start = 0;      // sector of cluster 2 from the volume's start
  uint32_t clusters = 0;
  uint32_t flags = 0;         // 0x40: the FAT is too short and the count was lowered
  int32_t root_cluster = -2;  // FAT32: cluster index of the root; -2: fixed root
  uint32_t fat_copy_in_use = 0;
  bool fats_mirrored = true;
  uint32_t serial = 0;
  uint8_t label[11] = {};
};

// FAT size in sectors for `clusters` clusters: 12-bit, 16-bit or 32-bit entries.
uint32_t FatSectorsFor(uint32_t clusters, uint32_t sector_size, uint32_t bits);

// Validates sector 0 (`sector_size` bytes, at least 512) of a volume of
// `partition_sectors` sectors as a fixed-root (FAT12/FAT16) or FAT32 volume.
// Another kind of volume raises InvalidFileSystem; a FAT32 version other than
// 0 raises ErrorInSuperblock 0x7000A; a volume larger than its partition
// raises ErrorInSuperblock 0x70006.
FatGeometry ValidateBootSector(const uint8_t* sector, uint32_t sector_size, uint64_t partition_sectors, bool fat32);

}  // namespace fat
}  // namespace resizer
