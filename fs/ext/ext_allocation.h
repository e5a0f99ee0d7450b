// The allocation state an Ext volume builds from its bitmaps: the used-block bitmaps A and B, the inodes in use and the metadata map.
#pragma once

#include "engine/bitmap.h"

#include <algorithm>
#include <cstdint>

namespace resizer {

class ExtVolume;

// ---------------------------------------------------------------------------
// ExtAllocation
//
// What the reading of a volume's allocation structures leaves:
// - block bitmap A: metadata, data and attribute blocks;
// - block bitmap B: mapping blocks and directory data;
// - the inodes in use (or, with a file filter, the inodes kept);
// - the metadata map: the metadata blocks of the descriptors' placement
//   alone, kept from A when the placement was marked (KeepMetadataMap).
// The volume decides what goes in; these operations keep the rules that
// tie the bitmaps together in one place. Every block number is below the
// bitmaps' end unless the operation says otherwise.
//
// It also keeps the count of data blocks in use (data, directory, mapping
// and attribute blocks and the journal's: what is neither metadata nor
// free); a block taken or given back moves between it and the free count,
// which is the engine's (the processor's `free_blocks`, held by reference).
//
// Not safe for concurrent use: one thread of one engine operation.
// ---------------------------------------------------------------------------
class ExtAllocation {
 public:
  explicit ExtAllocation(uint32_t& free_blocks) : free_blocks_(free_blocks) {}
  ExtAllocation(const ExtAllocation&) = delete;
  ExtAllocation& operator=(const ExtAllocation&) = delete;

  Bitmap& block_bitmap_a() { return block_bitmap_a_; }
  const Bitmap& block_bitmap_a() const { return block_bitmap_a_; }
  Bitmap& block_bitmap_b() { return block_bitmap_b_; }
  const Bitmap& block_bitmap_b() const { return block_bitmap_b_; }
  Bitmap& inodes() { return inode_bitmap_; }
  const Bitmap& inodes() const { return inode_bitmap_; }
  const Bitmap& metadata_map() const { return metadata_map_; }

  // The metadata map becomes a copy of A (A holding the placement's blocks).
  void KeepMetadataMap() { metadata_map_ = block_bitmap_a_; }
  // Whether block b is metadata of the placement, or beyond the volume's
  // `block_count` blocks (both are blocks a bitmap must show as used).
  bool IsMetadataOrBeyond(uint64_t b, uint32_t block_count) const {
    return b >= block_count || metadata_map_.Test(static_cast<uint32_t>(b));
  }
  // Metadata blocks among the volume's first `block_count`.
  uint32_t CountMetadata(uint32_t block_count) const { return metadata_map_.CountSet(0, block_count); }

  // A and B together over `block_count` blocks.
  Bitmap UsedBlocks(uint32_t block_count) const;
  // Block b leaves both A and B.
  void ReleaseFromBoth(uint32_t b) {
    block_bitmap_a_.Set(b, false);
    block_bitmap_b_.Set(b, false);
  }
  // Every block set in `blocks` (of `block_count`) leaves A and B; returns how many were set.
  uint32_t ReleaseAll(const Bitmap& blocks, uint32_t block_count);
  // Only data, directory and mapping blocks stay in A and B: the blocks below
  // `first_data_block` and every block of the metadata map leave them.
  void ReleaseMetadata(uint32_t first_data_block, uint32_t block_count);
  // A leaf of an inode's walk leaves A (a mapping block stays); false, with
  // nothing changed, when A does not hold it.
  [[nodiscard]] bool ReleaseLeaf(uint32_t block, bool mapping) {
    if (!block_bitmap_a_.Test(block)) return false;
    if (!mapping) block_bitmap_a_.Set(block, false);
    return true;
  }
  // A block of an inode's walk leaves its bitmap (B for a mapping block, A
  // otherwise); false, with nothing changed, when that bitmap does not hold
  // it or the other one does.
  [[nodiscard]] bool ReleaseClaimed(uint32_t block, bool mapping) {
    Bitmap& mine = mapping ? block_bitmap_b_ : block_bitmap_a_;
    const Bitmap& other = mapping ? block_bitmap_a_ : block_bitmap_b_;
    if (!mine.Test(block) || other.Test(block)) return false;
    mine.Set(block, false);
    return true;
  }
  // Hands A to `out` and leaves A empty (the used-block bitmap handed to the caller).
  void HandOverBlockBitmapA(Bitmap& out) {
    out.Swap(block_bitmap_a_);
    block_bitmap_a_.Reset(0);
  }
  // Refills A (and the metadata map) with the metadata blocks of `volume`'s
  // placement over its first `block_count` blocks and checks that placement;
  // CorruptGroupDescriptor (ext2_control_structures.cpp).
  void MarkMetadata(const ExtVolume& volume, uint32_t block_count);
  // What a sector-level backup leaves out of A group by group, for groups 1
  // and up of `volume` (bounded by `block_count`): the superblock and
  // descriptor backups (a meta group's home descriptor block stays), the
  // inode bitmap and inode table of a group with uninitialised inodes, and
  // the whole of a group with an uninitialised block bitmap.
  void ExcludeUnneededGroupBlocks(const ExtVolume& volume, uint32_t block_count);

  // ---- the data blocks in use ----
  uint32_t used_data_blocks() const { return used_data_blocks_; }
  void set_used_data_blocks(uint32_t count) { used_data_blocks_ = count; }
  // Used data blocks := block count - free blocks - the volume's metadata
  // blocks (0 when the counts do not leave any); the block count is the
  // superblock's once one is read, else `block_count`. The reading path
  // calls it once the free count is known.
  void CountUsedDataBlocks(const ExtVolume& volume, uint32_t block_count);
  // Blocks that join the used data blocks (a walk's count, a plan's journal).
  void AddUsedDataBlocks(uint32_t count) { used_data_blocks_ += count; }
  // Blocks that leave the used data blocks (none below zero), the free count untouched.
  void DropUsedDataBlocks(uint32_t count) { used_data_blocks_ -= std::min(used_data_blocks_, count); }
  // Data blocks taken from the free count / given back to it.
  void TakeDataBlocks(uint32_t count) {
    used_data_blocks_ += count;
    free_blocks_ -= count;
  }
  void GiveBackDataBlocks(uint32_t count) {
    DropUsedDataBlocks(count);
    free_blocks_ += count;
  }

 private:
  Bitmap block_bitmap_a_;  // empty until the allocation structures are read
  Bitmap block_bitmap_b_;
  Bitmap inode_bitmap_;
  Bitmap metadata_map_;
  uint32_t used_data_blocks_ = 0;
  uint32_t& free_blocks_;  // the processor's (the engine's) free count
};

}  // namespace resizer
