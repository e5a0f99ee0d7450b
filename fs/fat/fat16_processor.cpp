// FAT12/FAT16 reading: the parameter block, 12-bit and 16-bit FAT copies, the fixed root directory and first clusters.
#include "fs/fat/fat16_processor.h"

#include <cstring>
#include <vector>

#include "engine/engine_errors.h"
#include "fs/fat/fat_structures.h"

namespace resizer {

namespace {

constexpr uint32_t kBatchSectors = 126;  // a multiple of 3: FAT12 pairs never straddle two batches

}  // namespace

void FAT16Processor::ParseBootSector(const uint8_t* sector) {
  geometry_ = fat::ValidateBootSector(sector, sector_size_, partition_size_, false);
}

uint32_t FAT16Processor::CalculateFATSize() const {
  return fat::FatSectorsFor(block_count_, sector_size_, is_fat12() ? 12 : 16);
}

// Reads CalculateFATSize sectors of the copy in batches and hands every
// non-zero entry of clusters 2 .. count + 1 to the table builder; 12-bit and
// 16-bit marks are widened to their 28-bit forms.
void FAT16Processor::ReadFAT(uint32_t copy) {
  const bool fat12 = is_fat12();
  const fat::FatEntryCodec codec(fat12 ? 12 : 16);
  const uint32_t sectors = CalculateFATSize();
  const uint64_t first = reserved_sectors_ + uint64_t{sectors_per_fat_} * copy;
  const uint32_t last_entry = block_count_ + 1;
  AlignedBuffer buffer(size_t{kBatchSectors} * sector_size_, sector_size_);
  uint32_t entry = 0;
  for (uint32_t done = 0; done < sectors;) {
    const uint32_t n = std::min(kBatchSectors, sectors - done);
    ReadDataSectors(first + done, n, buffer.Get());
    const uint8_t* b = buffer.Get();
    const uint32_t bytes = n * sector_size_;
    if (done == 0) {
      const bool marks = fat12 ? b[0] >= 0xF0 && b[1] == 0xFF && b[2] == 0xFF
                               : (Common::Le16(b) & 0xFFF0) == 0xFFF0 && Common::Le16(b + 2) == 0xFFFF;
      if (!marks) flags_ |= 0x1;
    }
    // Every entry whose two bytes lie in this batch (a batch holds whole
    // pairs of 12-bit entries).
    const uint64_t base = uint64_t{done} * sector_size_;
    for (; entry <= last_entry && codec.ByteOf(entry) + 2 <= base + bytes; ++entry) {
      if (entry < 2) continue;
      const uint32_t v = codec.Widen(codec.Get(b, base, bytes, entry));
      if (v != 0) RecordFATEntry(entry, v);
    }
    done += n;
  }
}

void FAT16Processor::ScanRootDirectory() {
  AlignedBuffer root(size_t{root_sectors_} * sector_size_, sector_size_);
  ReadDataSectors(data_start_ - root_sectors_, root_sectors_, root.Get());
  ScanFixedRoot(root.Get(), root_sectors_);
}

int32_t FAT16Processor::GetFirstCluster(const uint8_t* entry) const {
  const fat::DirEntryView d(entry);
  const uint32_t c = d.cluster_low();
  if (c == 0) return d.is_directory() ? -2 : -1;
  if (c >= 2 && c - 2 < block_count_) return static_cast<int32_t>(c - 2);
  return fat::kInvalidCluster;
}

void FAT16Processor::WriteRootDirectory(const uint8_t* data, uint32_t entries) {
  const size_t bytes = size_t{root_sectors_} * sector_size_;
  if (root_buffer_.Size() != bytes) root_buffer_.Reset(bytes, sector_size_);
  const uint32_t sectors = std::min(entries / (sector_size_ / fat::kDirEntrySize), root_sectors_);
  const size_t copied = size_t{sectors} * sector_size_;
  std::memcpy(root_buffer_.Get(), data, copied);
  std::memset(root_buffer_.Get() + copied, 0, bytes - copied);
}

}  // namespace resizer
