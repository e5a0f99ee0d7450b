// FAT12/FAT16 reading: the parameter block, 12-bit and 16-bit FAT copies, the fixed root directory and first clusters.
#include "fs/fat/fat16_processor.h"

#include <cstring>
#include <vector>

#include "engine/engine_errors.h"
#include "fs/fat/fat_structures.h"

namespace resizer {

namespace {

// Supplies the parts of FAT reading that depend on a fixed root directory and 12- or 16-bit
// entries. Parsing fills geometry_, while the FAT size, the table shape and the first-cluster
// range check rest on block_count_, which must be set before they are used.
constexpr uint32_t kBatchSectors = 126;  // a multiple of 3: FAT12 pairs never straddle two batches

}  // namespace

void FAT16Processor::ParseBootSector(const uint8_t* sector) {
  geometry_ = fat::ValidateBootSector(sector, sector_size_, partition_size_, false);
}

uint32_t FAT16Processor::CalculateFATSize() const {
  return fat::FatSectorsFor(block_count_, sector_size_, is_fat12() ? 12 : 16);
}

FatTableShape FAT16Processor::TableShape() const { return FatTableShape{is_fat12() ? 12u : 16u, CalculateFATSize(), kBatchSectors}; }

int32_t FAT16Processor::GetFirstCluster(const uint8_t* entry) const {
  const fat::DirEntryView d(entry);
  const uint32_t c = d.cluster_low();
  // Zero is legal here: the ".." entry of a directory directly under the root stores it, so a
  // directory maps to the root.
  if (c == 0) return d.is_directory() ? fat::kEntryRootCluster : fat::kEntryNoCluster;
  // Stored numbers start at 2, indexes at 0: with 100 clusters, 101 gives index 99 and 102 is
  // invalid.
  if (c >= 2 && c - 2 < block_count_) return static_cast<int32_t>(c - 2);
  return fat::kInvalidCluster;
}

void FAT16Processor::WriteRootDirectory(const uint8_t* data, uint32_t entries) {
  const size_t bytes = size_t{geometry_.root_sectors} * sector_size_;
  if (root_buffer_.Size() != bytes) root_buffer_.Reset(bytes, sector_size_);
  // Whole sectors only, capped at the root's size so the copy stays inside the buffer; at 512
  // bytes a sector holds 16 entries.
  const uint32_t sectors = std::min(entries / (sector_size_ / fat::kDirEntrySize), geometry_.root_sectors);
  const size_t copied = size_t{sectors} * sector_size_;
  std::memcpy(root_buffer_.Get(), data, copied);
  // Clears entries left from earlier contents; a zero first byte ends a FAT directory.
  std::memset(root_buffer_.Get() + copied, 0, bytes - copied);
}

}  // namespace resizer
