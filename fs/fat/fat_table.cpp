// The volume's FAT read into its FatTable (fat_table.h) by the table reader (fat_table_reader.h): the copy in use,
// the other copies compared when asked, the used, free and bad clusters counted.
#include "engine/buffers.h"
#include "engine/engine_errors.h"
#include "fs/fat/fat_processor.h"
#include "fs/fat/fat_structures.h"
#include "fs/fat/fat_table_reader.h"

#include <string>

namespace resizer {

void FATProcessor::ReadFATs(bool compare, bool touch_bad) {
  const FatSectorReader data = [this](uint64_t sector, uint32_t count, void* buffer) {
    volume_->ReadDataSectors(sector, count, buffer);
  };
  if (compare) {
    findings_.Clear();
    // Any count up to 127 is read; the common tools make and accept 1 or 2.
    if (geometry_.fat_count > 2)
      findings_.Add(0, "boot sector, byte 16", "FAT count " + std::to_string(geometry_.fat_count) + " (1 or 2 are usual)", true, 0);
    CheckFatCopyHeads([this](uint64_t sector, uint32_t count, void* buffer) { ReadSectors(sector, count, buffer); },
                      geometry_, GetFSType() == kFSFAT32, sector_size_, findings_);
  }
  blocks_->Forget();
  FatTableReader reader(table_, geometry_, variant_.TableShape(block_count_, sector_size_), block_count_, sector_size_, data, flags_);
  reader.ReadCopyInUse();
  // NOTE: every entry recorded set one used bit: the rank count is the entry count.
  table_.Rank();
  free_blocks_ = block_count_ - table_.used_count();
  if (compare && geometry_.fats_mirrored) {
    if (const std::optional<FatCopyDifference> d = reader.CompareCopies()) {
      flags_ |= 0x2;
      findings_.Add(0, "FAT copy " + std::to_string(d->copy + 1) + ", near cluster " + std::to_string(d->near_cluster + 2),
                    "the FAT copies differ (copy " + std::to_string(geometry_.fat_copy_in_use + 1) + " is used)", true, 0x2);
    }
  }
  reader.SetValues();
  bad_blocks_ = 0;
  for (uint32_t t = 0; t < table_.used_count(); ++t)
    if (table_.Value(t) == fat::kBadCluster) ++bad_blocks_;
  if (touch_bad && bad_blocks_ != 0) {
    uint32_t t = 0;
    while (t < table_.used_count()) {
      if (table_.Value(t) != fat::kBadCluster) {
        ++t;
        continue;
      }
      const uint32_t first = table_.ClusterOf(t);
      uint32_t n = 1;
      while (t + n < table_.used_count() && table_.Value(t + n) == fat::kBadCluster && table_.ClusterOf(t + n) == first + n)
        ++n;
      ReadSectors(geometry_.data_start + uint64_t{first} * sectors_per_block_, n * sectors_per_block_, nullptr);
      t += n;
    }
  }
}

}  // namespace resizer
