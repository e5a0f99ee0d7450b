// The NTFS processor object: construction, partition information, the label and dirty-flag requests (NtfsVolumeInformation writes them) and the slots the later NTFS code fills.
#include "fs/ntfs/ntfs_processor.h"

#include "engine/engine_errors.h"
#include "fs/ntfs/ntfs_boot.h"
#include "fs/ntfs/ntfs_formatter.h"
#include "fs/ntfs/ntfs_resize.h"

#include <cstring>

namespace resizer {

using namespace ntfs;

namespace {
constexpr unsigned kSiteFile = 0x60100006;
}  // namespace

NTFSProcessor::NTFSProcessor() = default;
NTFSProcessor::~NTFSProcessor() = default;

void NTFSProcessor::GetBitmap(Bitmap& bitmap) { used_clusters_.Swap(bitmap); }

bool NTFSProcessor::SetExcludeSwapFiles(bool exclude) {
  selection_.SetExcludePageFiles(exclude);
  return exclude;
}

uint32_t NTFSProcessor::SetExcludeRange(uint32_t first, uint32_t second) {
  selection_.SetExcludeRange(first, second);
  return first;
}

// ---- partition information ----

void NTFSProcessor::GetPartitionInformation(PartitionInformation& record) {
  FSProcessor::GetPartitionInformation(record);
  NtfsPartitionArea& n = record.ntfs;
  const uint64_t sectors = uint64_t{block_count_} * sectors_per_block_;
  const bool extra = sectors < partition_size_ && !geometry_.middle_backup;
  n.volume_sectors = sectors + (extra ? 1 : 0);
  n.boot_total_sectors = geometry_.total_sectors != 0 ? geometry_.total_sectors + (extra ? 1 : 0) : n.volume_sectors;
  for (uint32_t i = 0; i < 8; ++i)
    if ((uint64_t{sectors_per_block_} << i) <= 128) n.required_clusters[i] = tally_.req_blocks[i];
  std::memcpy(n.index_block_sectors, tally_.index_block_sectors, sizeof(tally_.index_block_sectors));
  n.middle_backup = geometry_.middle_backup ? 1 : 0;
  n.record_size = records().record_bytes();
  n.mft_record_count = records().record_count();
  n.free_record_count = tally_.free_records;
  n.additional_name_count = tally_.names;
  n.boot_area_sectors = geometry_.boot_clusters * sectors_per_block_;
  n.logfile_clusters = geometry_.logfile_clusters;
}

void NTFSProcessor::SetPartitionInformation(const PartitionInformation& record) {
  const uint64_t placement = partition_size_;
  FSProcessor::SetPartitionInformation(record);
  const NtfsPartitionArea& n = record.ntfs;
  if (sector_size_ < 512) ThrowInternalError(4, kSiteFile, "Internal error: invalid NTFS sector size");
  if (placement < n.volume_sectors || n.record_size % sector_size_ != 0 || n.record_size / sector_size_ == 0 ||
      n.record_size / sector_size_ > 128 || n.mft_record_count > 0xFFFFFFFFull)
    ThrowInternalError(5, kSiteFile, "Internal error: invalid NTFS partition information");
  if (record.block_count >= 0xFFFFFF01ull) throw LimitOf32Bit(6, kSiteFile);
  partition_size_ = placement;
  for (uint32_t i = 0; i < 8; ++i) tally_.req_blocks[i] = static_cast<uint32_t>(n.required_clusters[i]);
  std::memcpy(tally_.index_block_sectors, n.index_block_sectors, sizeof(tally_.index_block_sectors));
  geometry_.middle_backup = n.middle_backup != 0;
  geometry_.sectors_per_record = n.record_size / sector_size_;
  records_.place().record_count = static_cast<uint32_t>(n.mft_record_count);
  tally_.free_records = static_cast<uint32_t>(n.free_record_count);
  tally_.names = static_cast<uint32_t>(n.additional_name_count);
  geometry_.boot_clusters = n.boot_area_sectors / sectors_per_block_;
  geometry_.logfile_clusters = static_cast<uint32_t>(n.logfile_clusters);
}

// ---- label and dirty flag ----

void NTFSProcessor::SetParameters(const VolumeParameters* parameters) {
  if (records().runlist().Count() == 0) LoadMFT();
  DisableCancel();
  if (parameters == nullptr) return;
  if (parameters->label_present) {
    if (!volume_information_.SetLabel(parameters->label)) throw UnableToSetVolumeLabel(10, kSiteFile);
    std::memcpy(label_, parameters->label, sizeof(label_));
    label_[kLabelAreaUnits - 1] = 0;
  }
  if (parameters->set_dirty) volume_information_.MarkDirty();
}

void NTFSProcessor::Format() { formatter_.Format(); }

}  // namespace resizer
