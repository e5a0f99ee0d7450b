// The XFS processor: superblock, control structures, partition information, label and the used-block bitmap handed over as a copy.
#include "fs/xfs/xfs_processor.h"

#include "engine/buffers.h"
#include "engine/engine_errors.h"
#include "engine/volume_label.h"
#include "fs/xfs/xfs_free_space.h"
#include "fs/xfs/xfs_structures.h"

#include <cstring>

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x4B100003;
constexpr uint32_t kVersion4Flag = 0x400;

}  // namespace

void XFSProcessor::ReadSuperblock() {
  if (sector_size_ != 512) throw InvalidFileSystem(1, kSiteFile);
  AlignedBuffer sector(512, 512);
  ReadSectors(0, 1, sector.Get());
  geometry_ = xfs::ValidateSuperblock(sector.Get(), sector_size_, partition_size_);
  sectors_per_block_ = geometry_.block_size / 512;
  block_count_ = geometry_.block_count;
  free_blocks_ = geometry_.free_blocks;
  fs_size_ = uint64_t{sectors_per_block_} * block_count_;
  log_length_ = geometry_.log_length;
  flags_ = geometry_.IsVersion4() ? kVersion4Flag : 0;
  std::memcpy(volume_id_, geometry_.volume_id, sizeof(geometry_.volume_id));
  LabelFromUtf8(label_, geometry_.volume_name, xfs::kVolumeNameBytes);
  have_superblock_ = true;
  bitmaps_read_ = false;
}

void XFSProcessor::ReadControlStructures(uint32_t mode, const PartitionInformation* known) {
  if ((mode & 1) != 0) return;
  if (known != nullptr) {
    TakeKnownCounts(*known);
    used_area_end_ = sectors_per_block_ != 0 ? known->reiser.used_area_end / sectors_per_block_ : 0;
    return;
  }
  ReadBitmaps();
  ClearWalkCounts();
}

void XFSProcessor::ReadBitmaps() {
  if (!have_superblock_) ReadSuperblock();
  xfs::FreeSpaceWalk walk(geometry_, [this](uint64_t offset, uint32_t bytes, uint8_t* out) {
    ReadSectors(offset / 512, (bytes + 511) / 512, out);
  });
  Bitmap used;
  walk.Run(used);
  used_.Swap(used);
  bitmaps_read_ = true;
}

void XFSProcessor::CalculateParameters(const VolumeParameters* parameters, FSProcessor* source) {
  if (sector_size_ != 512) throw FormatImpossible(2, kSiteFile);
  NoResizeFSProcessor::CalculateParameters(parameters, source);
}

void XFSProcessor::GetPartitionInformation(PartitionInformation& record) {
  NoResizeFSProcessor::GetPartitionInformation(record);
  record.reiser.journal_size = log_length_;
  record.reiser.used_area_end = used_area_end_ * sectors_per_block_;
  record.flags = (flags_ & kVersion4Flag) != 0 ? kVersion4Flag : 0;
}

void XFSProcessor::SetPartitionInformation(const PartitionInformation& record) {
  NoResizeFSProcessor::SetPartitionInformation(record);
  log_length_ = record.reiser.journal_size;
  used_area_end_ = sectors_per_block_ != 0 ? record.reiser.used_area_end / sectors_per_block_ : 0;
  have_superblock_ = false;
  bitmaps_read_ = false;
}

void XFSProcessor::SetParameters(const VolumeParameters* parameters) {
  if (parameters == nullptr || !parameters->label_present) return;
  if (!have_superblock_) ReadSuperblock();
  DisableCancel();
  std::memcpy(label_, parameters->label, sizeof(label_));
  // Every group's superblock carries the name, and xfs_db and xfs_repair
  // compare them: all change, primary last. The name lies in the first
  // device sector of each.
  AlignedBuffer sector(sector_size_, sector_size_);
  for (uint32_t a = geometry_.ag_count; a-- > 0;) {
    const uint64_t at = geometry_.GroupStart(a) * sectors_per_block_;
    ReadSectors(at, 1, sector.Get());
    if (xfs::SuperblockView(sector.Get()).magic() != xfs::kSuperblockMagic) continue;
    LabelToUtf8(xfs::MutableVolumeName(sector.Get()), label_, xfs::kVolumeNameBytes);
    WriteSectors(at, 1, sector.Get());
  }
}

void XFSProcessor::GetBitmap(Bitmap& bitmap) {
  if (!bitmaps_read_) ReadBitmaps();
  bitmap.Assign(used_);
}

}  // namespace resizer
