// The ReiserFS resize phases: numbering the destination, moving the blocks that change sectors with their nodes rewritten, rewriting the nodes that stay, and writing the destination's metadata.
#include "fs/reiserfs/reiserfs_resize.h"

#include "engine/block_mover.h"
#include "engine/buffers.h"
#include "engine/engine_errors.h"
#include "engine/refusal_reason.h"
#include "engine/volume_label.h"
#include "foundation/common/byte_order.h"
#include "fs/reiserfs/reiserfs_node.h"
#include "fs/reiserfs/reiserfs_structures.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace resizer {
namespace reiserfs {

namespace {

// Plans a whole resize in memory, then carries it out on disk. PlanNumbering sorts the used source
// blocks into three results: numbering_ for numbers that change, copies_ for sectors that change,
// and kept_nodes_ for nodes to patch where they lie. CopyMovedBlocks and RewriteKeptNodes consume
// the last two, and both patch nodes through RewriteNode and the same numbering_, so pointers
// agree however a node travels. WriteMetadata then turns destination_used_ into bitmaps. Run fixes
// this order, since the later steps rely on the finished plan and on source bytes read before the
// first write.
constexpr unsigned kSiteFile = 0x90200008;

// Rewrites every block number a node holds through the resize's numbering.
class RenumberingVisitor final : public NodeVisitor {
 public:
  explicit RenumberingVisitor(const TranslationTable& numbering) : numbering_(numbering) {}
  uint32_t Child(uint32_t, uint32_t, uint32_t child) override { return New(child); }
  uint32_t Data(uint32_t, uint32_t block) override { return New(block); }
  void Stat(uint32_t, const StatData&) override {}

 private:
  uint32_t New(uint32_t old) const {
    // Only changed numbers have an entry, so a miss means the number stays. Block 0 lies in the
    // metadata zone, is never entered, and comes back as 0.
    const std::optional<BlockIndex> moved = numbering_.Lookup(BlockIndex(old));
    return moved ? static_cast<uint32_t>(moved->value()) : old;
  }
  const TranslationTable& numbering_;
};

}  // namespace

Resizer::Resizer(FSProcessor& source_io, const SourceLayout& source, FSProcessor& destination_io,
                 DestinationLayout& destination)
    : source_io_(source_io), s_(source), destination_io_(destination_io), d_(destination) {
  same_disk_ = source_io.disk() == destination_io.disk();
  overlap_ = PartitionsOverlap(source_io, destination_io);
  // Compares the first sector only; the two sizes may differ.
  same_place_ = same_disk_ && source_io.start() == destination_io.start();
}

uint32_t Resizer::NewNumber(uint32_t old_block) const {
  const std::optional<BlockIndex> moved = numbering_.Lookup(BlockIndex(old_block));
  return moved ? static_cast<uint32_t>(moved->value()) : old_block;
}

bool Resizer::IsNode(uint32_t old_block) const {
  // node_bits has one bit per used block, not per block, so the index is the count of used blocks
  // before this one. With used blocks 5, 9 and 12, block 12 has index 2. The block must be in use;
  // a free one would read the bit of the next used block.
  return s_.tree.node_bits.Test(s_.tree.ranks->CountSet(0, old_block));
}

// Whether the sectors of destination block `block` hold a used source block
// (only when the two volumes overlap on one disk).
bool Resizer::OverlapsUsedSource(uint32_t block) const {
  if (!overlap_) return false;
  const uint32_t spb = d_.geometry.sectors_per_block;
  const uint64_t first = destination_io_.start() + uint64_t{block} * spb, end = first + spb;
  const uint64_t source_start = source_io_.start();
  // Also keeps the unsigned subtraction for `to` from wrapping below zero.
  if (end <= source_start) return false;
  const uint64_t from = first > source_start ? (first - source_start) / spb : 0;
  // A destination block can straddle two source blocks when the starts do not line up. With 8
  // sectors per block, destination start 1000 and source start 1004, block 10 covers sectors 1080
  // to 1087, so source blocks 9 and 10 are both tested.
  const uint64_t to = (end - 1 - source_start) / spb;
  for (uint64_t b = from; b <= to && b < s_.geometry.block_count; ++b)
    if (s_.used.Test(static_cast<uint32_t>(b))) return true;
  return false;
}

void Resizer::PlanNumbering() {
  const SuperblockGeometry& sg = s_.geometry;
  SuperblockGeometry& dg = d_.geometry;
  const uint32_t spb = dg.sectors_per_block, b = dg.blocks_per_bitmap;
  const auto is_metadata = [&](uint64_t block) { return block < dg.metadata_end || block % b == 0; };
  destination_used_.Reset(dg.block_count);
  destination_used_.MarkRange(0, dg.metadata_end, true);
  for (uint64_t k = 1; k * b < dg.block_count; ++k) destination_used_.Set(static_cast<uint32_t>(k * b));

  // The place each block keeps, in destination numbers: the same sectors on
  // one disk when they line up with the destination's blocks, else the same number.
  const int64_t shift_sectors = static_cast<int64_t>(source_io_.start()) - static_cast<int64_t>(destination_io_.start());
  const bool aligned = !same_disk_ || shift_sectors % static_cast<int64_t>(spb) == 0;
  const auto kept_place = [&](uint32_t old) -> std::optional<uint64_t> {
    if (!aligned) return std::nullopt;
    // With the source at sector 2048, the destination at 1024 and 8 sectors per block, the shift
    // is 128 blocks and old block 300 becomes 428. A destination that starts later gives a
    // negative shift, and blocks before its start have no kept place.
    const int64_t place = same_disk_ && overlap_ ? int64_t{old} + shift_sectors / static_cast<int64_t>(spb) : int64_t{old};
    if (place < 0 || place >= int64_t{dg.block_count} || is_metadata(static_cast<uint64_t>(place))) return std::nullopt;
    return static_cast<uint64_t>(place);
  };
  std::vector<uint32_t> homeless;
  for (uint32_t old = s_.used.FindNextSet(0, sg.block_count); old != kBitNotFound;
       old = s_.used.FindNextSet(old + 1, sg.block_count)) {
    const std::optional<uint64_t> place = kept_place(old);
    if (!place) {
      homeless.push_back(old);
      continue;
    }
    destination_used_.Set(static_cast<uint32_t>(*place));
    // Number and sectors change independently. A resize with the same start changes neither, a
    // moved start over the same sectors changes only the number, and a copy to another disk at the
    // same number changes only the sectors.
    if (*place != old) numbering_.Add(BlockIndex(old), BlockIndex(*place), 1);
    const bool same_sectors =
        same_disk_ && destination_io_.start() + *place * spb == source_io_.start() + uint64_t{old} * spb;
    if (!same_sectors)
      copies_.Add(BlockIndex(old), BlockIndex(*place), 1);
    else if (IsNode(old))
      kept_nodes_.push_back(old);
  }
  // The others, in order, into the lowest free blocks that no used source block lies on.
  uint32_t next = dg.metadata_end;
  // Runs after every kept place is claimed, so a homeless block cannot take one. `next` only moves
  // forward, which keeps the search to a single pass.
  for (uint32_t old : homeless) {
    while (next < dg.block_count && (destination_used_.Test(next) || OverlapsUsedSource(next))) ++next;
    if (next >= dg.block_count)
      RefuseLayout(true, 1, kSiteFile,
                   "the destination has too few free blocks that lie on no used block of the source for the " +
                       std::to_string(homeless.size()) + " blocks that must move");
    destination_used_.Set(next);
    numbering_.Add(BlockIndex(old), BlockIndex(next), 1);
    copies_.Add(BlockIndex(old), BlockIndex(next), 1);
    ++next;
  }
  const uint32_t free_now = dg.block_count - destination_used_.CountSet(0, dg.block_count);
  // Checks the bits against the arithmetic of PlanResize. For example, 100000 blocks with 32768
  // per bitmap and a metadata_end of 8211 mark 8211 + 3 blocks before any used block, leaving
  // 91786; the plan reaches the same figure as 99996 - 8210.
  if (free_now != dg.free_blocks)
    ThrowInternalError(2, kSiteFile, "Internal error: ReiserFS resize plan disagrees with the free-block count");
  dg.root_block = NewNumber(sg.root_block);
  // The index counts from zero, hence the minus one. The metadata zone is always marked, so a last
  // used block exists.
  const uint32_t last = destination_used_.FindNthSet(0, destination_used_.CountSet(0, dg.block_count) - 1,
                                                     dg.block_count);
  d_.used_area_end = last + 1;
  d_.minimal_sectors = uint64_t{last + 1} * spb;
}

void Resizer::RewriteNode(uint8_t* node, uint32_t old_block) {
  RenumberingVisitor visitor(numbering_);
  try {
    ParseNode(node, s_.geometry.block_size, old_block, visitor);
  } catch (const CorruptNode&) {
    // The tree walk has already been through these nodes, so a parse failure here is reported as
    // an internal error, not as a damaged volume.
    ThrowInternalError(3, kSiteFile, "Internal error: node became corrupted");
  }
}

void Resizer::CopyMovedBlocks() {
  BlockMover mover(source_io_, destination_io_, s_.geometry.block_size);
  // The filter patches the mover's buffer, not the source. It works from old numbers because both
  // the node bits and the numbering are keyed by them.
  mover.SetFilter([this](BlockIndex old_first, BlockIndex, uint32_t count, uint8_t* data) {
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t old = static_cast<uint32_t>(old_first.value()) + i;
      if (IsNode(old)) RewriteNode(data + uint64_t{i} * s_.geometry.block_size, old);
    }
  });
  mover.Move(copies_);
}

void Resizer::RewriteKeptNodes() {
  const uint32_t spb = d_.geometry.sectors_per_block;
  AlignedBuffer block(s_.geometry.block_size, std::max<uint32_t>(destination_io_.sector_size(), 512));
  for (uint32_t old : kept_nodes_) {
    const uint64_t at = uint64_t{NewNumber(old)} * spb;
    // A kept node has the same sectors in both volumes, so the destination can read it under its
    // new number. In the example above, block 428 at start 1024 and block 300 at start 2048 are
    // both sector 4448. Each node must be patched once only: a second pass would translate new
    // numbers as if they were old.
    destination_io_.ReadSectors(at, spb, block.Get());
    RewriteNode(block.Get(), old);
    destination_io_.WriteSectors(at, spb, block.Get());
    destination_io_.UpdateProgress();
  }
}

void Resizer::WriteMetadata() {
  const SuperblockGeometry& dg = d_.geometry;
  const uint32_t bs = dg.block_size, spb = dg.sectors_per_block, b = dg.blocks_per_bitmap;
  // boot_ doubles as the scratch block for the bitmaps and journal header, so its contents must be
  // written out first.
  uint8_t* p = boot_.Get();
  // The boot area keeps the source's bytes (nothing to do in place).
  if (!same_place_) {
    destination_io_.WriteSectors(0, static_cast<uint32_t>(uint64_t{dg.superblock_block} * spb), p);
    destination_io_.UpdateProgress();
  }
  // Starts from the source's whole block, so fields not set here, and the object-id map behind the
  // record, carry over.
  MutableSuperblockView sb(superblock_.Get());
  sb.set_block_count(dg.block_count);
  sb.set_free_blocks(dg.free_blocks);
  sb.set_root_block(dg.root_block);
  sb.set_bitmap_count(static_cast<uint16_t>(dg.bitmap_count));
  // The old record ends at byte 76 and the object-id map follows, so writing an id at 84 or a
  // label at 100 would overwrite map entries.
  if (!dg.old_layout) {
    sb.set_volume_id(d_.volume_id);
    LabelToUtf8(sb.label_field(), d_.label, kLabelBytes);
  }
  // Bitmaps: the destination's used blocks, the blocks past its end marked used.
  for (uint32_t k = 0; k < dg.bitmap_count; ++k) {
    std::memset(p, 0, bs);
    const uint64_t first = uint64_t{k} * b;
    for (uint32_t i = 0; i < b; ++i) {
      const uint64_t block = first + i;
      // The range test comes first so that Test is not asked about a block past the end. Bits run
      // from the lowest up: i = 10 sets bit 2 of byte 1.
      if (block >= dg.block_count || destination_used_.Test(static_cast<uint32_t>(block)))
        p[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    }
    destination_io_.WriteSectors(uint64_t{dg.BitmapBlock(k)} * spb, spb, p);
    destination_io_.UpdateProgress();
  }
  // An empty journal, and its header with the superblock's journal parameters.
  destination_io_.ZeroSectors(uint64_t{dg.journal_first_block} * spb, uint64_t{dg.journal_size} * spb);
  std::memset(p, 0, bs);
  MutableJournalHeaderView header(p);
  header.set_last_flush_trans_id(0);
  header.set_first_unflushed_offset(0);
  header.set_mount_id(0);
  header.set_params_from(superblock_.Get());
  destination_io_.WriteSectors(uint64_t{dg.metadata_end - 1} * spb, spb, p);
  destination_io_.WriteSectors(uint64_t{dg.superblock_block} * spb, spb, superblock_.Get());
  destination_io_.UpdateProgress();
}

void Resizer::Run() {
  // The journal is written empty at the end, so blocks whose newest copy exists only in the log
  // would be lost.
  if (s_.journaled_blocks != 0)
    throw AppendReason(UnfinishedTransactions(4, kSiteFile), 5, kSiteFile, kUnfinishedTransactionsCode,
                       std::to_string(s_.journaled_blocks) +
                           " blocks of committed transactions are not yet written home; run orvik replay on the source first");
  PlanNumbering();
  const SuperblockGeometry& dg = d_.geometry;
  const uint32_t spb = dg.sectors_per_block;
  BlockMover sizing(source_io_, destination_io_, s_.geometry.block_size);
  // Must match what the later steps write, block for block; the final 2 * spb are the journal
  // header and the superblock. In place with 8 sectors per block, no copies, 3 kept nodes, 4
  // bitmaps and 8192 journal blocks, it is 24 + 32 + 65536 + 16 = 65608.
  announced_ = sizing.SectorsToWrite(copies_) + uint64_t{kept_nodes_.size()} * spb +
               (same_place_ ? 0 : uint64_t{dg.superblock_block} * spb) + uint64_t{dg.bitmap_count} * spb +
               uint64_t{dg.journal_size} * spb + 2 * uint64_t{spb};
  // The source's boot area and superblock, read before anything is written
  // (a moved block may land on their sectors).
  const uint32_t align = std::max<uint32_t>(std::max(destination_io_.sector_size(), source_io_.sector_size()), 512);
  boot_ = AlignedBuffer(kSuperblockOffset, align);
  superblock_ = AlignedBuffer(s_.geometry.block_size, align);
  const uint32_t sspb = s_.geometry.sectors_per_block;
  source_io_.ReadSectors(0, static_cast<uint32_t>(uint64_t{s_.geometry.superblock_block} * sspb), boot_.Get());
  source_io_.ReadSectors(uint64_t{s_.geometry.superblock_block} * sspb, sspb, superblock_.Get());
  destination_io_.StartProgress(announced_);
  CopyMovedBlocks();
  // From here on the source may be changing under the destination.
  if (overlap_) {
    // RewriteKeptNodes overwrites nodes the source itself uses, so stopping before the superblock
    // is written could leave pointers and metadata in different numberings.
    source_io_.DisableCancel();
    destination_io_.DisableCancel();
  }
  RewriteKeptNodes();
  WriteMetadata();
  destination_io_.CheckCopiedSectorCount();
}

}  // namespace reiserfs
}  // namespace resizer
