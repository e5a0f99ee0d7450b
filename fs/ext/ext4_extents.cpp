// The Ext4 scheme of the inode walker: the walk and block counts of extent-mapped and huge files, index-block counts, leaf entry encoding and the tree builder.
#include "fs/ext/ext4_extents.h"

#include "fs/ext/ext_volume.h"

#include "engine/engine_errors.h"

#include <algorithm>
#include <cstring>

namespace resizer {

namespace {

// Converts between block-range lists and Ext4 extent trees, and applies Ext4's inode rules during
// a walk. Ranges are first cut to extent size; the number of resulting extents fixes the tree's
// depth and its index blocks. The builder then fills exactly that many blocks, so the counting and
// the layout must use the same node capacity and the same rounding. Volumes without the extents
// feature, and inodes without the extents flag, fall back to the block-map code of ExtInodeWalker.
constexpr unsigned kSiteFile = 0x40100182;
constexpr uint32_t kRootCapacity = (ext::kBlockAreaSize - ext::kExtentHeaderSize) / ext::kExtentEntrySize;  // 4
constexpr uint32_t kUninitMaxLength = ext::kExtentInitMaxLength - 1;                                       // 32767

// Entries per node: 340 for 4096-byte blocks, 84 for 1024. At least 2 are required, because with 1
// the capacity loop in IndexBlocksFor would never grow.
uint32_t NodeCapacity(uint32_t block_size) {
  const uint32_t e = block_size > ext::kExtentHeaderSize ? (block_size - ext::kExtentHeaderSize) / ext::kExtentEntrySize : 0;
  if (e < 2) ThrowInternalError(1, kSiteFile, "Internal error: invalid block size");
  return e;
}

uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

}  // namespace

using namespace ext;

// ---- counts and leaf entries ----

// NOTE: every level below the root is counted as the builder fills it: node
// k of level L covers E^(depth - L + 1) extents, so level L has
// ceil(n / E^(depth - L + 1)) nodes. (Counting the levels above the leaves
// as full would ask for blocks the builder never uses.)
uint32_t ext::IndexBlocksFor(uint32_t n, uint32_t block_size, uint32_t* depth) {
  // 64-bit arithmetic keeps the capacity product from wrapping for large n.
  const uint64_t e = NodeCapacity(block_size);
  uint64_t capacity = kRootCapacity;
  uint32_t d = 0;
  while (capacity < n) {
    ++d;
    capacity *= e;
  }
  uint64_t total = 0, span = 1;
  // This loop runs from the leaves upwards. For 2000 extents and 4096-byte blocks, capacity goes
  // 4, 1360, 462400, so d is 2; the leaves take ceil(2000 / 340) = 6 nodes and the level above
  // takes 1, 7 in total. The root is not counted, as it lives in the inode.
  for (uint32_t level = 0; level < d; ++level) {
    span *= e;
    total += CeilDiv(n, span);
  }
  if (depth != nullptr) *depth = d;
  return static_cast<uint32_t>(total);
}

BlockRange ext::DecodeExtent(const uint8_t* entry) {
  const ExtentLeafView leaf(entry);
  BlockRange r;
  r.logical = leaf.block();
  r.physical = NarrowBlockNumber(leaf.start());
  r.count = leaf.length();
  r.uninitialized = leaf.unwritten();
  return r;
}

void ext::EncodeExtent(const BlockRange& extent, uint8_t* entry) {
  // An uninitialised extent is stored as its length plus 32768, so 100 blocks become 32868. A raw
  // 32768 already means a full initialised extent, which is why the uninitialised limit is one
  // lower.
  const uint32_t limit = extent.uninitialized ? kUninitMaxLength : kExtentInitMaxLength;
  if (extent.count == 0 || extent.count > limit) ThrowInternalError(2, kSiteFile, "Internal error: invalid extent length");
  MutableExtentLeafView leaf(entry);
  leaf.set_block(extent.logical);
  leaf.set_raw_length(static_cast<uint16_t>(extent.uninitialized ? extent.count + kExtentInitMaxLength : extent.count));
  leaf.set_start(extent.physical, 0);
}

void ext::SplitIntoExtents(const BlockRangeList& list, BlockRangeList& out) {
  out.Reset();
  for (const BlockRange& r : list.ranges()) {
    if (uint64_t{r.physical} + r.count > ext::kMax32) ThrowInternalError(8, kSiteFile, "Internal error: invalid block");
    const uint32_t limit = r.uninitialized ? kUninitMaxLength : kExtentInitMaxLength;
    // An initialised range of 70000 blocks gives pieces of 32768, 32768 and 4464. Logical and
    // physical starts advance together, and a range of count 0 adds nothing.
    for (uint32_t done = 0; done < r.count;) {
      BlockRange piece = r;
      piece.logical = r.logical + done;
      piece.physical = r.physical + done;
      piece.count = std::min(limit, r.count - done);
      out.InsertRange(piece);
      done += piece.count;
    }
  }
}

// ---- the walker's Ext4 scheme ----

uint32_t Ext4InodeWalker::GetInodeBlockCount(const uint8_t* inode) const {
  const bool huge_flag = (InodeView(inode).flags() & kInodeFlagHugeFile) != 0;
  const ext::ExtGeometry& m = volume_.volume().geometry();
  const uint32_t high = Le16(inode + 0x74);
  // Without the huge-file feature, the high half and the flag have no valid meaning, so either one
  // marks the inode as corrupt.
  if ((m.feature_word & kFeatHugeFile) == 0 && (huge_flag || high != 0)) throw CorruptInode(9, kSiteFile);
  uint64_t value = JoinHalves(high, Le32(inode + 0x1C));
  if (!huge_flag) {
    // Here the count is in 512-byte units. With a block_shift of 3, 80 units are 10 blocks, while
    // 81 is not a whole number and is refused.
    if ((value & ((uint64_t{1} << m.block_shift) - 1)) != 0) throw CorruptInode(10, kSiteFile);
    value >>= m.block_shift;
  }
  if (value > ext::kMax32 || value >= volume_.block_count()) throw CorruptInode(11, kSiteFile);
  return static_cast<uint32_t>(value);
}

// May throw CorruptInode after the visitor has already received BeginInode, so a visitor must cope
// with an inode whose walk does not finish.
void Ext4InodeWalker::WalkInodeBlocks(InodeBlockVisitor& visitor, const uint8_t* inode) {
  const ext::ExtGeometry& m = volume_.volume().geometry();
  const uint32_t size = m.inode_size, features = m.feature_word;
  uint32_t used = 0;
  if (size > kOldRevisionInodeSize && (volume_.volume().superblock().feature_ro_compat() & kRoCompatExtraIsize) != 0) {
    // The end of the inode's used bytes: the 128-byte base plus the stored extra size. It stays 0
    // without the feature, which leaves the extra time field alone.
    used = kOldRevisionInodeSize + Le16(inode + 0x80);
    if (used > size) throw CorruptInode(12, kSiteFile);
  }
  if (visitor.TakesInodeBytes()) {
    // Times are cleared in a copy, since the caller's inode must stay unchanged; a mere read of a
    // file then makes no difference to the bytes the visitor sees.
    InodeCopy copy(inode, size);
    std::memset(copy.data() + 0x08, 0, 4);                    // access time
    if (used > 0x8F) std::memset(copy.data() + 0x8C, 0, 4);  // access time, extra bits
    visitor.BeginInode(copy.data(), size);
  }
  // The limit is 2^32 sectors expressed in blocks: 2^29 for a block_shift of 3. The marker is only
  // ever set here, so it holds for the whole series of walks.
  if ((features & kFeatHugeFile) != 0 && GetInodeBlockCount(inode) >= (uint64_t{1} << (32 - m.block_shift)))
    large_block_count_ = true;
  if ((InodeView(inode).flags() & kInodeFlagExtents) != 0 && (features & kFeatExtents) == 0)
    throw CorruptInode(13, kSiteFile);
  WalkInodeMap(visitor, inode);
}

// Assumes the worst case, each block an extent of its own: 1000 blocks of 4096 bytes give 1000 +
// 3.
uint32_t Ext4InodeWalker::CountBlocksWithIndirects(uint32_t n) const {
  if ((volume_.volume().geometry().feature_word & kFeatExtents) == 0)
    return ExtInodeWalker::CountBlocksWithIndirects(n);
  const uint64_t total = uint64_t{n} + IndexBlocksFor(n, volume_.volume().geometry().block_size);
  if (total > ext::kMax32) ThrowInternalError(3, kSiteFile, "Internal error: too many indirect blocks");
  return static_cast<uint32_t>(total);
}

uint32_t Ext4InodeWalker::CountFileBlocks(const BlockRangeList& list) const {
  if ((volume_.volume().geometry().feature_word & kFeatExtents) == 0) return ExtInodeWalker::CountFileBlocks(list);
  BlockRangeList extents;
  // Index blocks depend on extents after cutting, not on list ranges, so one contiguous run of
  // 1000 blocks needs none.
  SplitIntoExtents(list, extents);
  const uint64_t total =
      uint64_t{list.MappedCount()} + IndexBlocksFor(extents.RangeCount(), volume_.volume().geometry().block_size);
  if (total > ext::kMax32) ThrowInternalError(4, kSiteFile, "Internal error: too many indirect blocks");
  return static_cast<uint32_t>(total);
}

void Ext4InodeWalker::BuildIndirectBlocks(uint8_t* inode, const BlockRangeList& list, const uint32_t* blocks,
                                          uint32_t count, bool dry_run) {
  // The inode's own flag decides here, whereas the counts above go by the volume's feature.
  if ((InodeView(inode).flags() & kInodeFlagExtents) == 0) {
    ExtInodeWalker::BuildIndirectBlocks(inode, list, blocks, count, dry_run);
    return;
  }
  ExtentTreeBuilder builder(volume_, inode, list, dry_run);
  builder.Build(blocks, count);
}

uint32_t Ext4InodeWalker::ExtraIndexBlocks(uint32_t present, uint32_t data_blocks, const uint8_t* inode) const {
  // As many blocks as the root holds extents need no index block.
  if (data_blocks <= kRootCapacity || !MapsWithExtents(ext::InodeView(inode))) return 0;
  // For 2000 data blocks of 4096 bytes the worst case is 7, so 3 present blocks give 4 extra, and
  // 9 present give 0 rather than a wrapped difference.
  const uint32_t need = IndexBlocksFor(data_blocks, volume_.volume().geometry().block_size);
  return need > present ? need - present : 0;
}

// ---- ExtentTreeBuilder ----

ext::ExtentTreeBuilder::ExtentTreeBuilder(ExtBlockAccess& volume, uint8_t* inode, const BlockRangeList& list,
                                          bool dry_run)
    : MapBuilderVisitor(volume, inode, list, dry_run) {
  if ((InodeView(inode).flags() & kInodeFlagExtents) == 0)
    ThrowInternalError(5, kSiteFile, "Internal error: only extents inodes are supported here");
  SplitIntoExtents(list, extents_);
  // Must follow the split, as it counts the cut extents; it also sets depth_, which Build relies
  // on.
  needed_ = IndexBlocksFor(extents_.RangeCount(), block_size_, &depth_);
}

void ext::ExtentTreeBuilder::Build(const uint32_t* blocks, uint32_t count) {
  // The exact match keeps the lookups in `blocks` within bounds.
  if (count != needed_) ThrowInternalError(6, kSiteFile, "Internal error: invalid amount of indirects given");
  const uint32_t n = extents_.RangeCount(), e = NodeCapacity(block_size_);
  const std::vector<BlockRange>& x = extents_.ranges();
  // span[L]: extents under one entry of a level-L node (the leaves' entries: 1).
  std::vector<uint64_t> span(depth_ + 1, 1);
  // With 2000 extents, depth 2 and e = 340, span becomes 115600, 340, 1.
  for (uint32_t level = depth_; level-- > 0;) span[level] = span[level + 1] * e;

  // Entries of a node covering extents [first, n) at most `capacity` entries of `per_entry` each.
  auto entries_of = [&](uint64_t first, uint32_t capacity, uint64_t per_entry) {
    // Only the last node of a level can be partly filled: the sixth leaf of 2000 extents starts at
    // 1700 and holds 300. An empty list gives a root with 0 entries.
    return static_cast<uint16_t>(std::min<uint64_t>(capacity, CeilDiv(n - first, per_entry)));
  };
  // Fills one node of `level` (its entries from extent `first`; index
  // entries point at level + 1's nodes from `child_first` in `blocks`).
  auto fill = [&](uint8_t* node, uint32_t level, uint32_t capacity, uint64_t first, uint64_t child_index,
                  uint64_t child_offset) {
    MutableExtentHeaderView header(node);
    const uint16_t entries = entries_of(first, capacity, span[level]);
    header.Init(entries, static_cast<uint16_t>(capacity), static_cast<uint16_t>(depth_ - level));
    for (uint32_t i = 0; i < entries; ++i) {
      const uint64_t j = first + i * span[level];
      if (level == depth_) {
        EncodeExtent(x[j], header.entry(i));
        continue;
      }
      MutableExtentIndexView index(header.entry(i));
      // An index entry carries the first logical block of its subtree, which a lookup compares
      // against to choose the child.
      index.set_block(x[j].logical);
      index.set_leaf(blocks[child_offset + child_index + i], 0);
    }
  };

  // The block area starts at byte 40 of the inode. It is cleared whole so that nothing of the
  // former map remains behind the new entries.
  uint8_t* root = inode_ + 40;
  std::memset(root, 0, kBlockAreaSize);
  fill(root, 0, kRootCapacity, 0, 0, 0);
  uint64_t offset = 0;  // index in `blocks` of the first node of this level
  for (uint32_t level = 1; level <= depth_; ++level) {
    const uint64_t nodes = CeilDiv(n, span[level - 1]);
    for (uint64_t k = 0; k < nodes; ++k) {
      uint8_t* node = NodeBuffer();
      std::memset(node, 0, block_size_);
      // Children of this level follow directly after its own nodes in `blocks`. In the 2000-extent
      // case, level 1 is blocks[0] and points at blocks[1] to blocks[6]. For leaves the child
      // arguments go unused.
      fill(node, level, e, k * span[level - 1], k * e, offset + nodes);
      WriteMappingBlock(blocks[offset + k], depth_ - level);
    }
    offset += nodes;
  }
  // Cross-checks the layout against IndexBlocksFor: 1 + 6 nodes must equal the 7 blocks given.
  if (offset != count) ThrowInternalError(7, kSiteFile, "Internal error: some allocated blocks are left unused");
}

}  // namespace resizer
