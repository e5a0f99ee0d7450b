// The B-tree special-file mover: opening the tree over its fork, growth through the allocation file, write-back.
#include "fs/hfsplus/volume/hfsplus_metadata_file_with_btree.h"

#include "engine/engine_errors.h"
#include "fs/hfsplus/structures/hfsplus_structures.h"

#include <algorithm>

namespace resizer {
namespace hfsplus {

namespace {
// Runs a B-tree over the fork of its own file: the tree gets its nodes through io_, and io_ asks
// back for the present extents and for growth. Open has to come first, edits then go through
// tree(), and Relocate puts the result on the volume. GrowFile changes the extent list and the
// fork record at once, while changed nodes wait for Relocate.
constexpr unsigned kSiteFile = 0x70100084;
}  // namespace

// Both functions hold this, so the object must stay at its address. The tree is built on io_ and
// is therefore declared after it.
SpecialFileWithBTree::SpecialFileWithBTree(uint32_t file_id, HFSPlusRawVolumeManipulator& manipulator,
                                           uint8_t* fork_record, uint32_t node_size, TreeKind kind,
                                           uint8_t cache_capacity, AllocationFile* allocation,
                                           VolumeBitmapConverter* converter)
    : SpecialFileConvertor(file_id, manipulator, converter, fork_record), node_size_(node_size), allocation_(allocation),
      io_(manipulator, [this]() -> ExtentsDescriptorArray& { return GetCurrentExtents(); }, node_size,
          [this](uint32_t n) { return GrowFile(n); }),
      tree_(io_, kind, node_size, cache_capacity) {}

void SpecialFileWithBTree::Open() {
  // A record of 100 blocks whose loaded extents hold 80 is refused, because nodes in the other 20
  // would have no known place.
  if (GetCurrentExtents().GetBlockCount() != ForkRecordView(GetForkRecord()).total_blocks())
    ThrowInternalError(1, kSiteFile, "Internal error: Special file of the volume is corrupted");
  tree_.Open();
}

uint32_t SpecialFileWithBTree::GetNodeBlockCount() const {
  const uint32_t block_size = manipulator().GetBlockSize();
  return std::max<uint32_t>(1, (node_size_ + block_size - 1) / block_size);
}

uint32_t SpecialFileWithBTree::GrowFile(uint32_t node_count) {
  if (allocation_ == nullptr && !growth_) ThrowInternalError(2, kSiteFile, "Internal error: Cannot extend BTree");
  const uint32_t block_size = manipulator().GetBlockSize();
  const uint64_t clump = ForkRecordView(GetForkRecord()).clump_size();
  // Whole nodes and whole blocks, never fewer than one node.
  const uint64_t want = std::max<uint64_t>(clump, node_size_);
  // With a clump of 10000, nodes of 8192 and blocks of 4096, want is 10000, bytes 16384 and blocks
  // 4.
  const uint64_t bytes = (want + node_size_ - 1) / node_size_ * node_size_;
  const uint64_t blocks = (bytes + block_size - 1) / block_size;
  if (blocks == 0 || blocks > manipulator().GetDestinationTotalBlocks())
    ThrowInternalError(3, kSiteFile, "Internal error: Destination volume is too low");
  if (growth_) {
    growth_(*this, static_cast<uint32_t>(blocks));
    const uint32_t grown = io_.GetNodeCapacity();
    if (grown <= node_count) ThrowInternalError(6, kSiteFile, "Internal error: Cannot extend BTree");
    return grown;
  }
  const ExtentsDescriptorArray& now = GetCurrentExtents();
  uint32_t hint = 0;
  if (now.GetCount() != 0) {
    const ExtentDescriptor last = now.GetExtent(now.GetCount() - 1);
    // The block after the last extent, so that blocks allocated there only lengthen that extent in
    // AppendBlocks.
    hint = last.start_block + last.block_count;
  }
  allocation_->AllocateForFork(static_cast<uint32_t>(blocks), hint,
                               [this](uint32_t start, uint32_t count) { AppendBlocks(start, count); });
  // The extents file keeps all its extents in its own record.
  if (GetFileID() == kExtentsFileId && GetCurrentExtents().GetCount() > kExtentsPerRecord)
    ThrowInternalError(4, kSiteFile, "Internal error: Destination volume is too low");
  const uint32_t capacity = io_.GetNodeCapacity();
  // Growth has to yield at least one node more than the tree had, or the caller would still lack
  // the node it needs.
  if (capacity <= node_count) ThrowInternalError(5, kSiteFile, "Internal error: Cannot extend BTree");
  return capacity;
}

void SpecialFileWithBTree::Relocate() {
  // The tree hands its nodes over first; in the other order they would miss the write-back.
  tree_.FlushNodes();
  io_.WriteBack();
}

}  // namespace hfsplus
}  // namespace resizer
