// The Ext4 processor's extent-tree builder and the location visitor that records an inode's data ranges and extent nodes.
#pragma once

#include "fs/ext/ext2_inode_walk.h"
#include "fs/ext/ext4_processor.h"

#include <vector>

namespace resizer {

// ---------------------------------------------------------------------------
// ExtentsIndirectsBuilder: lays out an extent tree over a block-range list.
// The list's ranges become extents in list order (a range longer than one
// extent can be is cut into several); with at most 4 extents the tree lives
// in the inode's root, else IndexBlocksFor nodes below it are needed. Build
// writes the root into the inode's block area and the nodes, level by level
// from the root's children down to the leaves, into the given blocks in that
// order: node k of a level covers the k-th run of E^(depth - level + 1)
// extents (E = (block size - 12) / 12), each of its index entries E^(depth -
// level) of them. Unused entry slots are zeroed; generations are 0.
// ---------------------------------------------------------------------------
class Ext4fsProcessor::ExtentsIndirectsBuilder : public Ext2fsProcessor::IndirectsBuilder {
 public:
  // "Internal error: only extents inodes are supported here" for an inode
  // without the extents flag.
  ExtentsIndirectsBuilder(Ext4fsProcessor& processor, uint8_t* inode, const BlockRangeList& list, bool dry_run);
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

// ---------------------------------------------------------------------------
// InodeLocationProcessorEx: the location visitor that also records every
// mapping block, in walk order, with whether it is an extent leaf node.
// ---------------------------------------------------------------------------
class Ext4fsProcessor::InodeLocationProcessorEx : public Ext2fsProcessor::InodeLocationProcessor {
 public:
  InodeLocationProcessorEx(Ext4fsProcessor& processor, BlockRangeList& list, const uint8_t* inode,
                           std::vector<MappingBlockLocation>& mapping, bool check = true);
  void ProcessBlock(uint32_t block, bool mapping) override;

 private:
  std::vector<MappingBlockLocation>& mapping_;
  bool extents_;
};

}  // namespace resizer
