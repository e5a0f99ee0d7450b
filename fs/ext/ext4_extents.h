// The Ext4 scheme of the inode walker: extent trees and huge files, the extent-tree builder, leaf entry encoding and the index-block counts.
#pragma once

#include "fs/ext/ext_inode_walker.h"

#include <cstdint>

namespace resizer {

namespace ext {

// Index blocks (extent nodes below the root) of a tree over n extents with
// nodes of `block_size`, exactly the nodes ExtentTreeBuilder writes: 0 while
// n fits the inode's root (4 extents); the tree depth into `depth` when given.
uint32_t IndexBlocksFor(uint32_t n, uint32_t block_size, uint32_t* depth = nullptr);
// A leaf entry (12 bytes) and its decoded range; a physical start with a
// non-zero high half reads as 0xFFFFFFFF. EncodeExtent: "Internal error:
// invalid extent length" for a length above 32768 (32767 uninitialised).
BlockRange DecodeExtent(const uint8_t* entry);
void EncodeExtent(const BlockRange& extent, uint8_t* entry);
// The list with every range longer than an extent can be (32768 blocks,
// 32767 uninitialised) cut into extents of the largest length; `out` is
// reset first. "Internal error: invalid block" for a range passing 2^32.
void SplitIntoExtents(const BlockRangeList& list, BlockRangeList& out);

// ---------------------------------------------------------------------------
// ExtentTreeBuilder: lays out an extent tree over a block-range list.
// The list's ranges become extents in list order (a range longer than one
// extent can be is cut into several); with at most 4 extents the tree lives
// in the inode's root, else IndexBlocksFor nodes below it are needed. Build
// writes the root into the inode's block area and the nodes, level by level
// from the root's children down to the leaves, into the given blocks in that
// order: node k of a level covers the k-th run of E^(depth - level + 1)
// extents (E = (block size - 12) / 12), each of its index entries E^(depth -
// level) of them. Unused entry slots are zeroed; generations are 0.
// ---------------------------------------------------------------------------
class ExtentTreeBuilder : public MapBuilderVisitor {
 public:
  // "Internal error: only extents inodes are supported here" for an inode
  // without the extents flag.
  ExtentTreeBuilder(ExtBlockAccess& volume, uint8_t* inode, const BlockRangeList& list, bool dry_run);
  uint32_t GetIndirectBlocksNeeded() const override { return needed_; }
  // "Internal error: invalid amount of indirects given" unless `count` is
  // GetIndirectBlocksNeeded.
  void Build(const uint32_t* blocks, uint32_t count) override;
  uint32_t extent_count() const { return extents_.RangeCount(); }
  uint32_t depth() const { return depth_; }

 private:
  BlockRangeList extents_;  // the list cut into extent-sized ranges
  uint32_t depth_ = 0;
  uint32_t needed_ = 0;
};

}  // namespace ext

// ---------------------------------------------------------------------------
// Ext4InodeWalker: the walker of an Ext4 volume. Inodes with the extents flag
// map through extent trees (CorruptInode on a volume without the extents
// feature), the rest through block maps; i_blocks with its high half and the
// huge-file rule; the access time's extra bits zeroed in the visitor's copy
// too; the large-block-count marker. Counts and builders take the extent
// tree with the extents feature, else the block map.
// ---------------------------------------------------------------------------
class Ext4InodeWalker final : public ExtInodeWalker {
 public:
  using ExtInodeWalker::ExtInodeWalker;

  uint32_t MaxLinkCount() const override { return 65000; }

  bool MapsWithExtents(const ext::InodeView& inode) const override {
    return (inode.flags() & ext::kInodeFlagExtents) != 0;
  }
  // The walk of ext2 plus: the extra access-time field zeroed in the
  // visitor's copy too (with the extra-inode-size feature; an extra size
  // beyond the inode is CorruptInode), the large-block-count marker set by
  // a block count of 2^32 sectors or more (huge files), and CorruptInode for
  // an extent-mapped inode on a volume without the extents feature.
  void WalkInodeBlocks(ext::InodeBlockVisitor& visitor, const uint8_t* inode) override;
  // i_blocks with its high 16 bits: in blocks for a huge file, else in
  // 512-byte units (a whole number of blocks). CorruptInode for a huge flag or
  // high bits without the huge-file feature, and for a count that needs more
  // than 32 bits or is not below the block count.
  uint32_t GetInodeBlockCount(const uint8_t* inode) const override;
  // With the extents feature: n (or the list's mapped blocks) plus the
  // index blocks of a tree over n (the list's range count) extents.
  uint32_t CountBlocksWithIndirects(uint32_t n) const override;
  uint32_t CountFileBlocks(const BlockRangeList& list) const override;
  // An inode with the extents flag gets an extent tree, any other the block map.
  void BuildIndirectBlocks(uint8_t* inode, const BlockRangeList& list, const uint32_t* blocks, uint32_t count,
                           bool dry_run) override;
  // For an extent-mapped inode: max(IndexBlocksFor(data blocks), present) -
  // present, the index blocks its tree could need beyond the present ones
  // when every data block became an extent of its own (no tree over those
  // blocks needs more, so a rebuild never takes more than the sum).
  uint32_t ExtraIndexBlocks(uint32_t present, uint32_t data_blocks, const uint8_t* inode) const override;

  // Whether a walked inode's block count reached 2^32 sectors (huge files),
  // or the partition record said so.
  bool large_block_count_seen() const { return large_block_count_; }
  void set_large_block_count_seen(bool seen) { large_block_count_ = seen; }

 private:
  bool large_block_count_ = false;
};

}  // namespace resizer
