// The NTFS processor object: construction, partition information, record I/O through the MFT runlist, the volume label and dirty flag, and the slots the later NTFS code fills.
#include "fs/ntfs/ntfs_processor.h"

#include "engine/engine_errors.h"
#include "fs/ntfs/file_record.h"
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
  exclude_page_files_ = exclude;
  return exclude;
}

uint32_t NTFSProcessor::SetExcludeRange(uint32_t first, uint32_t second) {
  exclude_low_ = first;
  exclude_high_ = second;
  return first;
}

// ---- partition information ----

void NTFSProcessor::GetPartitionInformation(PartitionInformation& record) {
  FSProcessor::GetPartitionInformation(record);
  NtfsPartitionArea& n = record.ntfs;
  const uint64_t sectors = uint64_t{block_count_} * sectors_per_block_;
  const bool extra = sectors < partition_size_ && !middle_backup_;
  n.volume_sectors = sectors + (extra ? 1 : 0);
  n.boot_total_sectors = boot_total_sectors_ != 0 ? boot_total_sectors_ + (extra ? 1 : 0) : n.volume_sectors;
  for (uint32_t i = 0; i < 8; ++i)
    if ((uint64_t{sectors_per_block_} << i) <= 128) n.required_clusters[i] = req_blocks_[i];
  std::memcpy(n.index_block_sectors, index_block_sectors_, sizeof(index_block_sectors_));
  n.middle_backup = middle_backup_ ? 1 : 0;
  n.record_size = record_bytes();
  n.mft_record_count = record_count_;
  n.free_record_count = free_records_;
  n.additional_name_count = additional_names_;
  n.boot_area_sectors = boot_clusters_ * sectors_per_block_;
  n.logfile_clusters = logfile_clusters_;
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
  for (uint32_t i = 0; i < 8; ++i) req_blocks_[i] = static_cast<uint32_t>(n.required_clusters[i]);
  std::memcpy(index_block_sectors_, n.index_block_sectors, sizeof(index_block_sectors_));
  middle_backup_ = n.middle_backup != 0;
  sectors_per_record_ = n.record_size / sector_size_;
  record_count_ = static_cast<uint32_t>(n.mft_record_count);
  free_records_ = static_cast<uint32_t>(n.free_record_count);
  additional_names_ = static_cast<uint32_t>(n.additional_name_count);
  boot_clusters_ = n.boot_area_sectors / sectors_per_block_;
  logfile_clusters_ = static_cast<uint32_t>(n.logfile_clusters);
}

// ---- record I/O ----

void NTFSProcessor::ReadRecord(uint8_t* buffer, uint32_t number) { TransferRecord(false, buffer, number); }

void NTFSProcessor::WriteRecord(const uint8_t* buffer, uint32_t number) {
  TransferRecord(true, const_cast<uint8_t*>(buffer), number);
}

void NTFSProcessor::TransferRecord(bool write, uint8_t* buffer, uint32_t number) {
  if (delegate_flag_ && delegate_ != nullptr) return delegate_->TransferRecord(write, buffer, number);
  if (number >= record_count_) throw InvalidFileReference(7, kSiteFile);
  TransferThroughRunlist(write, buffer, mft_runlist_, number, sectors_per_record_);
  if (write && number < mirrored_records_)
    WriteSectors(uint64_t{number} * sectors_per_record_ + uint64_t{mft_mirror_cluster_} * sectors_per_block_,
                 sectors_per_record_, buffer);
}

void NTFSProcessor::ReadRecords(uint8_t* buffer, uint32_t first, uint32_t count) {
  TransferRecords(false, buffer, first, count);
}

void NTFSProcessor::WriteRecords(const uint8_t* buffer, uint32_t first, uint32_t count) {
  TransferRecords(true, const_cast<uint8_t*>(buffer), first, count);
}

void NTFSProcessor::TransferRecords(bool write, uint8_t* buffer, uint32_t first, uint32_t count) {
  if (delegate_flag_ && delegate_ != nullptr) return delegate_->TransferRecords(write, buffer, first, count);
  if (count == 0 || first >= record_count_ || count > record_count_ - first) throw InvalidFileReference(10, kSiteFile);
  const uint32_t s = sectors_per_record_, c = sectors_per_block_;
  const size_t record_bytes = size_t{s} * sector_size_;
  if (c < s) {
    // Records of several clusters: each through its own runs.
    for (uint32_t i = 0; i < count; ++i) TransferRecord(write, buffer + i * record_bytes, first + i);
    return;
  }
  // Records in whole clusters' slices: one transfer per stretch of adjacent sectors.
  const uint32_t k = c / s;
  uint64_t run_sector = 0;
  uint32_t run_sectors = 0;
  uint8_t* run_at = buffer;
  auto transfer = [&]() {
    if (write)
      WriteSectors(run_sector, run_sectors, run_at);
    else
      ReadSectors(run_sector, run_sectors, run_at);
  };
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t n = first + i;
    const uint32_t lcn = mft_runlist_.VcnToLcn(n / k);
    if (lcn >= block_count_) throw InvalidFileReference(11, kSiteFile);
    const uint64_t sector = uint64_t{lcn} * c + uint64_t{n % k} * s;
    if (run_sectors != 0 && sector == run_sector + run_sectors) {
      run_sectors += s;
      continue;
    }
    if (run_sectors != 0) transfer();
    run_sector = sector;
    run_sectors = s;
    run_at = buffer + i * record_bytes;
  }
  transfer();
  if (!write) return;
  for (uint32_t n = first; n < mirrored_records_ && n - first < count; ++n)
    WriteSectors(uint64_t{n} * s + uint64_t{mft_mirror_cluster_} * c, s, buffer + (n - first) * record_bytes);
}

void NTFSProcessor::TransferThroughRunlist(bool write, uint8_t* buffer, const StoredRunlist& runlist, uint32_t n,
                                           uint32_t s) {
  const uint32_t c = sectors_per_block_;
  auto transfer = [&](uint64_t sector, uint32_t count, uint8_t* at) {
    if (write)
      WriteSectors(sector, count, at);
    else
      ReadSectors(sector, count, at);
  };
  if (c >= s) {
    const uint32_t k = c / s;
    const uint32_t lcn = runlist.VcnToLcn(n / k);
    if (lcn >= block_count_) throw InvalidFileReference(8, kSiteFile);
    transfer(uint64_t{lcn} * c + uint64_t{n % k} * s, s, buffer);
    return;
  }
  const uint32_t m = s / c;
  uint32_t run_first = kNone, run_count = 0;
  uint8_t* at = buffer;
  for (uint32_t i = 0; i < m; ++i) {
    const uint64_t vcn = uint64_t{n} * m + i;
    const uint32_t lcn = vcn > 0xFFFFFFFFull ? kNone : runlist.VcnToLcn(static_cast<uint32_t>(vcn));
    if (lcn >= block_count_) throw InvalidFileReference(9, kSiteFile);
    if (run_count != 0 && lcn == run_first + run_count) {
      ++run_count;
      continue;
    }
    if (run_count != 0) {
      transfer(uint64_t{run_first} * c, run_count * c, at);
      at += size_t{run_count} * c * sector_size_;
    }
    run_first = lcn;
    run_count = 1;
  }
  transfer(uint64_t{run_first} * c, run_count * c, at);
}

// ---- label and dirty flag ----

void NTFSProcessor::SetParameters(const VolumeParameters* parameters) {
  if (mft_runlist_.Count() == 0) LoadMFT();
  DisableCancel();
  if (parameters == nullptr) return;
  if (parameters->label_present) {
    if (!SetVolumeLabel(parameters->label)) throw UnableToSetVolumeLabel(10, kSiteFile);
    std::memcpy(label_, parameters->label, sizeof(label_));
    label_[kLabelAreaUnits - 1] = 0;
  }
  if (parameters->set_dirty) MarkVolumeDirty();
}

bool NTFSProcessor::SetVolumeLabel(const uint16_t* label) {
  FileRecord record(*this, false);
  record.Load(kRecordVolume, nullptr);
  AttrListContext context(record);
  FileRecord* holder = nullptr;
  std::optional<MutableAttributeView> attr = context.FindAttr(&holder, kAttrVolumeName, 0);
  if (!attr || attr->non_resident()) return false;
  const uint32_t n = LabelLength(label);
  try {
    attr = holder->ResizeAttr(*attr, attr->value_offset() + n);
  } catch (const FullCopyingRequired&) {
    return false;
  }
  MutableAttributeView& a = *attr;
  a.set_value_length(n);
  for (uint32_t i = 0; i < n / 2; ++i) PutLe16(a.value() + 2 * i, label[i]);
  holder->Save(nullptr);
  return true;
}

void NTFSProcessor::MarkVolumeDirty() {
  FileRecord record(*this, false);
  record.Load(kRecordVolume, nullptr);
  AttrListContext context(record);
  FileRecord* holder = nullptr;
  const std::optional<MutableAttributeView> attr = context.FindAttr(&holder, kAttrVolumeInformation, 0);
  if (!attr || attr->non_resident() || attr->value_length() <= 11) return;
  attr->value()[10] |= 1;
  volume_dirty_ = 1;
  holder->Save(nullptr);
}

void NTFSProcessor::Format() { NtfsFormatter(*this).Format(); }

}  // namespace resizer
