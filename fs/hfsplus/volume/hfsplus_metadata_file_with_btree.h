// The mover of a B-tree special file (catalog, extents overflow, attributes): its tree read and written through its own fork, growth by whole clumps, write-back.
#pragma once

#include "fs/hfsplus/structures/hfsplus_btree.h"
#include "fs/hfsplus/volume/hfsplus_allocation_file.h"
#include "fs/hfsplus/volume/hfsplus_fork_node_io.h"
#include "fs/hfsplus/volume/hfsplus_metadata_file_convertor.h"

#include <cstdint>
#include <functional>

namespace resizer {
namespace hfsplus {

class ExtentsOverflowFile;

// A special file that is a B-tree. The tree's nodes come from the file's
// present extents (ForkNodeIo), every node read passing ValidateNode; the
// changed nodes stay in memory until Relocate writes them back. The tree
// grows by the fork's clump, and by at least one node when the clump is
// smaller than a node (a clump of 0 included), taking blocks from the
// allocation file; the extents past the record's 8 are stored by the
// extents-overflow mover (StoreSpecialFileExtents). The caller loads the
// file's overflow extents before Open. The converter places the forks the
// tree's records hold (none for the rename). Not safe for concurrent use.
class SpecialFileWithBTree : public SpecialFileConvertor {
 public:
  SpecialFileWithBTree(uint32_t file_id, HFSPlusRawVolumeManipulator& manipulator, uint8_t* fork_record,
                       uint32_t node_size, TreeKind kind, uint8_t cache_capacity, AllocationFile* allocation,
                       VolumeBitmapConverter* converter = nullptr);

  // Opens the tree (header checks and the node map).
  void Open();
  BTree& tree() { return tree_; }
  ForkNodeIo& node_io() { return io_; }
  uint32_t GetNodeSize() const { return node_size_; }

  // GrowFile: lengthens the fork and returns the new node capacity.
  uint32_t GrowFile(uint32_t node_count);
  // Who gives a growing tree its blocks (the copy's allocator, which places
  // on the destination); without one the allocation file does.
  using Growth = std::function<void(SpecialFileWithBTree& file, uint32_t blocks)>;
  void SetGrowth(Growth growth) { growth_ = std::move(growth); }
  // Node blocks: the blocks one node takes, at least 1.
  uint32_t GetNodeBlockCount() const;
  // Writes the changed nodes, the node map and the header node back.
  void Relocate() override;
  // B-tree files keep their clump size.
  void UpdateForkData(uint32_t) override {}

 private:
  uint32_t node_size_;
  AllocationFile* allocation_;
  Growth growth_;
  ForkNodeIo io_;
  BTree tree_;
};

}  // namespace hfsplus
}  // namespace resizer
