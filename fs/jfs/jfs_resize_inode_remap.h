// The inode renumbering of a JFS resize: the n-th allocated source inode takes the n-th slot of the destination's inode extents, and the dtree root's entries are rewritten for the new numbers and pages.
#pragma once

#include "engine/bitmap.h"
#include "fs/jfs/jfs_resize_remap.h"

#include <cstdint>
#include <map>
#include <vector>

namespace resizer {
namespace jfs {

// The source's allocated inodes and the destination's inode extents.
// `extent_rank` gives, per source extent number (inode >> 5), its index among
// the backed extents (~0 when not backed); `used_inodes` has bit rank x 32 +
// (inode & 31) set for each allocated inode; `destination_extents` maps each
// destination extent's first inode number to its block. Allocated inodes keep
// their order and are packed 32 per extent, extent after extent, so inodes
// 0 to k that are all allocated keep their numbers (the root stays 2).
// Pure; not safe for concurrent use with changes of what it points at.
class InodeRemap {
 public:
  InodeRemap(const std::vector<uint32_t>* extent_rank, const Bitmap* used_inodes,
             const std::map<uint32_t, uint32_t>& destination_extents);

  // "Internal error: invalid source inode in RemapInode" for an inode whose
  // extent is not backed; "invalid calculated inode in RemapInode" when its
  // rank lies beyond the destination's extents.
  uint32_t RemapInode(uint32_t inode) const;

  // Rewrites the entries of the dtree root at `root` (the 256 bytes at inode
  // byte 224) in slot-table order: an internal root's child pages through
  // `blocks`' RemapPage, a leaf root's inode numbers through RemapInode. The
  // entry count and slot indexes are bounded by the root's nine slots
  // (CorruptDirectory).
  void RemapDtreeRoot(uint8_t* root, const BlockRemap& blocks, uint32_t planned) const;

 private:
  const std::vector<uint32_t>* extent_rank_;
  const Bitmap* used_inodes_;
  std::vector<uint32_t> destination_first_inodes_;  // ascending
  // Entry k: the used inodes below used-inode position 32 k (the bitmap
  // does not change while this object exists).
  std::vector<uint32_t> used_before_;
};

}  // namespace jfs
}  // namespace resizer
