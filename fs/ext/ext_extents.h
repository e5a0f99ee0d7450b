// The walker of ext4 extent trees: the root in the inode, index nodes, leaf extents.
#pragma once

#include "fs/ext/ext_block_map.h"
#include "fs/ext/ext_structures.h"

namespace resizer {
namespace ext {

// Walks the inode's extent tree in file order: Data for each leaf extent
// (a zero length passes as it lies: the visitor judges it), Mapping before
// each node below the root is read. Every node is checked before its entries
// are used (magic, entry count within its maximum and its block, the depth
// one less than its parent's, the root at most kExtentMaxDepth): CorruptInode
// otherwise. At most `node_budget` nodes are read (CorruptInode beyond), so
// a tree whose nodes point at each other cannot keep the walk going.
void WalkExtents(const InodeView& inode, const MappedVolume& volume, BlockMapVisitor& visitor, uint64_t node_budget);

}  // namespace ext
}  // namespace resizer
