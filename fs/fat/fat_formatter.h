// FatFormatter: the bytes of a new FAT boot area: boot code or the non-system sector, the FAT12/FAT16 and FAT32
// parameter blocks, FSInfo and the backup boot sector.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "fs/fat/fat_boot_sector.h"
#include "fs/fat/fat_structures.h"

namespace resizer {

// What the boot area of a new or rebuilt volume records, taken from its
// planned layout (FatBootWriter::Write).
struct FatBootAreaPlan {
  uint32_t sector_size = 512;
  uint32_t sectors_per_cluster = 1;
  fat::FatGeometry geometry;
  uint64_t total_sectors = 0;
  uint32_t hidden_sectors = 0;
  uint32_t disk_geometry = 0;  // sectors per track and heads, as the parameter block packs them
  bool dirty = false;
  // The parameter block's label field; none keeps what the area holds.
  std::optional<std::array<uint8_t, 11>> label;
  // FSInfo's free-cluster count and next-free hint (FAT32; the volume sets
  // them once its table is ranked).
  uint32_t free_clusters = 0;
  uint32_t first_free_cluster = 0;
};

// ---------------------------------------------------------------------------
// FatFormatter
//
// Builds the reserved sectors of a new FAT volume in memory, from a plan; it
// reads and writes no disk (FatBootWriter writes the area it builds). Used by
// the format and by a copy or resize, which lays the parameter block over
// the source's boot area or over the new variant's template. A value type
// for one thread; `plan` must outlive it.
// ---------------------------------------------------------------------------
class FatFormatter {
 public:
  explicit FatFormatter(const FatBootAreaPlan& plan) : plan_(plan) {}

  // Zeroes `bytes` of `area` and puts into sector 0 the 512-byte template
  // `boot_sector` (the boot code the volume carries, or the non-system
  // sector).
  static void StartBootArea(uint8_t* area, size_t bytes, const uint8_t* boot_sector);
  // FAT32: the boot code's continuation sectors at 2, 8 and 12 (those the
  // `reserved` sectors of `sector_size` bytes hold), whatever the kind of
  // sector 0; `bootmgr` picks the sector 12 of that loader.
  static void AddContinuationSectors(uint8_t* area, uint32_t sector_size, uint32_t reserved, bool bootmgr);
  // The root cluster index `geometry` plans for a new FAT32 volume of
  // `clusters` clusters; internal error when none is planned inside it.
  static uint32_t NewRootCluster(const fat::FatGeometry& geometry, uint32_t clusters);
  // Lays the FAT12/FAT16 parameter block into sector 0 of `area`.
  void WriteFat16ParameterBlock(uint8_t* area, bool fat12) const;
  // Lays the FAT32 parameter block into sector 0 of `area`, FSInfo into
  // sector 1, and the backup boot sector and its FSInfo into 6 and 7 (those
  // the reserved area holds). Internal error when no root cluster is planned.
  void WriteFat32ParameterBlock(uint8_t* area) const;

 private:
  // The fields both parameter blocks share: sector and cluster size,
  // reserved sectors, FAT count, media, disk geometry, hidden and total
  // sectors.
  void WriteSharedFields(const fat::MutableBootSectorView& bs) const;

  const FatBootAreaPlan& plan_;
};

}  // namespace resizer
