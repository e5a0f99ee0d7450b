// FATProcessor: recognition, the volume's figures and records, the used-cluster and selection bitmaps, region
// boundaries and the file filter.
#include "fs/fat/fat_processor.h"

#include <limits>
#include <algorithm>
#include <cstring>

#include "engine/engine_errors.h"
#include "foundation/common/text_conversion.h"
#include "fs/fat/fat_structures.h"

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x50100003;

}  // namespace

FATProcessor::FATProcessor(const FatVariant& variant)
    : variant_(variant), blocks_(std::make_unique<FatBlockReader>(*this)) {
  geometry_.root = variant_.InitialRoot();
  hand_out_ = blocks_.get();
  // A new volume's serial number: the first 4 bytes of the random identifier.
  std::memset(volume_id_ + 4, 0, kVolumeIdBytes - 4);
}

FATProcessor::~FATProcessor() = default;

// Recognition: the sector size first, then sector 0 through the validator,
// then the boot code. Nothing is kept before the validator accepted it.
void FATProcessor::ReadSuperblock() {
  if (!fat::IsValidFATSectorSize(sector_size_)) throw InvalidFileSystem(1, kSiteFile);
  if (fs_size_ < 1) throw InvalidFileSystem(2, kSiteFile);
  legacy_chunk_size_ = legacy_.Begin(legacy_.enabled() && disk_ != nullptr ? disk_->GetLegacyChunkSize() : 0, sector_size_);
  AlignedBuffer sector(sector_size_, sector_size_);
  volume_->ReadDataSectors(0, 1, sector.Get());
  geometry_ = variant_.ValidateBootSector(sector.Get(), sector_size_, partition_size_);
  const fat::FatGeometry& g = geometry_;
  sectors_per_block_ = g.sectors_per_cluster;
  block_count_ = g.clusters;
  flags_ |= g.flags;
  // Transfers may reach every sector the boot sector names (within the
  // partition); the clusters end at g.volume_sectors.
  fs_size_ = std::min<uint64_t>(std::max(g.total_sectors, g.volume_sectors), partition_size_);
  free_blocks_ = g.clusters;
  std::memset(volume_id_, 0, kVolumeIdBytes);
  Common::PutLe32(volume_id_, geometry_.serial);
  volume_label_.SetFromField(g.label);
  minimal_size_ = 0;

  boot_.TakeFrom(sector.Get(), variant_);
  if (legacy_.enabled()) {
    // The clusters enlarged to whole chunks.
    legacy_.CheckWholeClusters(legacy_chunk_size_, uint64_t{sector_size_} * sectors_per_block_);
    SetChunkSize(legacy_chunk_size_);
    sectors_per_block_ = legacy_.LayOut(chunk_size_, sectors_per_block_);
  }
}

void FATProcessor::ReadControlStructures(uint32_t mode, const PartitionInformation* known) {
  // A legacy image holds only the FAT copy in use.
  // Mode bit 0: the used clusters only; the directories below the root are not read.
  const bool compare = (mode & 3) == 0 && known == nullptr && !legacy_.enabled();
  if ((mode & 1) != 0)
    walks_.Counting(*volume_, compare);
  else
    walks_.WholeTree(*volume_, compare);
}

void FATProcessor::SetFileFilter(const Bitmap* filter) { selection_.SetFilter(filter); }

uint32_t FATProcessor::SetExcludeRange(uint32_t first, uint32_t second) {
  selection_.SetExcludedEntryPosition((uint64_t{second} << 32) | first);
  return first;
}

void FATProcessor::GetPartitionInformation(PartitionInformation& record) {
  FSProcessor::GetPartitionInformation(record);
  if (geometry_.total_sectors != 0) record.fat.total_sectors = geometry_.total_sectors;
  record.fat.reserved_sectors = geometry_.reserved_sectors;
  record.fat.sectors_per_fat = geometry_.sectors_per_fat;
  record.fat.fat_count = static_cast<uint8_t>(geometry_.fat_count);
  record.fat.root_entries_in_use = root_entries_in_use_;
  record.fat.fat_copy_in_use = static_cast<uint8_t>(geometry_.fat_copy_in_use);
  std::copy(cluster_counts_.begin(), cluster_counts_.end(), record.fat.cluster_counts);
  if (geometry_.root.fixed()) {
    record.fat.root_directory_size = geometry_.root_sectors;
    record.fat.fat_flags = geometry_.fat12 ? 1 : 0;
  }
}

void FATProcessor::SetPartitionInformation(const PartitionInformation& record) {
  if (geometry_.root.fixed() || GetFSType() == kFSFAT16) geometry_.root_sectors = record.fat.root_directory_size;
  FSProcessor::SetPartitionInformation(record);
  if (!fat::IsValidFATSectorSize(sector_size_))
    ThrowInternalError(6, kSiteFile, "Internal error: invalid FAT sector size");
  if (!fat::IsValidFATClusterSize(sectors_per_block_))
    ThrowInternalError(7, kSiteFile, "Internal error: invalid FAT cluster size");
  std::copy(record.fat.cluster_counts, record.fat.cluster_counts + 8, cluster_counts_.begin());
  geometry_.reserved_sectors = record.fat.reserved_sectors;
  geometry_.sectors_per_fat = record.fat.sectors_per_fat;
  geometry_.fat_count = record.fat.fat_count;
  root_entries_in_use_ = record.fat.root_entries_in_use;
  geometry_.fat_copy_in_use = record.fat.fat_copy_in_use;
  geometry_.data_start = FatVariant::DataAreaStart(geometry_);
  const bool valid = geometry_.reserved_sectors != 0 && geometry_.fat_count >= 1 && geometry_.fat_count <= 127 &&
                     geometry_.sectors_per_fat >= variant_.FatSectors(block_count_, sector_size_) &&
                     fs_size_ >= geometry_.data_start + uint64_t{block_count_} * sectors_per_block_ &&
                     fs_size_ - (geometry_.data_start + uint64_t{block_count_} * sectors_per_block_) < sectors_per_block_;
  if (!valid) ThrowInternalError(8, kSiteFile, "Internal error: invalid FAT partition information");
}

// The used clusters without the free, bad and left-out ones. The caller's
// bitmap is always replaced: a processor that cannot give it raises.
void FATProcessor::GetBitmap(Bitmap& bitmap) {
  if (!table_.ranked()) ThrowInternalError(9, kSiteFile, "Internal error: FAT not read before GetBitmap");
  Bitmap out;
  walks_.TakeKeptClusters(table_, out);
  bitmap.Swap(out);
}

// Start sectors of the boot area, the first FAT, the FAT copy in use, the
// copies after it, the fixed root or data area, and the data area. A later
// candidate equal to the last kept one removes that one as well (an empty
// region has no start); the data area start equal to it is simply not added.
void FATProcessor::GetRegionBoundaries(NumberArray& numbers) {
  const uint64_t candidates[6] = {0,
                                  geometry_.reserved_sectors,
                                  geometry_.reserved_sectors + uint64_t{geometry_.sectors_per_fat} * geometry_.fat_copy_in_use,
                                  geometry_.reserved_sectors + uint64_t{geometry_.sectors_per_fat} * (geometry_.fat_copy_in_use + 1),
                                  geometry_.reserved_sectors + uint64_t{geometry_.sectors_per_fat} * geometry_.fat_count,
                                  geometry_.data_start};
  std::vector<uint64_t> kept = {candidates[0], candidates[1]};
  for (int i = 2; i < 6; ++i) {
    if (candidates[i] != kept.back()) {
      kept.push_back(candidates[i]);
    } else if (i < 5 && kept.size() > 1) {
      kept.pop_back();
    }
  }
  const uint64_t top = kept.back();
  if (top > std::numeric_limits<uint32_t>::max()) ThrowInternalError(10, kSiteFile, "Internal error: region boundary beyond 32 bits");
  numbers.Init(static_cast<uint32_t>(kept.size()), static_cast<uint32_t>(std::max<uint64_t>(top, 1)));
  for (size_t i = 0; i < kept.size(); ++i) numbers.Set(static_cast<uint32_t>(i), static_cast<uint32_t>(kept[i]));
}

}  // namespace resizer
