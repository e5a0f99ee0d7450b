// The Ext resize and copy driver: a source volume rebuilt in a destination placement of another size, start or disk, phase by phase, and its set-up.
//
// Phases of Ext2Resizer::Run (the destination laid out by CalculateParameters):
//  set-up  (this file) the two layouts checked against each other; the
//          reserved inode-table blocks read; the source releases what does
//          not travel (bad-blocks and resize inodes, a dropped journal,
//          metadata); the position offsets; the destination's tables and
//          superblock; the position classes and, from them, the old-to-new
//          map of the blocks that move (ext2_moved_blocks.cpp, on the
//          engine's translation tables); the announced work;
//  journal (ext2_resize_journal.cpp) a new destination journal planned or
//          the source's carried;
//  A  (ext2_resize_journal.cpp) overlapping placements: the journal's
//     replacement blocks written home;
//  B  (ext2_resize_tables.cpp) data blocks on destination inode tables move
//     to free data positions, or exchange places with source inode-table
//     blocks on destination data;
//  C  (ext2_resize_inodes.cpp) inodes, packed into the destination's inode
//     tables, the blocks assembled for the engine's mover;
//  D  (ext2_resize_data.cpp) data blocks on other destination metadata or
//     outside it move;
//  E  (ext2_resize_data.cpp) directory and mapping blocks that stay are
//     rewritten in place;
//  F  (ext2_resize_groups.cpp) the reserved inode-table blocks, then the
//     trees a member rebuilds;
//  G  (ext2_resize_groups.cpp) bitmaps, counters and the inode-table blocks
//     left empty;
//  H  (ext2_resize_groups.cpp) the journal superblock, the boot area, the
//     superblocks and descriptor tables.
// Within a batch every block is read before any is written. The inode
// numbering and the allocation the phases share are in ext2_remap.cpp.
#include "fs/ext/ext2_resizer.h"

#include "engine/engine_errors.h"
#include "engine/typed_index.h"
#include "fs/ext/ext2_remap.h"
#include "fs/ext/ext_bit_scan.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x401002A1;
constexpr uint32_t kNone = kNoBlock32;

[[noreturn]] void Fail(unsigned id, const char* text) { ThrowInternalError(id, kSiteFile, text); }

uint8_t FileTypeOfMode(uint32_t mode) {
  switch (mode & 0xF000u) {
    case 0x8000: return 1;
    case 0x4000: return 2;
    case 0x2000: return 3;
    case 0x6000: return 4;
    case 0x1000: return 5;
    case 0xC000: return 6;
    case 0xA000: return 7;
    default: return 0;
  }
}

}  // namespace

void Ext2fsProcessor::Resize(FSProcessor& source) {
  const uint32_t type = source.GetFSType();
  if (type != kFSExt2 && type != kFSExt3 && type != kFSExt4) throw ResizeImpossible(1, kSiteFile);
  std::unique_ptr<Ext2Resizer> resizer = MakeExtResizer(static_cast<Ext2fsProcessor&>(source), *this);
  resizer->Run();
}

Ext2Resizer::Ext2Resizer(Ext2fsProcessor& old_fs, Ext2fsProcessor& new_fs)
    : old_fs_(old_fs),
      source_(old_fs),
      new_fs_(new_fs),
      block_size_(old_fs.volume().geometry().block_size),
      inodes_per_block_(old_fs.volume().geometry().inodes_per_block) {}

Ext2Resizer::~Ext2Resizer() = default;

void Ext2Resizer::Run() {
  CheckLayouts();
  ReadReservedInodeBlocks();
  ReleaseBlocksThatDoNotTravel();
  PlaceInOnePositionSpace();
  PrepareDestination();
  BuildPositionClasses();
  PlanDestinationJournal();
  reserve_ = CalculateResizeReserve();
  AnnounceWork();
  WriteJournalReplacementsHome();  // A
  MoveDataOffInodeTables();        // B
  PackInodes();                    // C
  MoveDataOffMetadata();           // D
  RewriteBlocksInPlace();          // E
  WriteReservedInodeBlocks();      // F
  ProcessFragmentedInodes();
  WriteBitmapsAndCounters();       // G
  WriteSuperblocks();              // H
}

void Ext2Resizer::CheckLayouts() {
  const Ext2fsProcessor& s = old_fs_;
  if (s.volume().geometry().block_size != new_fs_.volume().geometry().block_size ||
      s.volume().geometry().inode_size != new_fs_.volume().geometry().inode_size ||
      s.allocation().block_bitmap_a().End() != s.block_count())
    throw ResizeImpossible(3, kSiteFile);
  reserved_blocks_ = s.volume().geometry().reserved_table_blocks;
}

// The reserved inode-table blocks as the journal leaves them, before any write.
void Ext2Resizer::ReadReservedInodeBlocks() {
  const uint32_t bs = block_size_, R = reserved_blocks_;
  const uint32_t align = std::max(old_fs_.sector_size(), new_fs_.sector_size());
  reserved_inode_copies_ = AlignedBuffer(size_t{std::max(R, 1u)} * bs, align);
  const uint32_t per_group = old_fs_.volume().geometry().table_blocks_per_group;
  for (uint32_t k = 0; k < R; ++k)
    source_.ReadBlocks(old_fs_.volume().GetGroupInodeTableBlock(k / per_group) + k % per_group, 1,
                       reserved_inode_copies_.Get() + size_t{k} * bs);
}

// 1-2 and 6. Blocks that do not travel leave the source's used blocks:
// bad blocks, the resize inode, a dropped journal, and the metadata (only
// data, directory and mapping blocks stay). A carried journal that was
// replayed or asks for recovery starts empty.
void Ext2Resizer::ReleaseBlocksThatDoNotTravel() {
  const bool dest_journal = new_fs_.volume().geometry().journal_inode.has_value();
  source_.ReleaseBlocksThatDoNotTravel(dest_journal);
  reset_journal_ =
      old_fs_.volume().geometry().journal_inode && dest_journal &&
      (old_fs_.journal().replayed() || (old_fs_.volume().superblock().feature_incompat() & ext::kIncompatRecover) != 0);
}

// 3. Offsets of the one position space.
void Ext2Resizer::PlaceInOnePositionSpace() {
  const Ext2fsProcessor& s = old_fs_;
  const Ext2fsProcessor& d = new_fs_;
  overlap_ = PartitionsOverlap(s, d);
  old_offset_ = 0;
  new_offset_ = 0;
  if (!overlap_) {
    new_offset_ = s.block_count();
  } else if (d.start() >= s.start()) {
    new_offset_ = static_cast<uint32_t>((d.start() - s.start()) / s.sectors_per_block());
  } else {
    old_offset_ = static_cast<uint32_t>((s.start() - d.start()) / s.sectors_per_block());
  }
  if (uint64_t{s.block_count()} + old_offset_ >= kNone || uint64_t{d.block_count()} + new_offset_ >= kNone)
    throw ResizeImpossible(4, kSiteFile);
}

// 4-5. The room planned for new mapping blocks becomes free; the
// destination's tables and superblock; reserved blocks in the source's proportion.
void Ext2Resizer::PrepareDestination() {
  Ext2fsProcessor& d = new_fs_;
  const Ext2fsProcessor& s = old_fs_;
  d.allocation().GiveBackDataBlocks(std::min(s.plan().extra_index_blocks, d.allocation().used_data_blocks()));
  const uint32_t R = reserved_blocks_;
  reserved_inode_buffer_ =
      AlignedBuffer(size_t{std::max(R, 1u)} * block_size_, std::max(s.sector_size(), d.sector_size()));
  std::memset(reserved_inode_buffer_.Get(), 0, reserved_inode_buffer_.Size());
  KeepTablesInPlace();
  d.formatter().PrepareSuperblock();
  d.allocation().MarkMetadata(d.volume(), d.block_count());
  d.allocation().block_bitmap_a().Reset(0);  // not kept while the destination is written
  d.volume().KeepSuperblockFields(s.volume().superblock_bytes());

  const uint64_t uf = uint64_t{s.allocation().used_data_blocks()} + s.free_blocks();
  const double ratio =
      uf == 0 ? 0.0 : static_cast<double>(std::min<uint64_t>(s.volume().GetReservedBlocksCount(), uf)) / uf;
  const double reserved = std::floor((uint64_t{s.allocation().used_data_blocks()} + d.free_blocks()) * ratio + 0.5);
  d.volume().SetReservedBlocksCount(static_cast<uint32_t>(std::min<double>(reserved, d.free_blocks())));
}

// In place (one disk, the same start) with the same group geometry, the
// groups both layouts have keep their bitmaps and inode tables where the
// source has them: their inodes then keep their blocks and only what
// changes is written (a grow writes little more than the new groups).
void Ext2Resizer::KeepTablesInPlace() {
  const Ext2fsProcessor& s = old_fs_;
  Ext2fsProcessor& d = new_fs_;
  if (!overlap_ || old_offset_ != new_offset_ ||
      s.volume().geometry().blocks_per_group != d.volume().geometry().blocks_per_group ||
      s.volume().geometry().table_blocks_per_group != d.volume().geometry().table_blocks_per_group ||
      s.volume().geometry().first_data_block != d.volume().geometry().first_data_block)
    return;
  std::vector<ExtGroupPlace> places(std::min(s.volume().geometry().groups, d.volume().geometry().groups));
  for (uint32_t g = 0; g < places.size(); ++g)
    places[g] = {s.volume().GetGroupBlockBitmapBlock(g), s.volume().GetGroupInodeBitmapBlock(g),
                 s.volume().GetGroupInodeTableBlock(g)};
  // NOTE: after ReleaseBlocksThatDoNotTravel the source's two bitmaps mark
  // the blocks that travel: new tables placed around them move no data.
  d.formatter().KeepGroupPlaces(std::move(places), s.volume().GetGroupsPerFlex(), &s.allocation().block_bitmap_a(),
                                &s.allocation().block_bitmap_b());
}

// 7. The position classes, the old-to-new map of the blocks that move, the
// internal inode indexes and the file types.
void Ext2Resizer::BuildPositionClasses() {
  Ext2fsProcessor& d = new_fs_;
  const uint32_t R = reserved_blocks_, ipb = inodes_per_block_;
  state_ = std::make_unique<Ext2ResizeState>(old_fs_, d, R, old_offset_, new_offset_);
  Ext2ResizeState& r = *state_;
  const uint32_t used_count = r.used_data.CountSet(0, kNone);
  if (used_count != old_fs_.allocation().used_data_blocks()) Fail(5, "Internal error: block count does not match");
  r.moved = std::make_unique<Ext2MovedBlocks>(r, old_offset_, new_offset_);
  blocks_keep_places_ = old_offset_ == new_offset_ && r.moved->to_free().empty() && r.moved->exchanged_data().empty() &&
                        r.moved->exchanged_tables().empty() && r.moved->off_metadata().empty();
  index_count_ =
      static_cast<uint32_t>(std::min<uint64_t>(uint64_t{R} + r.inodes_on_tables_count + r.inodes_on_data_count +
                                                   r.inodes_on_metadata_count,
                                               kNone / ipb) *
                            ipb);
  r.index_view = std::make_unique<Ext2InodeIndexView>(this, index_count_);
  r.inode_indexes = std::make_unique<CountedBitmap<Ext2InodeIndexView>>(r.index_view.get());
  {
    // Inodes beyond the destination's count take the free indexes below it;
    // when they fill every one, the bound is the count itself.
    const uint32_t above = r.inode_indexes->CountSet(d.volume().geometry().inodes_count, kNone);
    const uint32_t free_below =
        d.volume().geometry().inodes_count - r.inode_indexes->CountSet(0, d.volume().geometry().inodes_count);
    if (above > free_below) throw ResizeImpossible(6, kSiteFile);
    r.filled_inode_bound = std::min(r.inode_indexes->FindNthClear(0, above), d.volume().geometry().inodes_count);
  }
  if (d.plan().rewrite_file_types && (d.volume().geometry().feature_word & ext::kFeatFileType) != 0) ReadFileTypes();
}

// The type of every used source inode, read once before anything moves.
void Ext2Resizer::ReadFileTypes() {
  const Ext2fsProcessor& s = old_fs_;
  Ext2ResizeState& r = *state_;
  r.file_types.assign(s.volume().geometry().inodes_count, 0);
  const uint32_t per_group = s.volume().geometry().inodes_per_group, size = s.volume().geometry().inode_size;
  const Bitmap& used = s.allocation().inodes();
  AlignedBuffer table(size_t{s.volume().geometry().table_blocks_per_group} * block_size_, s.sector_size());
  for (uint32_t g = 0; g < s.volume().geometry().groups; ++g) {
    const uint32_t base = g * per_group;
    if (used.FindNextSet(base, base + per_group) >= base + per_group) continue;
    source_.ReadBlocks(s.volume().GetGroupInodeTableBlock(g), s.volume().geometry().table_blocks_per_group,
                       table.Get());
    for (uint32_t j = 0; j < per_group; ++j)
      if (used.Test(base + j)) r.file_types[base + j] = FileTypeOfMode(ext::Le16(table.Get() + size_t{j} * size));
  }
}

// 9-10. Directory and mapping blocks rewritten where they are, the mover's
// batch size and the announced work.
void Ext2Resizer::AnnounceWork() {
  Ext2ResizeState& r = *state_;
  Ext2fsProcessor& d = new_fs_;
  const uint32_t count = old_fs_.block_count();
  const Bitmap& b_map = old_fs_.allocation().block_bitmap_b();
  in_place_ = 0;
  for (uint32_t b = ext::NextSetBit(b_map, 0, count); b != kBitNotFound && b < count;
       b = b + 1 < count ? ext::NextSetBit(b_map, b + 1, count) : kBitNotFound)
    if (Rewritten(b) && r.dest_data_at.Test(b + old_offset_)) ++in_place_;

  batch_bytes_ = std::max<size_t>({size_t{reserved_blocks_} * 8196, 41232, 0x400000});
  journal_home_ = overlap_ ? old_fs_.journal().overlay().GetSortedCount() : 0;
  const uint32_t U = r.used_on_tables_count, M = r.moved_to_free_count, UM = r.used_on_metadata_count;
  const uint64_t blocks_written = uint64_t{reserve_} + d.volume().CountMetadataBlocks() + 2ull * U - M + UM +
                                  in_place_ + r.allocated + (reset_journal_ ? 1 : 0);
  d.StartProgress(uint64_t{d.sectors_per_block()} * blocks_written + uint64_t{old_fs_.sectors_per_block()} * journal_home_);
}

}  // namespace resizer
