// ExtAllocation: the operations that tie an Ext volume's block bitmaps and metadata map together.
#include "fs/ext/ext_allocation.h"

#include "fs/ext/ext_bit_scan.h"
#include "fs/ext/ext_volume.h"

#include <algorithm>

namespace resizer {

namespace {

// Calls f(b) for every block set in `bits` below `count`, in ascending order.
template <class F>
void ForEachSet(const Bitmap& bits, uint32_t count, F f) {
  // The search resumes at b + 1, so f may clear bit b in the bitmap being scanned.
  for (uint32_t b = ext::NextSetBit(bits, 0, count); b != kBitNotFound && b < count;
       b = b + 1 < count ? ext::NextSetBit(bits, b + 1, count) : kBitNotFound)
    f(b);
}

}  // namespace

void ExtAllocation::CountUsedDataBlocks(const ExtVolume& volume, uint32_t block_count) {
  const uint64_t total = volume.has_superblock() ? volume.GetBlocksCount() : block_count, free = free_blocks_,
                 meta = volume.CountMetadataBlocks();
  // Summed in 64 bits so free + meta can't wrap: 1000 blocks with 600 free and 50 metadata leave
  // 350.
  used_data_blocks_ = total > free + meta ? static_cast<uint32_t>(total - free - meta) : 0;
}

void ExtAllocation::ExcludeUnneededGroupBlocks(const ExtVolume& volume, uint32_t block_count) {
  const ext::ExtGeometry& m = volume.geometry();
  for (uint32_t g = 1; g < m.groups; ++g) {
    const uint32_t first = volume.GetGroupFirstBlock(g);
    // Runs before the block-bitmap case below, whose continue would skip it: with flex groups
    // these blocks may lie outside the group's own range.
    if (volume.IsGroupInodesUninit(g)) {
      block_bitmap_a_.Set(volume.GetGroupInodeBitmapBlock(g), false);
      const uint32_t it = volume.GetGroupInodeTableBlock(g);
      block_bitmap_a_.MarkRange(it, std::min<uint64_t>(uint64_t{it} + m.table_blocks_per_group, block_count), false);
    }
    if (volume.IsGroupBlocksUninit(g)) {
      block_bitmap_a_.MarkRange(first, std::min<uint64_t>(uint64_t{first} + m.blocks_per_group, block_count), false);
      continue;
    }
    const ExtVolume::DescriptorCopy copy = volume.GetGroupDescriptorCopy(g);
    // With a superblock copy and 3 descriptor blocks, 4 blocks leave A; for a home copy only the
    // superblock does.
    const uint32_t n = (volume.GroupHasSuperblock(g) ? 1 : 0) + (copy.home ? 0 : copy.count);
    block_bitmap_a_.MarkRange(first, std::min<uint64_t>(uint64_t{first} + n, block_count), false);
  }
}

Bitmap ExtAllocation::UsedBlocks(uint32_t block_count) const {
  Bitmap used(block_bitmap_a_);
  ForEachSet(block_bitmap_b_, block_count, [&](uint32_t b) { used.Set(b); });
  return used;
}

uint32_t ExtAllocation::ReleaseAll(const Bitmap& blocks, uint32_t block_count) {
  uint32_t n = 0;
  // Counts the bits set in `blocks`, even those neither A nor B held; the free and used counts
  // stay as they are.
  ForEachSet(blocks, block_count, [&](uint32_t b) {
    ReleaseFromBoth(b);
    ++n;
  });
  return n;
}

void ExtAllocation::ReleaseMetadata(uint32_t first_data_block, uint32_t block_count) {
  block_bitmap_a_.MarkRange(0, std::min(first_data_block, block_count), false);
  // The metadata map itself is kept, so IsMetadataOrBeyond and CountMetadata still answer
  // afterwards.
  ForEachSet(metadata_map_, block_count, [&](uint32_t b) { ReleaseFromBoth(b); });
}

}  // namespace resizer
