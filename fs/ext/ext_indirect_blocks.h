// The walker of the ext2/ext3 block map: twelve direct pointers, then single, double and triple indirect blocks.
#pragma once

#include "fs/ext/ext_block_map.h"
#include "fs/ext/ext_structures.h"

namespace resizer {
namespace ext {

// Walks the inode's block map in file order: Data for each mapped block (one
// at a time), Hole for each zero pointer (a whole subtree for an indirect
// one), Mapping before each indirect block is read. Stops where the visitor
// says; reads no indirect block after that.
void WalkIndirectBlocks(const InodeView& inode, const MappedVolume& volume, BlockMapVisitor& visitor);

}  // namespace ext
}  // namespace resizer
