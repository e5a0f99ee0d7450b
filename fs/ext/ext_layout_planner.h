// The Ext group-layout planner: the inode tables sized and the groups fitted into a block count, on a layout record the destination then adopts whole.
#pragma once

#include "fs/ext/ext_superblock_validator.h"

#include <cstdint>

namespace resizer {

// Blocks or inodes of one group at the most (the 16-bit per-group counts, kept a multiple of 8).
constexpr uint32_t kExtMaxPerGroup = 65528;

// A layout being fitted: the geometry (block and inode sizes, first data
// block, blocks per group, group count, feature word and descriptor size
// set), the block count it tries, and the free blocks the fitted layout leaves.
struct ExtGroupLayout {
  ext::ExtGeometry geometry;
  uint32_t block_count = 0;
  uint32_t free_blocks = 0;
};

// ---------------------------------------------------------------------------
// ExtLayoutPlanner
//
// Fits a destination's groups: sizes the inode tables and places the groups
// in the block count so that the metadata of the placement, the inodes in
// use and the data blocks in use all fit. It reads only what it is handed
// (the source's figures come in through the constructor) and writes only the
// layout record; the destination adopts the record in one step.
//
// Safe for concurrent use: it holds no state beyond its two figures.
// ---------------------------------------------------------------------------
class ExtLayoutPlanner {
 public:
  // `min_table_blocks`: the inode-table blocks the inodes in use need;
  // `used_data_blocks`: the data blocks that must fit besides the metadata.
  ExtLayoutPlanner(uint32_t min_table_blocks, uint32_t used_data_blocks)
      : min_table_blocks_(min_table_blocks), used_data_blocks_(used_data_blocks) {}

  // Sizes the inode tables (with `smallest`, only as large as the inodes in
  // use need; else by `bytes_per_inode`, 8192 when 0, at least the block
  // size) and fits the groups into the block count, dropping a last partial
  // group whose metadata does not fit and shrinking the tables while the
  // used blocks do not fit. True with the free blocks set; false, with the
  // group and block counts as they came in, when no layout fits.
  bool FitGroups(ExtGroupLayout& layout, bool smallest, uint32_t bytes_per_inode) const;

 private:
  uint32_t min_table_blocks_;
  uint32_t used_data_blocks_;
};

}  // namespace resizer
