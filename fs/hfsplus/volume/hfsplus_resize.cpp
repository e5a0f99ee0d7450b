// The HFS+ processor's copy: the plan of a destination from its checked source and the run of the copy onto it.
#include "engine/engine_errors.h"
#include "foundation/common/random.h"
#include "fs/hfsplus/volume/hfsplus_copy.h"
#include "fs/hfsplus/volume/hfsplus_in_place.h"
#include "fs/hfsplus/volume/hfsplus_processor.h"
#include "fs/hfsplus/volume/hfsplus_resize_parameters.h"

#include <cstring>
#include <string>

namespace resizer {

namespace {
constexpr unsigned kSiteFile = 0x701000A7;

[[noreturn]] void Refuse(unsigned site, const char* why) {
  throw Common::Error(site, kSiteFile, kResizeImpossibleCode, why);
}
}  // namespace

const Bitmap& HFSPlusProcessor::used_blocks() const {
  if (!control_read_) ThrowInternalError(1, kSiteFile, "Internal error: volume is not open");
  return used_;
}

// What a plan reads of this volume (its trees open, its figures read).
hfsplus::ResizeSource HFSPlusProcessor::ResizeSourceOf() {
  using namespace hfsplus;
  HFSPlusProcessor& source = *this;
  PartitionInformation record;
  source.GetPartitionInformation(record);
  const VolumeHeaderView h(source.header());
  ResizeSource s;
  s.start_sector = source.start();
  s.fs_sectors = source.geometry().fs_sectors;
  s.sector_size = source.sector_size();
  s.sectors_per_block = source.geometry().sectors_per_block;
  s.attributes = h.attributes();
  s.journal_info_block = source.geometry().journal_info_block;
  s.journal_blocks = source.journal_blocks();
  s.file_count = h.file_count();
  s.folder_count = h.folder_count();
  s.user_file_blocks = static_cast<uint32_t>(record.hfsplus.user_file_blocks);
  const BTreeFileInfo& extents = source.reader().tree(kExtentsFileId);
  const BTreeFileInfo& catalog = source.reader().tree(kCatalogFileId);
  s.extents = {extents.node_size, extents.total_nodes};
  s.catalog = {catalog.node_size, catalog.total_nodes};
  if (ForkRecordView(h.fork(vh::kAttributesFile)).total_blocks() != 0) {
    const BTreeFileInfo& attributes = source.reader().tree(kAttributesFileId);
    s.attributes_tree = {attributes.node_size, attributes.total_nodes};
  }
  s.startup_blocks = ForkRecordView(h.fork(vh::kStartupFile)).total_blocks();
  return s;
}

uint64_t HFSPlusProcessor::PlannedMinimalSectors(const Bitmap& used) {
  using namespace hfsplus;
  ResizeTarget t;
  t.start_sector = 0;
  t.partition_sectors = geometry().fs_sectors;
  t.sector_size = sector_size_;
  t.minimal_size = true;
  ResizePlan plan;
  try {
    plan = hfsplus::CalculateParameters(ResizeSourceOf(), t);
  } catch (const Common::Error&) {
    // A volume no copy can shrink: the end of its last used block stands.
    return minimal_size_;
  }
  // NOTE: at the plan's smallest every free block is taken, and a fork
  // moved into free runs has one extent per run: each 8 past a fork
  // record's 8 need an overflow record, which may need extents-tree nodes
  // the plan does not count. Room is kept for one record per 8 free runs
  // below the end (a node holds at least 40) and a split.
  uint32_t runs = 0;
  const uint32_t end = std::min<uint32_t>(plan.total_blocks, used.End());
  for (uint32_t b = used.FindNthClear(0, 0, end); b < end;) {
    ++runs;
    const uint32_t next = used.FindNextSet(b, end);
    if (next == kBitNotFound || next >= end) break;
    b = used.FindNthClear(next, 0, end);
  }
  const uint32_t node_size = reader().tree(kExtentsFileId).node_size;
  const uint32_t node_blocks = std::max<uint32_t>(1, node_size / geometry().block_size);
  const uint64_t nodes = runs / 8 / 40 + 2;
  const uint64_t sectors = plan.fs_sectors + nodes * node_blocks * geometry().sectors_per_block;
  return std::min(sectors, geometry().fs_sectors);
}

// The source is checked in full first (its used blocks come from that walk);
// the destination's figures follow the plan.
void HFSPlusProcessor::PlanCopy(const VolumeParameters* parameters, HFSPlusProcessor& source) {
  using namespace hfsplus;
  VolumeParameters defaults;
  const VolumeParameters& p = parameters != nullptr ? *parameters : defaults;
  if (source.geometry().total_blocks == 0) source.ReadSuperblock();
  source.OpenJournalForReading();
  if (!source.IsChecked()) source.CheckVolume();
  const ResizeSource s = source.ResizeSourceOf();
  ResizeTarget t;
  t.start_sector = start_;
  t.partition_sectors = partition_size_;
  t.sector_size = sector_size_;
  t.has_disk = disk_ != nullptr;
  t.same_disk_as_source = disk_ != nullptr && disk_ == source.disk();
  t.requested_sectors_per_block = p.sectors_per_block;
  t.keep_alignment = p.keep_alignment;
  t.minimal_size = p.smallest;
  try {
    copy_plan_ = hfsplus::CalculateParameters(s, t);
  } catch (const ResizeImpossible&) {
    // Named when the data does not fit (a journaled volume's copy below
    // 8.5 MiB has no journal, so its smallest copy may lie below the figure).
    PartitionInformation record;
    source.GetPartitionInformation(record);
    if (record.minimal_size == 0 || partition_size_ >= record.minimal_size) throw;
    ThrowAt<ResizeImpossible>(6, kSiteFile,
                              "the destination's " + std::to_string(partition_size_) +
                                  " sectors do not hold this volume's files and special files (a copy of " +
                                  std::to_string(record.minimal_size) + " sectors does)");
  }
  start_ = copy_plan_.start_sector;
  partition_size_ = copy_plan_.partition_sectors;
  sectors_per_block_ = copy_plan_.sectors_per_block;
  block_count_ = copy_plan_.total_blocks;
  free_blocks_ = copy_plan_.free_blocks;
  fs_size_ = copy_plan_.fs_sectors;
  file_count_ = source.file_count();
  directory_count_ = source.directory_count();
  std::memcpy(label_, source.label(), sizeof label_);
  new_identifier_ = p.new_id;
  if (!p.new_id) {
    std::memcpy(volume_id_, source.volume_id(), sizeof volume_id_);
  } else {
    // A fresh identifier: the destination is not mistaken for its source.
    std::memset(volume_id_, 0, sizeof volume_id_);
    if (!Common::GetRandomBytes(volume_id_, 8, false))
      ThrowInternalError(7, kSiteFile, "Internal error: no random bytes for a volume identifier");
  }
  copy_planned_ = true;
}

void HFSPlusProcessor::Resize(FSProcessor& source) {
  using namespace hfsplus;
  auto* from = dynamic_cast<HFSPlusProcessor*>(&source);
  if (from == nullptr || source.GetFSType() != GetFSType()) throw ResizeImpossible(2, kSiteFile);
  if (!copy_planned_) ThrowInternalError(3, kSiteFile, "Internal error: HFS+ parameters are incorrectly calculated");
  // NOTE: a destination over the source's own sectors is copied by the
  // in-place copy (hfsplus_in_place.h), which reads the disk's own sectors.
  const bool shared = PartitionsOverlap(*this, source);
  if (shared && from->HasJournalTransactions())
    Refuse(4, "the journal of an HFS+ volume resized over its own sectors holds transactions: replay it first "
              "(orvik replay); nothing was written");
  CopyVolumes v;
  v.read_source = [from](uint64_t sector, uint32_t count, void* buffer) {
    from->ReadThroughJournal(sector, count, buffer);
  };
  v.read_destination = [this](uint64_t sector, uint32_t count, void* buffer) { ReadSectors(sector, count, buffer); };
  v.write_destination = [this](uint64_t sector, uint32_t count, const void* buffer) {
    WriteSectors(sector, count, buffer);
    UpdateProgress();
    CheckCancel();
  };
  v.start_progress = [this](uint64_t total) { StartProgress(total); };
  // Between image files the blocks go inside the kernel, unless the source
  // is read through its journal's transactions.
  if (!shared && CanCopySectorsFrom(*from) && !from->HasJournalTransactions())
    v.copy_from_source = [this, from](uint64_t source_sector, uint64_t sector, uint32_t count) {
      const uint32_t done = CopySectorsFrom(*from, source_sector, sector, count, from->geometry().sectors_per_block);
      UpdateProgress();
      return done;
    };
  if (new_identifier_) v.new_identifier = volume_id_;
  v.sector_size = from->sector_size();
  v.sectors_per_block = from->geometry().sectors_per_block;
  v.source_blocks = from->geometry().total_blocks;
  v.source_sectors = from->geometry().fs_sectors;
  const uint64_t written_before = sectors_written();
  if (shared) {
    v.kept_blocks_in_place = start_ == from->start();
    v.kept_blocks_downward = start_ > from->start();
    SharedPlacement placement;
    placement.source_start = from->start();
    placement.destination_start = start_;
    placement.disable_cancel = [this]() { DisableCancel(); };
    placement.most_held_bytes = most_held_bytes_;
    last_shared_copy_ = SharedCopyFacts();
    last_copy_ = CopyVolumeInPlace(v, from->header(), from->used_blocks(), copy_plan_, placement, &last_shared_copy_);
  } else {
    last_copy_ = CopyVolume(v, from->header(), from->used_blocks(), copy_plan_);
  }
  UpdateProgress();
  if (last_copy_.written_sectors != last_copy_.announced_sectors ||
      sectors_written() - written_before != last_copy_.announced_sectors)
    ThrowInternalError(5, kSiteFile, "Internal error: number of copied sectors differs from counted");
  CheckCopiedSectorCount();
  copy_planned_ = false;
  ReadSuperblock();
}

}  // namespace resizer
