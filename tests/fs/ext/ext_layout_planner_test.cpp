// The Ext group-layout planner on layout records: the tables sized, a partial last group dropped, no fit left as it came.
#include "fs/ext/ext_layout_planner.h"

#include <gtest/gtest.h>

namespace {

using resizer::ExtGroupLayout;
using resizer::ExtLayoutPlanner;

// 4 KiB blocks, 256-byte inodes, sparse superblocks, standard descriptors, and
// the group count CalculateParameters starts from for `blocks`.
ExtGroupLayout Layout(uint32_t blocks) {
  ExtGroupLayout l;
  l.geometry.block_size = 4096;
  l.geometry.inode_size = 256;
  l.geometry.first_data_block = 0;
  l.geometry.blocks_per_group = 32768;
  l.geometry.feature_word = resizer::ext::kFeatSparseSuper;
  l.geometry.descriptor_size = resizer::ext::kDescriptorSize;
  l.geometry.groups = (blocks - 1) / 32768 + 1;
  l.block_count = blocks;
  l.free_blocks = 7;  // what the destination had: stays unless a layout fits
  return l;
}

struct FitCase {
  const char* name;
  uint32_t blocks, min_table_blocks, used_data_blocks;
  bool smallest;
  bool fits;
  uint32_t groups, block_count, table_blocks, free_blocks;
};

// 100,000 blocks: groups 0, 1 and 3 carry a superblock and the one
// descriptor block; 8192 bytes per inode give 32768 x 256 / 8192 = 1024 table
// blocks a group; metadata 3 + 3 + 4 x (1024 + 2) = 4110 blocks.
// 99,000 blocks: group 3 (696 blocks) cannot hold its 1024-block table, so the
// layout ends with group 2 at 98,304 blocks (metadata 2 + 2 + 3 x 1026 = 3082).
// Smallest: the tables only as large as 40 inode blocks over 4 groups need.
// No fit: 2,050 table blocks a group are above the 2,048 one inode bitmap maps.
const FitCase kCases[] = {
    {"tables_by_ratio", 100000, 1, 10, false, true, 4, 100000, 1024, 100000 - 4110 - 10},
    {"partial_group_dropped", 99000, 1, 10, false, true, 3, 98304, 1024, 98304 - 3082 - 10},
    {"smallest_tables", 100000, 40, 10, true, true, 4, 100000, 10, 100000 - (3 + 3 + 4 * 12) - 10},
    {"no_fit_restores_counts", 100000, 4 * 2050, 10, false, false, 4, 100000, 0, 7},
};

TEST(ExtLayoutPlanner, FitsGroupsIntoTheBlockCount) {
  for (const FitCase& c : kCases) {
    SCOPED_TRACE(c.name);
    ExtGroupLayout l = Layout(c.blocks);
    const bool fits = ExtLayoutPlanner(c.min_table_blocks, c.used_data_blocks).FitGroups(l, c.smallest, 0);
    ASSERT_EQ(fits, c.fits);
    EXPECT_EQ(l.geometry.groups, c.groups);
    EXPECT_EQ(l.block_count, c.block_count);
    EXPECT_EQ(l.free_blocks, c.free_blocks);
    if (c.fits) {
      EXPECT_EQ(l.geometry.table_blocks_per_group, c.table_blocks);
      EXPECT_EQ(l.geometry.descriptor_blocks, 1u);
      EXPECT_EQ(l.geometry.inodes_per_block, 16u);
    }
  }
}

}  // namespace
