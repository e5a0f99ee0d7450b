// The Linux swap processor (type 15): both header versions recognised; format, relabel and resize write a fresh version-1 header.
#include "engine/simple_processors.h"

#include "engine/engine_errors.h"
#include "engine/fs_registry.h"
#include "engine/volume_label.h"
#include "foundation/common/byte_order.h"

#include <cstring>

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x31000008;

constexpr uint32_t kPageBytes = 4096;
constexpr size_t kOffVersion = 1024;
constexpr size_t kOffLastPage = 1028;
constexpr size_t kOffBadPageCount = 1032;
constexpr size_t kOffVolumeId = 1036;
constexpr size_t kOffVolumeName = 1052;
constexpr size_t kOffBadPages = 1536;
constexpr size_t kOffSignature = 4086;
constexpr uint32_t kMaxBadPages = 637;
constexpr uint32_t kOldHeaderBits = 32688;
constexpr uint32_t kMaxPlannedPages = 0xFFFFFF;

using Common::Le32;
using Common::PutLe32;

}  // namespace

LinuxSwapProcessor::LinuxSwapProcessor() { directory_count_ = 0; }

void LinuxSwapProcessor::ReadSuperblock() {
  if (sector_size_ == 0 || kPageBytes % sector_size_ != 0) throw InvalidFileSystem(1, kSiteFile);
  sectors_per_block_ = kPageBytes / sector_size_;
  if (fs_size_ < sectors_per_block_) throw InvalidFileSystem(2, kSiteFile);
  AlignedBuffer page(kPageBytes, sector_size_);
  ReadSectors(0, sectors_per_block_, page.Get());
  const uint8_t* p = page.Get();
  uint64_t pages = 0;
  uint64_t bad = 0;
  if (std::memcmp(p + kOffSignature, "SWAP-SPACE", 10) == 0) {
    uint32_t last = 0;
    uint32_t clear = 0;
    for (uint32_t i = 1; i < kOldHeaderBits; ++i) {
      if ((p[i / 8] >> (i % 8)) & 1)
        last = i;
      else
        ++clear;
    }
    pages = uint64_t{last} + 1;
    // Only clear bits below the last usable page are bad pages.
    bad = clear - (kOldHeaderBits - pages);
    std::memset(volume_id_, 0, sizeof(volume_id_));
  } else if (std::memcmp(p + kOffSignature, "SWAPSPACE2", 10) == 0) {
    const uint32_t version = Le32(p + kOffVersion);
    if (version > 1) throw UnsupportedFSVersion(3, kSiteFile);
    pages = uint64_t{Le32(p + kOffLastPage)} + 1;
    if (version == 0 || pages < 2) throw InvalidFileSystem(4, kSiteFile);
    const uint32_t bad_count = Le32(p + kOffBadPageCount);
    if (bad_count > kMaxBadPages) throw InvalidFileSystem(5, kSiteFile);
    for (uint32_t i = 0; i < bad_count; ++i) {
      const uint32_t page_no = Le32(p + kOffBadPages + 4 * i);
      if (page_no == 0 || page_no >= pages) throw InvalidFileSystem(6, kSiteFile);
      for (uint32_t j = 0; j < i; ++j)
        if (Le32(p + kOffBadPages + 4 * j) == page_no) throw InvalidFileSystem(7, kSiteFile);
    }
    bad = bad_count;
    std::memcpy(volume_id_, p + kOffVolumeId, sizeof(volume_id_));
    LabelFromUtf8(label_, p + kOffVolumeName, 16);
  } else {
    throw InvalidFileSystem(8, kSiteFile);
  }
  if (pages > 0xFFFFFFFFull || pages - bad - 1 == 0) throw InvalidFileSystem(9, kSiteFile);
  block_count_ = static_cast<uint32_t>(pages);
  bad_blocks_ = static_cast<uint32_t>(bad);
  free_blocks_ = static_cast<uint32_t>(pages - bad - 1);
  const uint64_t size = pages * sectors_per_block_;
  if (size > partition_size_)
    throw ErrorInSuperblock(10, kSiteFile, kInvalidPartitionSizeCode, EngineErrorText(kInvalidPartitionSizeCode));
  fs_size_ = size;
  minimal_size_ = sectors_per_block_;
}

void LinuxSwapProcessor::CalculateParameters(const VolumeParameters* parameters, FSProcessor* source) {
  if (source != nullptr && source->GetFSType() != kFSLinuxSwap) throw ResizeImpossible(11, kSiteFile);
  if (sector_size_ == 0 || kPageBytes % sector_size_ != 0) throw FormatImpossible(12, kSiteFile);
  sectors_per_block_ = kPageBytes / sector_size_;
  if (parameters != nullptr && parameters->sectors_per_block != 0 &&
      parameters->sectors_per_block != sectors_per_block_)
    throw FormatImpossible(13, kSiteFile);
  const uint64_t limit = parameters != nullptr && parameters->smallest ? 2 : kMaxPlannedPages;
  const uint64_t pages = std::min<uint64_t>(fs_size_ / sectors_per_block_, limit);
  if (pages < 2) throw FormatImpossible(14, kSiteFile);
  fs_size_ = pages * sectors_per_block_;
  block_count_ = static_cast<uint32_t>(pages);
  bad_blocks_ = 0;
  free_blocks_ = static_cast<uint32_t>(pages - 1);
  if (source != nullptr) {
    PartitionInformation info;
    source->GetPartitionInformation(info);
    if (parameters == nullptr || !parameters->new_id) std::memcpy(volume_id_, info.volume_id, sizeof(volume_id_));
    std::memcpy(label_, info.label, sizeof(label_));
  }
  if (parameters != nullptr && parameters->label_present) {
    std::memcpy(label_, parameters->label, sizeof(label_));
    label_[kLabelAreaUnits - 1] = 0;
  }
}

void LinuxSwapProcessor::Format() {
  StartProgress(sectors_per_block_);
  AlignedBuffer page(kPageBytes, sector_size_);
  uint8_t* p = page.Get();
  std::memset(p, 0, kPageBytes);
  PutLe32(p + kOffVersion, 1);
  PutLe32(p + kOffLastPage, block_count_ - 1);
  std::memcpy(p + kOffVolumeId, volume_id_, sizeof(volume_id_));
  LabelToUtf8(p + kOffVolumeName, label_, 16);
  std::memcpy(p + kOffSignature, "SWAPSPACE2", 10);
  WriteSectors(0, sectors_per_block_, p);
  UpdateProgress();
  bad_blocks_ = 0;
  free_blocks_ = block_count_ - 1;
  minimal_size_ = sectors_per_block_;
}

void LinuxSwapProcessor::SetParameters(const VolumeParameters* parameters) {
  if (parameters == nullptr || !parameters->label_present) return;
  std::memcpy(label_, parameters->label, sizeof(label_));
  label_[kLabelAreaUnits - 1] = 0;
  // NOTE: the header page is rewritten as a whole; an interrupted write would
  // leave no valid header, so it cannot be cancelled.
  DisableCancel();
  Format();
}

void LinuxSwapProcessor::GetBitmap(Bitmap& bitmap) {
  bitmap.Reset(1);
  bitmap.Set(0, true);
}

namespace {
FSProcessor* MakeSwap() { return new LinuxSwapProcessor(); }

const char* const kSwapNames[] = {"swap"};
const FSSignature kSwapSignatures[] = {{"swap", 4086, "SWAPSPACE2", 10}, {"swap", 4086, "SWAP-SPACE", 10}};

// Detection reports no name for a swap area (it holds no files).
FSCapabilities SwapCapabilities() {
  FSCapabilities c = FamilyRecord("swap", "swap", nullptr, kSwapNames, kSwapSignatures);
  c.formats = true;
  c.resizes = true;
  return c;
}
}  // namespace

void RegisterLinuxSwapProcessor() {
  FSTypeRegistry::Instance().Register(kFSLinuxSwap, &MakeSwap, SwapCapabilities());
}

}  // namespace resizer
