// FAT32 reading: the parameter block, 28-bit FAT copies, the root directory chain and first clusters.
#include "fs/fat/fat32_processor.h"

#include <algorithm>

#include "engine/engine_errors.h"
#include "fs/fat/fat_structures.h"

namespace resizer {

namespace {

constexpr uint32_t kBatchSectors = 127;

}  // namespace

void FAT32Processor::ParseBootSector(const uint8_t* sector) {
  geometry_ = fat::ValidateBootSector(sector, sector_size_, partition_size_, true);
}

uint32_t FAT32Processor::CalculateFATSize() const { return fat::FatSectorsFor(block_count_, sector_size_, 32); }

void FAT32Processor::ReadFAT(uint32_t copy) {
  const uint32_t sectors = CalculateFATSize();
  const uint64_t first = reserved_sectors_ + uint64_t{sectors_per_fat_} * copy;
  const uint32_t last_entry = block_count_ + 1;
  const fat::FatEntryCodec codec(32);
  AlignedBuffer buffer(size_t{kBatchSectors} * sector_size_, sector_size_);
  uint32_t entry = 0;
  for (uint32_t done = 0; done < sectors;) {
    const uint32_t n = std::min(kBatchSectors, sectors - done);
    ReadDataSectors(first + done, n, buffer.Get());
    const uint8_t* b = buffer.Get();
    const uint32_t count = n * (sector_size_ / 4);
    const uint64_t base = uint64_t{done} * sector_size_;
    if (done == 0 && !((Common::Le32(b) & 0x0FFFFFF0) > 0x0FFFFFEF && (Common::Le32(b + 4) & 0x0FFFFFFF) == 0x0FFFFFFF))
      flags_ |= 0x1;
    for (uint32_t k = 0; k < count && entry <= last_entry; ++k, ++entry) {
      if (entry < 2) continue;
      const uint32_t v = codec.Get(b, base, uint64_t{count} * 4, entry);
      if (v != 0) RecordFATEntry(entry, v);
    }
    done += n;
  }
}

void FAT32Processor::ScanRootDirectory() { QueueRootChain(); }

int32_t FAT32Processor::GetFirstCluster(const uint8_t* entry) const {
  const fat::DirEntryView d(entry);
  const uint32_t c = (uint32_t{d.cluster_high()} << 16) | d.cluster_low();
  if (c == 0) return d.is_directory() ? root_first_cluster_ : -1;
  if (c >= 2 && c - 2 < block_count_) return static_cast<int32_t>(c - 2);
  return fat::kInvalidCluster;
}

}  // namespace resizer
