// The inode renumbering of a JFS resize: RemapInode by rank among the allocated inodes, and the dtree root's rewrite.
#include "fs/jfs/jfs_resize_inode_remap.h"

#include "engine/engine_errors.h"
#include "fs/jfs/jfs_structures.h"

#include <algorithm>

namespace resizer {
namespace jfs {
namespace {

// Translates source inode numbers into destination ones by counting allocated inodes, and applies
// this to a directory root. The constructor stores running counts and the destination extents'
// first inodes, so that RemapInode needs to count bits within one extent only. RemapDtreeRoot
// calls it for each entry of a leaf root and uses the block remap for an internal root's children.
constexpr unsigned kSiteFile = 0x9010000E;

}  // namespace

InodeRemap::InodeRemap(const std::vector<uint32_t>* extent_rank, const Bitmap* used_inodes,
                       const std::map<uint32_t, uint32_t>& destination_extents)
    : extent_rank_(extent_rank), used_inodes_(used_inodes) {
  destination_first_inodes_.reserve(destination_extents.size());
  // The map iterates in ascending inode order, so the vector's index is the extent's position in
  // the numbering.
  for (const auto& [first_inode, block] : destination_extents) {
    (void)block;
    destination_first_inodes_.push_back(first_inode);
  }
  const uint32_t end = used_inodes_->End();
  used_before_.reserve(end / kInodesPerExtent + 1);
  uint32_t count = 0;
  for (uint32_t at = 0; at < end; at += kInodesPerExtent) {
    used_before_.push_back(count);
    // The last step may cover fewer than 32 bits, hence the minimum.
    count += used_inodes_->CountSet(at, std::min(end, at + kInodesPerExtent));
  }
}

uint32_t InodeRemap::RemapInode(uint32_t inode) const {
  const uint32_t extent = inode >> 5;
  if (extent >= extent_rank_->size() || (*extent_rank_)[extent] == ~0u) {
    ThrowInternalError(1, kSiteFile, "Internal error: invalid source inode in RemapInode");
  }
  // Inode 4100 is slot 4 of extent 128. If that extent has rank 3, u is 100.
  const uint64_t u = uint64_t{(*extent_rank_)[extent]} * kInodesPerExtent + (inode & 31);
  if (u >= used_inodes_->End() || !used_inodes_->Test(static_cast<uint32_t>(u))) {
    // NOTE: a free inode has no rank of its own; it would take the next
    // allocated inode's number.
    ThrowInternalError(2, kSiteFile, "Internal error: invalid source inode in RemapInode");
  }
  // The count stops before u, so n is a zero-based rank. With 90 used inodes below position 96 and
  // 2 more in 96 to 99, n is 92: slot 28 of destination extent 2, or inode 4124 if that extent
  // starts at 4096.
  const uint32_t n = used_before_[u / kInodesPerExtent] +
                     used_inodes_->CountSet(static_cast<uint32_t>(u & ~uint64_t{kInodesPerExtent - 1}), static_cast<uint32_t>(u));
  if ((n >> 5) >= destination_first_inodes_.size()) {
    ThrowInternalError(3, kSiteFile, "Internal error: invalid calculated inode in RemapInode");
  }
  return destination_first_inodes_[n >> 5] + (n & 31);
}

// The root is rewritten in place entry by entry, so a throw can leave it partly converted.
void InodeRemap::RemapDtreeRoot(uint8_t* root, const BlockRemap& blocks, uint32_t planned) const {
  const int8_t count = static_cast<int8_t>(root[dt::kEntryCount]);
  if (count < 0 || count > static_cast<int8_t>(dt::kRootSlots - 1)) throw CorruptDirectory(4, kSiteFile);
  const bool leaf = (root[dt::kFlags] & kTreeLeafFlag) != 0;
  for (int i = 0; i < count; ++i) {
    // Read as signed, a byte of 0x80 or more turns negative and fails the lower bound.
    const int8_t index = static_cast<int8_t>(root[dt::kRootTable + i]);
    // Slot 0 holds the root's header.
    if (index < 1 || index >= static_cast<int8_t>(dt::kRootSlots)) throw CorruptDirectory(5, kSiteFile);
    uint8_t* entry = root + size_t(index) * dt::kSlotSize;
    if (leaf) {
      PutLe32(entry + dt::kLeafInode, RemapInode(Le32(entry + dt::kLeafInode)));
      continue;
    }
    const PxdView child{entry + dt::kInternalChild};
    if (child.address_high() != 0) throw CorruptDirectory(6, kSiteFile);
    // Only the child's address changes; its length is carried over.
    PutPxd(entry + dt::kInternalChild, child.length(), blocks.RemapPage(child.address(), planned));
  }
}

}  // namespace jfs
}  // namespace resizer
