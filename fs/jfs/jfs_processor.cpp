// The JFS processor: superblock reading, block-map reading and bitmap hand-over, partition information and the label written into both superblocks.
#include "fs/jfs/jfs_processor.h"

#include "engine/buffers.h"
#include "engine/engine_errors.h"
#include "engine/overlay_disk.h"
#include "engine/refusal_reason.h"
#include "engine/volume_label.h"
#include "foundation/common/random.h"
#include "fs/jfs/jfs_block_map.h"
#include "fs/jfs/jfs_format.h"
#include "fs/jfs/jfs_least_size.h"
#include "fs/jfs/jfs_log_replay.h"
#include "fs/jfs/jfs_structures.h"
#include "fs/jfs/jfs_resize.h"
#include "fs/jfs/jfs_volume_check.h"

#include <cstring>
#include <string>

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x90100003;

}  // namespace

uint32_t JFSProcessor::GetFSType() const { return kFSJFS; }

void JFSProcessor::RequireSuperblock() const {
  if (!superblock_read_) ThrowInternalError(1, kSiteFile, "Internal error: JFS superblock not read");
}

void JFSProcessor::ReadSuperblock() {
  const uint32_t sector = sector_size_;
  if (sector != 512 && sector != 1024 && sector != 2048 && sector != 4096) throw InvalidFileSystem(2, kSiteFile);
  // An area that ends before the superblock page's last byte holds no JFS.
  if (fs_size_ < (uint64_t{jfs::kPrimarySuperblockOffset} + jfs::kPageSize) / sector) throw InvalidFileSystem(13, kSiteFile);
  AlignedBuffer page(jfs::kPageSize, sector);
  ReadSectors(jfs::kPrimarySuperblockOffset / sector, jfs::kPageSize / sector, page.Get());
  // Everything is validated before anything of the processor changes.
  const jfs::SuperblockGeometry g = jfs::ValidateSuperblock(page.Get(), sector, partition_size_);
  const jfs::SuperblockView sb{page.Get()};
  geometry_ = g;
  sectors_per_block_ = g.sectors_per_block;
  block_count_ = g.blocks;
  fs_size_ = g.fs_sectors;
  sectors_per_512_ = static_cast<uint16_t>(512 / sector);
  std::memcpy(volume_id_, sb.volume_id(), sizeof(volume_id_));
  LabelFromUtf8(label_, sb.label(), jfs::sb::kLabelBytes);
  check_done_ = false;
  superblock_read_ = true;
}

bool JFSProcessor::LogNeedsReplay() {
  if ((geometry_.state & jfs::kStateMounted) == 0) return false;
  AlignedBuffer page(jfs::kPageSize, sector_size_);
  const uint64_t sector = uint64_t{geometry_.log_start} * sectors_per_block_ + jfs::logsb::kPage * geometry_.sectors_per_page;
  ReadSectors(sector, geometry_.sectors_per_page, page.Get());
  const jfs::LogSuperblockView log{page.Get()};
  if (log.magic() != jfs::kLogMagic) throw InvalidFileSystem(8, kSiteFile);
  if (log.version() > jfs::kMaxLogVersion)
    throw ErrorInSuperblock(9, kSiteFile, kUnsupportedFSVersionCode, EngineErrorText(kUnsupportedFSVersionCode));
  return (log.state() & jfs::kLogStateRedone) == 0;
}

void JFSProcessor::ReplayLog(bool write) {
  RequireSuperblock();
  if (replayed_view_ != nullptr || !LogNeedsReplay()) return;
  // Nothing is written before the whole replay has succeeded.
  JFSLogReplay replay(*this, geometry_);
  replay.Init();
  replay.Run();
  if (write) {
    replay.Commit();
  } else {
    auto view = std::make_unique<OverlayDisk>(disk_, uint64_t{replay.page_index().size() + 1} * jfs::kPageSize);
    for (const auto& [block, slot] : replay.page_index()) {
      const Common::Error e = view->Op(Fdisk::DiskOp::Write, start_ + uint64_t{block} * sectors_per_block_,
                                       const_cast<uint8_t*>(replay.PageAt(slot)), geometry_.sectors_per_page);
      if (e.GetCode() != 0) throw e;
    }
    replayed_view_ = std::move(view);
    disk_ = replayed_view_.get();
  }
  // The superblock as the replay left it (clean, unless it was dirty).
  ReadSuperblock();
}

void JFSProcessor::ReplayJournal(const VolumeParameters*) {
  RequireSuperblock();
  ReplayLog(true);
}

void JFSProcessor::PrepareLog() {
  ReplayLog(false);
}

void JFSProcessor::CheckVolume() {
  RequireSuperblock();
  PrepareLog();
  // A volume marked mounted whose log is redone is walked as it is; only its
  // on-disk block map, which the mount may have left behind, is not compared.
  const bool mounted = (geometry_.state & jfs::kStateMounted) != 0;
  Bitmap used;
  jfs::VolumeCheckResult r = jfs::CheckVolume(*this, geometry_, !mounted, used);
  free_blocks_ = r.free_blocks;
  minimal_size_ = uint64_t{sectors_per_block_} * r.minimal_blocks;
  inode_count_ = r.inode_count;
  free_inode_count_ = r.free_inode_count;
  file_count_ = r.regular_files;
  directory_count_ = r.directories;
  file_bytes_ = r.file_bytes;
  entries_ = r.entries;
  data_block_count_ = r.data_blocks;
  directory_page_count_ = r.directory_pages;
  // The control page's free count is a summary the allocator trusts and
  // fsck.jfs rejects when it is wrong; the dmaps themselves are sound.
  findings_.Clear();
  if (r.map_compared && r.control_free != r.free_blocks)
    findings_.Add(kCorruptBlockBitmapCode, "block map control page",
                  "free count " + std::to_string(r.control_free) + " where the dmaps hold " + std::to_string(r.free_blocks));
  for (const jfs::MapFinding& f : r.findings) findings_.Add(f.code, f.where, f.what);
  used_.Swap(used);
  collections_ = std::move(r.collections);
  check_done_ = true;
  // The least size a copy or shrink accepts is searched when the figures are
  // asked for (GetPartitionInformation), not on every check.
  least_size_wanted_ = true;
}

void JFSProcessor::ReadQuick() {
  RequireSuperblock();
  PrepareLog();
  Bitmap used;
  const jfs::BlockMapSummary summary = jfs::ReadBlockMap(*this, geometry_, used);
  free_blocks_ = geometry_.blocks - summary.used_blocks;
  minimal_size_ = uint64_t{sectors_per_block_} * used.EstimateMinimalSize();
  // The backed and free inodes of the aggregate's inode map control page.
  AlignedBuffer page(jfs::kPageSize, sector_size_);
  ReadSectors(jfs::kAggregateInodeMapOffset / sector_size_, geometry_.sectors_per_page, page.Get());
  const jfs::InodeMapControlView control{page.Get()};
  inode_count_ = control.backed_inodes();
  free_inode_count_ = control.free_inodes() <= inode_count_ ? control.free_inodes() : 0;
}

void JFSProcessor::ReadControlStructures(uint32_t mode, const PartitionInformation* known) {
  RequireSuperblock();
  collections_ = jfs::VolumeCollections{};
  if ((mode & 1) != 0) {
    ReadQuick();
    return;
  }
  if (known != nullptr) {
    // A record of this very volume: its figures, without reading the volume.
    free_blocks_ = known->free_blocks;
    minimal_size_ = known->minimal_size;
    file_count_ = known->file_count;
    directory_count_ = known->directory_count;
    file_bytes_ = known->file_bytes;
    inode_count_ = static_cast<uint32_t>(known->jfs.inode_count);
    free_inode_count_ = static_cast<uint32_t>(known->jfs.free_inode_count);
    entries_ = known->jfs.entries;
    geometry_.log_length = static_cast<uint32_t>(known->jfs.log_length);
    data_block_count_ = known->jfs.data_block_count;
    directory_page_count_ = known->jfs.directory_page_count;
    return;
  }
  CheckVolume();
}

void JFSProcessor::AdoptLayout(const jfs::SuperblockGeometry& g) {
  geometry_ = g;
  sectors_per_block_ = g.sectors_per_block;
  block_count_ = g.blocks;
  fs_size_ = g.fs_sectors;
  sectors_per_512_ = static_cast<uint16_t>(512 / sector_size_);
}

void JFSProcessor::CalculateParameters(const VolumeParameters* parameters, FSProcessor* source) {
  if (source != nullptr) {
    PlanCopy(parameters, *source);
    return;
  }
  const uint32_t spb = parameters != nullptr ? parameters->sectors_per_block : 0;
  const jfs::SuperblockGeometry g = jfs::PlanFormat(sector_size_, partition_size_, spb);
  AdoptLayout(g);
  free_blocks_ = g.blocks - g.first_data_block;
  minimal_size_ = uint64_t{g.first_data_block} * g.sectors_per_block;
  inode_count_ = jfs::kInodesPerExtent;
  free_inode_count_ = jfs::kInodesPerExtent - 4;
  file_count_ = 0;
  directory_count_ = 1;
  std::memset(label_, 0, sizeof(label_));
  if (parameters != nullptr && parameters->label_present) {
    std::memcpy(label_, parameters->label, sizeof(label_));
    label_[kLabelUnits - 1] = 0;
  }
  Common::GetRandomBytes(volume_id_, sizeof(volume_id_), false);
  format_planned_ = true;
}

// The destination's layout for a copy of `source`: the format's layout for
// this placement with the source's blocks (in place, moved over its own
// sectors or elsewhere).
void JFSProcessor::PlanCopy(const VolumeParameters* parameters, FSProcessor& source) {
  auto* jfs = dynamic_cast<JFSProcessor*>(&source);
  if (jfs == nullptr || source.GetFSType() != kFSJFS) throw ResizeImpossible(7, kSiteFile);
  if (source.sector_size() != sector_size_)
    RefuseLayout(true, 8, kSiteFile, "a JFS copy keeps its sector size: the destination's sectors differ");
  const uint32_t spb = jfs->geometry().sectors_per_block;
  if (parameters != nullptr && parameters->sectors_per_block != 0 && parameters->sectors_per_block != spb)
    RefuseLayout(true, 9, kSiteFile, "a JFS copy keeps its " + std::to_string(jfs->geometry().block_size) + "-byte blocks");
  const jfs::SuperblockGeometry g = jfs::PlanFormat(sector_size_, partition_size_, spb);
  AdoptLayout(g);
  std::memcpy(label_, source.label(), sizeof(label_));
  std::memcpy(volume_id_, source.volume_id(), sizeof(volume_id_));
  copy_planned_ = true;
  format_planned_ = false;
}

void JFSProcessor::Resize(FSProcessor& source) {
  auto* jfs = dynamic_cast<JFSProcessor*>(&source);
  if (jfs == nullptr || !copy_planned_) throw ResizeImpossible(10, kSiteFile);
  source.ReadControlStructures(0, nullptr);
  if (jfs->reads_replayed_view())
    RefuseLayout(true, 11, kSiteFile, "the source's log holds committed transactions: replay it first (orvik replay)");
  if (!jfs->check_done()) throw ResizeImpossible(12, kSiteFile);
  jfs::ResizeVolume(*jfs, *this);
  superblock_read_ = true;
  check_done_ = false;
  copy_planned_ = false;
  ReadControlStructures(0, nullptr);
  // The copy's own least size is left to a later info (not known here).
  least_size_wanted_ = false;
  minimal_size_ = 0;
}

void JFSProcessor::Format() {
  if (!format_planned_) throw FormatImpossible(6, kSiteFile);
  jfs::WriteFormat(*this, geometry_, label_, volume_id_);
  superblock_read_ = true;
  check_done_ = false;
}

void JFSProcessor::GetPartitionInformation(PartitionInformation& record) {
  // The search plans a resize at many sizes, which costs more than the check
  // itself: a caller that does not read the minimal size (the check and the
  // used-block bitmap) gets 0 (not known) and leaves it for a later call.
  const bool unsearched = least_size_wanted_ && check_done_ && !minimal_size_wanted_;
  if (least_size_wanted_ && check_done_ && minimal_size_wanted_) {
    // Found by the resize's own planning; not known (0) when none is found.
    least_size_wanted_ = false;
    const std::optional<uint32_t> least = jfs::LeastSizeBlocks(*this);
    minimal_size_ = least ? uint64_t{*least} * sectors_per_block_ : 0;
  }
  FSProcessor::GetPartitionInformation(record);
  // A volume already at its least size says so.
  record.minimal_size = !unsearched && minimal_size_ <= fs_size_ ? minimal_size_ : 0;
  record.jfs.sectors_per_512 = sectors_per_512_;
  record.jfs.inode_count = inode_count_;
  record.jfs.inode_size = jfs::kInodeSize;
  record.jfs.free_inode_count = free_inode_count_;
  record.jfs.log_length = geometry_.log_length;
  record.jfs.entries = entries_;
  record.jfs.data_block_count = data_block_count_;
  record.jfs.directory_page_count = directory_page_count_;
}

void JFSProcessor::SetPartitionInformation(const PartitionInformation& record) {
  FSProcessor::SetPartitionInformation(record);
  sectors_per_512_ = static_cast<uint16_t>(record.jfs.sectors_per_512);
  inode_count_ = static_cast<uint32_t>(record.jfs.inode_count);
  free_inode_count_ = static_cast<uint32_t>(record.jfs.free_inode_count);
  geometry_.log_length = static_cast<uint32_t>(record.jfs.log_length);
  entries_ = record.jfs.entries;
  data_block_count_ = record.jfs.data_block_count;
  directory_page_count_ = record.jfs.directory_page_count;
}

void JFSProcessor::SetParameters(const VolumeParameters* parameters) {
  if (parameters == nullptr || !parameters->label_present) return;
  RequireSuperblock();
  // A label written into the in-memory replay would never reach the volume.
  if (replayed_view_ != nullptr || LogNeedsReplay()) throw UnfinishedTransactions(11, kSiteFile);
  std::memcpy(label_, parameters->label, sizeof(label_));
  label_[kLabelUnits - 1] = 0;
  // Both copies are read and recognised before either is written.
  const uint32_t spp = geometry_.sectors_per_page;
  const uint64_t sectors[2] = {jfs::kPrimarySuperblockOffset / sector_size_, jfs::kSecondarySuperblockOffset / sector_size_};
  AlignedBuffer pages(2 * jfs::kPageSize, sector_size_);
  for (int i = 0; i < 2; ++i) {
    ReadSectors(sectors[i], spp, pages.At(i * jfs::kPageSize));
    if (!jfs::SuperblockView{pages.At(i * jfs::kPageSize)}.magic_ok()) throw UnableToSetVolumeLabel(7, kSiteFile);
  }
  for (int i = 0; i < 2; ++i) {
    const jfs::MutableSuperblockView sb(pages.At(i * jfs::kPageSize));
    LabelToUtf8(sb.volume_name(), label_, jfs::sb::kVolumeNameBytes);
    LabelToUtf8(sb.label(), label_, jfs::sb::kLabelBytes);
    WriteSectors(sectors[i], spp, pages.At(i * jfs::kPageSize));
  }
}

void JFSProcessor::SetPlanningView(Fdisk::SimpleDisk* view) {
  if (view != nullptr) {
    if (before_planning_view_ == nullptr) {
      before_planning_view_ = disk_;
      cancel_before_planning_ = cancel_state();
    }
    disk_ = view;
  } else if (before_planning_view_ != nullptr) {
    // A planned move over its own sectors turns cancel off: the caller's
    // flag comes back with the disk.
    disk_ = before_planning_view_;
    cancel_state() = cancel_before_planning_;
    before_planning_view_ = nullptr;
  }
}

void JFSProcessor::GetBitmap(Bitmap& bitmap) {
  if (!check_done_) CheckVolume();
  // A copy: the processor keeps its own bits, so a second call (and a later
  // resize) sees the same used blocks.
  Bitmap copy(used_);
  bitmap.Swap(copy);
}

}  // namespace resizer
