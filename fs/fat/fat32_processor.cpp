// FAT32 reading: the parameter block, 28-bit FAT copies, the root directory chain and first clusters.
#include "fs/fat/fat32_processor.h"

#include <algorithm>

#include "engine/engine_errors.h"
#include "fs/fat/fat_structures.h"

namespace resizer {

namespace {

// Supplies the 32-bit-wide FAT's parsing, sizing and first-cluster decoding. The root is a cluster
// chain here, so a directory entry that points to it resolves through the parsed geometry_, which
// ParseBootSector must have filled.
constexpr uint32_t kBatchSectors = 127;

}  // namespace

void FAT32Processor::ParseBootSector(const uint8_t* sector) {
  geometry_ = fat::ValidateBootSector(sector, sector_size_, partition_size_, true);
}

uint32_t FAT32Processor::CalculateFATSize() const { return fat::FatSectorsFor(block_count_, sector_size_, 32); }

FatTableShape FAT32Processor::TableShape() const { return FatTableShape{32, CalculateFATSize(), kBatchSectors}; }

int32_t FAT32Processor::GetFirstCluster(const uint8_t* entry) const {
  const fat::DirEntryView d(entry);
  // The number is split over two 16-bit fields: high 1 and low 5 give 65541, which becomes index
  // 65539.
  const uint32_t c = (uint32_t{d.cluster_high()} << 16) | d.cluster_low();
  if (c == 0) return d.is_directory() ? geometry_.root.EntryCode() : fat::kEntryNoCluster;
  if (c >= 2 && c - 2 < block_count_) return static_cast<int32_t>(c - 2);
  return fat::kInvalidCluster;
}

}  // namespace resizer
