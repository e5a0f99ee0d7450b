// The ReiserFS processor: superblock reading with the 8 KiB probe, journaled block reads, bitmap reading and hand-over, partition information and the label.
#include "fs/reiserfs/reiserfs_processor.h"

#include "engine/buffers.h"
#include "engine/engine_errors.h"
#include "engine/volume_label.h"
#include "fs/reiserfs/reiserfs_structures.h"

#include <algorithm>
#include <cstring>

namespace resizer {

namespace {

// Reads a ReiserFS volume in stages and plans, resizes or relabels it from the results.
// ReadSuperblock fills the geometry and drops all later results; ReadBitmaps loads the journal and
// then the used blocks; CheckTree walks the tree on top of both. read_state_ records the stage
// reached, so repeated calls return at once. Metadata reads go through ReadJournaledBlocks, which
// uses remap_ to take a block's journal copy in place of its home block. Resize needs a fully
// walked source and hands its layout to a Resizer.
constexpr unsigned kSiteFile = 0x90200003;
constexpr uint32_t kOldLayoutFlag = 0x200;

}  // namespace

uint32_t ReiserFSProcessor::GetFSType() const { return kFSReiserFS; }

void ReiserFSProcessor::RequireSuperblock() const {
  if (!superblock_read_) ThrowInternalError(1, kSiteFile, "Internal error: ReiserFS superblock not read");
}

void ReiserFSProcessor::ReadSuperblock() {
  const uint32_t sector = sector_size_;
  // Zero would divide by zero below, and a sector larger than the old superblock's offset could
  // not start there.
  if (sector == 0 || sector > reiserfs::kOldSuperblockOffset) throw InvalidFileSystem(2, kSiteFile);
  // Starts true, so a partition that is too small or misaligned for the first place counts as
  // having no magic there and goes on to the second.
  bool no_magic = true;
  reiserfs::SuperblockGeometry g;
  const uint32_t count = reiserfs::SuperblockSectors(sector);
  if (reiserfs::kSuperblockOffset % sector == 0 && partition_size_ >= reiserfs::kSuperblockOffset / sector + count) {
    AlignedBuffer bytes(uint64_t{count} * sector, sector);
    ReadSectors(reiserfs::kSuperblockOffset / sector, count, bytes.Get());
    try {
      g = reiserfs::ValidateSuperblock(bytes.Get(), sector, partition_size_, &no_magic);
    } catch (const InvalidFileSystem&) {
      // Only a missing magic leads on to the older place. A superblock that has its magic but
      // fails validation is reported as it is.
      if (!no_magic) throw;
    }
  }
  if (no_magic) {
    // The oldest layout kept its superblock at 8 KiB.
    const uint32_t old_count = reiserfs::kOldSuperblockBytes / sector + 1;
    if (reiserfs::kOldSuperblockOffset % sector != 0 ||
        partition_size_ < reiserfs::kOldSuperblockOffset / sector + old_count)
      throw InvalidFileSystem(3, kSiteFile);
    AlignedBuffer bytes(uint64_t{old_count} * sector, sector);
    ReadSectors(reiserfs::kOldSuperblockOffset / sector, old_count, bytes.Get());
    reiserfs::RefuseOldPlace(bytes.Get());
  }
  // Everything was validated before anything of the processor changes.
  geometry_ = g;
  sectors_per_block_ = g.sectors_per_block;
  block_count_ = g.block_count;
  free_blocks_ = g.free_blocks;
  fs_size_ = g.fs_sectors;
  // Narrowed to what the file system covers, so later code takes the volume's end from the
  // superblock and leaves trailing sectors out of account.
  partition_size_ = g.fs_sectors;
  std::memset(volume_id_, 0, sizeof(volume_id_));
  std::memset(label_, 0, sizeof(label_));
  if (!g.old_layout) {
    std::memcpy(volume_id_, g.volume_id, sizeof(g.volume_id));
    LabelFromUtf8(label_, g.label, reiserfs::kLabelBytes);
  }
  // Results of an earlier superblock must go: with the old state kept, ReadBitmaps and CheckTree
  // would return early and leave stale blocks in use.
  read_state_ = kNothingRead;
  remap_ = RemapTable();
  tree_ = reiserfs::TreeLayout();
  used_.Reset(0);
  superblock_read_ = true;
}

// Reads home locations directly, without regard to the journal. The block number is widened
// because its sector number can exceed 32 bits.
void ReiserFSProcessor::ReadBlocks(uint32_t first, uint32_t count, uint8_t* buffer) {
  ReadSectors(uint64_t{first} * sectors_per_block_, count * sectors_per_block_, buffer);
}

// Splits the range at each block that has a journal copy. For blocks 10 to 14 with 12 held at 900,
// it reads 10 and 11 together, then 900, then 13 and 14, and the buffer still comes out in block
// order. remap_ must have been filled before.
void ReiserFSProcessor::ReadJournaledBlocks(uint32_t first, uint32_t count, uint8_t* buffer) {
  const uint32_t bs = geometry_.block_size;
  uint32_t b = first;
  while (count > 0) {
    uint32_t copy = 0;
    uint8_t flag = 0;
    const uint32_t m = remap_.Find(b, copy, flag);
    // The 64-bit sum keeps a range near the top of the block numbers from wrapping and seeming to
    // end before m.
    if (m == RemapTable::kNone || uint64_t{b} + count <= m) {
      ReadBlocks(b, count, buffer);
      return;
    }
    if (b < m) {
      ReadBlocks(b, m - b, buffer);
      buffer += uint64_t{m - b} * bs;
      count -= m - b;
    }
    ReadBlocks(copy, 1, buffer);
    buffer += bs;
    count -= 1;
    b = m + 1;
  }
}

// Joins consecutive numbers into one read: 5, 6, 7, 20 becomes a read of three blocks and a read
// of one. The buffer follows the list's order, so an unsorted list also works, only with shorter
// runs.
void ReiserFSProcessor::ReadJournaledBlockList(const uint32_t* list, uint32_t n, uint8_t* buffer) {
  const uint32_t bs = geometry_.block_size;
  uint32_t i = 0;
  while (i < n) {
    uint32_t run = 1;
    while (i + run < n && list[i + run] == list[i] + run) ++run;
    ReadJournaledBlocks(list[i], run, buffer + uint64_t{i} * bs);
    i += run;
  }
}

void ReiserFSProcessor::CheckTree() {
  if (read_state_ >= kTreeWalked) return;
  ReadBitmaps();
  tree_ = reiserfs::TreeLayout();
  reiserfs::ObjectCounts counts;
  // What was counted stays in the figures when the walk fails.
  struct Publish {
    // Refers to counts, so it must be declared after it: it is then destroyed first, while the
    // counts still exist, also when an exception unwinds.
    ReiserFSProcessor& p;
    reiserfs::ObjectCounts& c;
    ~Publish() {
      p.file_count_ = c.files;
      p.directory_count_ = c.directories;
      p.file_bytes_ = c.file_bytes;
      p.entries_ = c.entries;
    }
  } publish{*this, counts};
  // The walk reads the volume only through this function, so each of its requests is a point to
  // cancel and sees the journal's copies.
  reiserfs::TreeWalk walk(geometry_, used_, [this](const uint32_t* list, uint32_t n, uint8_t* buffer) {
    CheckCancel();
    ReadJournaledBlockList(list, n, buffer);
  });
  // The object-id map as the journal holds the superblock.
  AlignedBuffer superblock(geometry_.block_size, sector_size_);
  ReadJournaledBlocks(geometry_.superblock_block, 1, superblock.Get());
  const uint32_t record = geometry_.old_layout ? reiserfs::kOldSuperblockBytes : reiserfs::kNewSuperblockBytes;
  // NOTE: the validator bounded the map by the block; bounded again here.
  const uint16_t words = std::min<uint32_t>(reiserfs::SuperblockView{superblock.Get()}.oid_size(),
                                            (geometry_.block_size - record) / 4);
  reiserfs::NamesCheck names(reiserfs::ReadObjectIdMap(superblock.Get(), record, words));
  // Cleared before the walk so that findings of an earlier attempt are not reported again.
  findings_.Clear();
  reiserfs::TreeLayout layout = walk.Run(counts, &names, &findings_);
  used_area_end_ = layout.used_area_end;
  // The smallest volume that holds the metadata and every used block.
  const uint64_t needed = uint64_t{geometry_.metadata_end} - 1 + layout.rank_count;
  uint64_t blocks = needed + 1;
  while (blocks - (blocks + geometry_.blocks_per_bitmap - 1) / geometry_.blocks_per_bitmap < needed) ++blocks;
  // A destination's block count is a multiple of 8.
  minimal_size_ = ((blocks + 7) & ~uint64_t{7}) * sectors_per_block_;
  // Stored last, together with the state: a walk that throws leaves the state at the bitmaps, and
  // the next call walks again.
  tree_ = std::move(layout);
  read_state_ = kTreeWalked;
}

// ReadBitmaps clears these blocks from the used bits and GetBitmap sets them again, so both must
// go through here to cover the same blocks. The loop starts at 1 because bitmap 0 lies within the
// first range.
void ReiserFSProcessor::MarkMetadata(Bitmap& bits, bool value) const {
  bits.MarkRange(0, geometry_.metadata_end, value);
  for (uint32_t k = 1; k < geometry_.bitmap_count; ++k) bits.Set(k * geometry_.blocks_per_bitmap, value);
}

void ReiserFSProcessor::ReadBitmaps() {
  if (read_state_ >= kBitmapsRead) return;
  // Must come first, since the bitmap blocks themselves may have newer copies in the journal.
  ReadJournal();
  const reiserfs::SuperblockGeometry& g = geometry_;
  Bitmap used;
  used.Reset(g.block_count);
  AlignedBuffer block(g.block_size, sector_size_);
  for (uint32_t k = 0; k < g.bitmap_count; ++k) {
    ReadJournaledBlocks(g.BitmapBlock(k), 1, block.Get());
    const uint32_t first = k * g.blocks_per_bitmap;
    const uint64_t end64 = uint64_t{first} + g.blocks_per_bitmap;
    // The last bitmap may describe blocks past the volume's end, and those bits are ignored. With
    // 40000 blocks and 32768 per bitmap, the second one is read for 32768 to 39999 only.
    const uint32_t end = end64 < g.block_count ? static_cast<uint32_t>(end64) : g.block_count;
    const uint8_t* bits = block.Get();
    for (uint32_t b = first; b < end; ++b) {
      const uint32_t i = b - first;
      // Bits count from the lowest of each byte: block 10 of a group is bit 2 of byte 1.
      if ((bits[i / 8] >> (i % 8)) & 1) used.Set(b);
    }
    // The bitmap must mark the metadata it describes as used: the whole front area for the first,
    // its own block for each later one.
    if (k == 0) {
      if (used.CountSet(0, g.metadata_end) != g.metadata_end) throw CorruptBlockBitmap(7, kSiteFile);
    } else if (!used.Test(first)) {
      throw CorruptBlockBitmap(8, kSiteFile);
    }
  }
  // Counted from the bits, replacing the superblock's figure. This has to happen before
  // MarkMetadata clears the metadata, which would otherwise count as free.
  free_blocks_ = g.block_count - used.CountSet(0, g.block_count);
  minimal_size_ = uint64_t{sectors_per_block_} * used.EstimateMinimalSize();
  MarkMetadata(used, false);
  // Tested after the metadata bits are cleared, so a root that points into the metadata is refused
  // as well as one marked free.
  if (!used.Test(g.root_block)) throw CorruptBlockBitmap(9, kSiteFile);
  used_.Swap(used);
  read_state_ = kBitmapsRead;
}

void ReiserFSProcessor::ReadControlStructures(uint32_t mode, const PartitionInformation* known) {
  RequireSuperblock();
  // Bit 0 of the mode asks for the bitmaps only and overrides a known record. Taking the figures
  // from a record does not raise read_state_, so source_layout still refuses until the tree is
  // walked.
  if ((mode & 1) == 0 && known != nullptr) {
    // A record of this very volume: its figures, without reading the volume.
    free_blocks_ = static_cast<uint32_t>(known->free_blocks);
    file_count_ = known->file_count;
    directory_count_ = known->directory_count;
    file_bytes_ = known->file_bytes;
    entries_ = known->reiser.entries;
    // The record holds this value in sectors, the processor in blocks; GetPartitionInformation
    // converts the other way.
    used_area_end_ = static_cast<uint32_t>(known->reiser.used_area_end / sectors_per_block_);
    minimal_size_ = known->minimal_size;
    return;
  }
  if ((mode & 1) != 0) {
    ReadBitmaps();
    return;
  }
  CheckTree();
}

void ReiserFSProcessor::CalculateParameters(const VolumeParameters* parameters, FSProcessor* source) {
  if (source == nullptr) {
    PlanNewVolume(parameters);
    return;
  }
  auto* reiser = dynamic_cast<ReiserFSProcessor*>(source);
  if (reiser == nullptr || source->GetFSType() != kFSReiserFS) throw ResizeImpossible(10, kSiteFile);
  PlanResize(parameters, *reiser);
}

// Takes over a geometry without reading the volume. Unlike ReadSuperblock it leaves the label, the
// volume id and read_state_ alone.
void ReiserFSProcessor::AdoptLayout(const reiserfs::SuperblockGeometry& g) {
  geometry_ = g;
  sectors_per_block_ = g.sectors_per_block;
  block_count_ = g.block_count;
  free_blocks_ = g.free_blocks;
  partition_size_ = g.fs_sectors;
  fs_size_ = g.fs_sectors;
}

reiserfs::SourceLayout ReiserFSProcessor::source_layout() const {
  if (read_state_ < kTreeWalked) ThrowInternalError(12, kSiteFile, "Internal error: ReiserFS tree not walked");
  return reiserfs::SourceLayout{geometry_, used_, tree_, remap_.GetSortedCount()};
}

void ReiserFSProcessor::Resize(FSProcessor& source) {
  auto* reiser = dynamic_cast<ReiserFSProcessor*>(&source);
  if (reiser == nullptr) throw ResizeImpossible(13, kSiteFile);
  source.ReadControlStructures(0, nullptr);
  // A move over the source's own blocks writes its journal home first (the
  // source is about to be written anyway); the walk then reads it afresh.
  if (reiser->source_layout().journaled_blocks != 0 && PartitionsOverlap(*this, source)) {
    source.ReplayJournal(nullptr);
    source.ReadControlStructures(0, nullptr);
  }
  // Taken only now, because the replay and second walk above can change both the tree and the
  // number of journaled blocks.
  reiserfs::SourceLayout from = reiser->source_layout();
  reiserfs::DestinationLayout to{geometry_, label_, volume_id_};
  if (from.journaled_blocks == 0) {
    reiserfs::Resizer(source, from, *this, to).Run();
  } else {
    // A copy to other storage never writes its source: it reads the source
    // through the journal's committed transactions, so that it copies what
    // the next mount would see, and leaves an empty journal behind.
    std::unique_ptr<Fdisk::SimpleDisk> view = source.CreateRemapDisk();
    if (view == nullptr) ThrowInternalError(16, kSiteFile, "Internal error: ReiserFS journal view missing");
    PartitionInformation placement;
    source.CopyPlacementTo(placement);
    // A bare processor used only for its sector reads: the view beneath it supplies the journal's
    // copies, while the layout still comes from the source.
    ReiserFSProcessor reader;
    reader.SetPlacement(view.get(), placement.sector_size, placement.start, placement.partition_size,
                        placement.cancel, nullptr, nullptr, nullptr);
    // The reader already delivers the journaled contents, so the Resizer is to treat the source as
    // one with an empty journal.
    from.journaled_blocks = 0;
    reiserfs::Resizer(reader, from, *this, to).Run();
  }
  minimal_size_ = to.minimal_sectors;
  used_area_end_ = to.used_area_end;
}

void ReiserFSProcessor::GetPartitionInformation(PartitionInformation& record) {
  FSProcessor::GetPartitionInformation(record);
  record.reiser.entries = entries_;
  record.reiser.journal_size = geometry_.journal_size;
  record.reiser.used_area_end = uint64_t{used_area_end_} * sectors_per_block_;
  record.flags = geometry_.old_layout ? kOldLayoutFlag : 0;
}

void ReiserFSProcessor::SetPartitionInformation(const PartitionInformation& record) {
  FSProcessor::SetPartitionInformation(record);
  entries_ = record.reiser.entries;
  geometry_.journal_size = static_cast<uint32_t>(record.reiser.journal_size);
  // The sectors per block may still be zero here, so the division is guarded and the end then
  // becomes 0.
  used_area_end_ = sectors_per_block_ != 0 ? static_cast<uint32_t>(record.reiser.used_area_end / sectors_per_block_) : 0;
  geometry_.old_layout = (record.flags & kOldLayoutFlag) != 0;
  if (sectors_per_block_ != 0 && sector_size_ != 0)
    geometry_.superblock_block = static_cast<uint32_t>(reiserfs::kSuperblockOffset / sectors_per_block_ / sector_size_);
  // Figures from a record do not stand in for a superblock: calls that go through
  // RequireSuperblock fail until ReadSuperblock has run.
  superblock_read_ = false;
  read_state_ = kNothingRead;
}

void ReiserFSProcessor::SetParameters(const VolumeParameters* parameters) {
  if (parameters == nullptr || !parameters->label_present) return;
  RequireSuperblock();
  // The 3.5 layout has no label field: refused rather than ignored.
  if (geometry_.old_layout) throw UnableToSetVolumeLabel(14, kSiteFile);
  // Fills the remap that ReadJournaledBlocks needs, so the label is put into the current
  // superblock and not an outdated home copy.
  ReadJournal();
  DisableCancel();
  std::memcpy(label_, parameters->label, sizeof(label_));
  label_[kLabelUnits - 1] = 0;
  AlignedBuffer block(geometry_.block_size, sector_size_);
  ReadJournaledBlocks(geometry_.superblock_block, 1, block.Get());
  // Checked on the very block about to be changed, since the label field written next exists only
  // in the new layout.
  if (!reiserfs::SuperblockView{block.Get()}.IsNewLayout()) throw UnableToSetVolumeLabel(15, kSiteFile);
  LabelToUtf8(reiserfs::MutableLabel(block.Get()), label_, reiserfs::kLabelBytes);
  // The whole block goes back, so the superblock's other fields and the bytes around it keep the
  // values just read.
  WriteSectors(uint64_t{geometry_.superblock_block} * sectors_per_block_, sectors_per_block_, block.Get());
}

void ReiserFSProcessor::GetBitmap(Bitmap& bitmap) {
  RequireSuperblock();
  ReadBitmaps();
  // A copy: the processor keeps its own bits, so a second call (and a later
  // reader) sees the same used blocks.
  Bitmap copy(used_);
  // used_ is kept without the metadata, which has to be put back for a caller who wants every
  // occupied block.
  MarkMetadata(copy, true);
  bitmap.Swap(copy);
}

}  // namespace resizer
