// The Ext4 resizer: extent nodes remapped in place, the trees that no longer fit rebuilt on the destination, indirect blocks of block-mapped inodes kept apart.
#pragma once

#include "engine/bitmap.h"
#include "fs/ext/ext2_resizer.h"
#include "fs/ext/ext4_processor.h"

#include <cstdint>
#include <vector>

namespace resizer {

// ---------------------------------------------------------------------------
// Ext4Resizer
//
// The ext2 phases over an Ext4 source. Block-mapped inodes keep the ext2
// remapping of their indirect blocks; extent nodes are remapped in place
// where the split extents still fit each node, and the trees of the other
// inodes ("fragmented") are rebuilt on the destination after the data has
// moved: their leaves travel as plain data.
//
// Not safe for concurrent use: one thread of one engine operation.
// ---------------------------------------------------------------------------
class Ext4Resizer : public Ext2Resizer {
 public:
  Ext4Resizer(Ext4fsProcessor& old_fs, Ext2fsProcessor& new_fs)
      : Ext2Resizer(old_fs, new_fs), old4_(old_fs), tree_reads_(old_fs) {}

  struct FragmentedInode {
    uint32_t source = 0;                 // source inode index
    uint32_t destination = 0;            // destination inode index
    bool acl = false;
    std::vector<BlockRange> ranges;      // the file's remapped ranges
    std::vector<uint32_t> present;       // its mapping blocks' destination blocks, in walk order
  };

 protected:
  // For every used inode with blocks: block-mapped ones mark their indirect
  // blocks; an extent-mapped one whose split extents overflow any node (the
  // root or a leaf) is fragmented. Returns the tree blocks plus the
  // inode-table blocks the rebuild writes.
  uint32_t CalculateResizeReserve() override;
  void ProcessFragmentedInodes() override;
  void RemapBlockList(uint32_t block, uint8_t* contents) override;
  void RemapInodeBlocks(uint8_t* inode, uint32_t index) override;
  bool TravelsUnchanged(uint32_t block) const override {
    return unchanged_leaves_.End() > block && unchanged_leaves_.Test(block);
  }

 private:
  // One extent node (the root or a block) remapped in place; "Internal error:
  // indirect block contents can't be remapped inplace" when a leaf's split extents overflow it.
  void RemapExtentNode(uint8_t* node, uint32_t node_size);
  // The ranges of one extent after its blocks are remapped (neighbours that
  // stay contiguous merged, the uninitialised flag kept).
  void SplitExtentByRemap(const BlockRange& extent, std::vector<BlockRange>& out);

  // The one source service beyond the base's: an inode's extent tree or
  // block map walked through the source's reads.
  class TreeReads {
   public:
    explicit TreeReads(Ext4fsProcessor& source) : source_(source) {}
    void CollectInodeLocations(BlockRangeList& list, const uint8_t* inode,
                               std::vector<ext::MappingBlockLocation>& mapping) {
      source_.walker().CollectInodeLocations(list, inode, mapping);
    }

   private:
    Ext4fsProcessor& source_;
  };

  const Ext4fsProcessor& old4_;
  TreeReads tree_reads_;
  Bitmap legacy_mapping_;    // indirect blocks of block-mapped inodes
  Bitmap fragmented_;        // source inodes whose extent tree is rebuilt
  Bitmap unchanged_leaves_;  // leaves of those trees: they travel as data
  std::vector<FragmentedInode> fragmented_inodes_;
};

}  // namespace resizer
