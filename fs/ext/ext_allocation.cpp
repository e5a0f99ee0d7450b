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
  for (uint32_t b = ext::NextSetBit(bits, 0, count); b != kBitNotFound && b < count;
       b = b + 1 < count ? ext::NextSetBit(bits, b + 1, count) : kBitNotFound)
    f(b);
}

}  // namespace

void ExtAllocation::CountUsedDataBlocks(const ExtVolume& volume, uint32_t block_count) {
  const uint64_t total = volume.has_superblock() ? volume.GetBlocksCount() : block_count, free = free_blocks_,
                 meta = volume.CountMetadataBlocks();
  used_data_blocks_ = total > free + meta ? static_cast<uint32_t>(total - free - meta) : 0;
}

Bitmap ExtAllocation::UsedBlocks(uint32_t block_count) const {
  Bitmap used(block_bitmap_a_);
  ForEachSet(block_bitmap_b_, block_count, [&](uint32_t b) { used.Set(b); });
  return used;
}

uint32_t ExtAllocation::ReleaseAll(const Bitmap& blocks, uint32_t block_count) {
  uint32_t n = 0;
  ForEachSet(blocks, block_count, [&](uint32_t b) {
    ReleaseFromBoth(b);
    ++n;
  });
  return n;
}

void ExtAllocation::ReleaseMetadata(uint32_t first_data_block, uint32_t block_count) {
  block_bitmap_a_.MarkRange(0, std::min(first_data_block, block_count), false);
  ForEachSet(metadata_map_, block_count, [&](uint32_t b) { ReleaseFromBoth(b); });
}

}  // namespace resizer
