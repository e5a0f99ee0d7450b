// The Ext layout planner as a pure function: groups fitted on layout records (the tables sized, a partial last group dropped, no fit left as it came), and whole layouts planned from requests of formats and smallest copies.
#include "fs/ext/ext_layout_planner.h"

#include "engine/engine_errors.h"

#include <gtest/gtest.h>

namespace {

using resizer::ExtGroupLayout;
using resizer::ExtLayoutPlanner;
using resizer::ExtLayoutRequest;
using resizer::ExtLayoutSource;
using resizer::ExtPlannedLayout;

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

// A format's request: `rules`' fresh volume on `sectors` 512-byte sectors of
// an image from sector 0, with the caller's block size (0: by the size) and ratio.
ExtLayoutRequest Format(const resizer::ext::ProcessorRules& rules, bool ext4, uint64_t sectors, uint32_t block_size,
                        uint32_t bytes_per_inode) {
  ExtLayoutRequest r;
  r.sectors_per_block = block_size / 512;
  r.bytes_per_inode = bytes_per_inode;
  r.ext4 = ext4;
  r.has_journal = rules.has_journal;
  r.default_features = rules.default_features;
  r.default_inode_size = rules.default_inode_size;
  r.sector_size = 512;
  r.fs_size = r.partition_size = sectors;
  r.on_disk = true;
  return r;
}

struct FormatCase {
  const char* name;
  const resizer::ext::ProcessorRules& rules;
  bool ext4;
  uint64_t sectors;
  uint32_t block_size_asked, bytes_per_inode;
  uint32_t block_size, block_count, groups, inodes_per_group, free_blocks, journal_length;
};

// The figures are those of `orvik format` (dumpe2fs and debugfs on the
// written images): the journal of 1024 blocks grows to 4096 from 32768
// blocks on where the room allows (the two rows at that boundary); sizes
// below 2^29 bytes take 1 KiB blocks.
// An extent-mapped journal plans one leaf block more than its four runs
// need, which the format gives back: its free figure here is one below the
// written volume's.
const FormatCase kFormats[] = {
    {"ext2_2m", resizer::ext::kExt2Rules, false, 4096, 0, 0, 1024, 2048, 1, 248, 2010, 0},
    {"ext3_9m", resizer::ext::kExt3Rules, false, 18432, 0, 0, 1024, 9216, 2, 1024, 7664, 1024},
    {"ext3_below_32768_blocks", resizer::ext::kExt3Rules, false, 65534, 0, 0, 1024, 32767, 4, 1024, 30697, 1024},
    {"ext3_32768_blocks_journal_grows", resizer::ext::kExt3Rules, false, 65536, 0, 0, 1024, 32768, 4, 1024, 27614, 4096},
    {"ext3_200m_journal_grows", resizer::ext::kExt3Rules, false, 409600, 0, 0, 1024, 204800, 25, 1024, 194222, 4096},
    {"ext4_586m_4k_blocks", resizer::ext::kExt4Rules, true, 1200000, 0, 0, 4096, 150000, 5, 16384, 140765, 4096},
    {"ext3_80m_2k_blocks", resizer::ext::kExt3Rules, false, 163840, 2048, 0, 2048, 40960, 3, 4096, 35307, 4096},
    {"ext2_30m_4k_ratio_4096", resizer::ext::kExt2Rules, false, 61440, 4096, 4096, 4096, 7680, 1, 7680, 7434, 0},
    {"ext4_30m_1k_ratio_4096", resizer::ext::kExt4Rules, true, 61440, 1024, 4096, 1024, 30720, 4, 2048, 27630, 1024},
};

TEST(ExtLayoutPlanner, PlansAFormatsLayout) {
  for (const FormatCase& c : kFormats) {
    SCOPED_TRACE(c.name);
    const ExtPlannedLayout l =
        ExtLayoutPlanner::Plan(Format(c.rules, c.ext4, c.sectors, c.block_size_asked, c.bytes_per_inode));
    EXPECT_EQ(l.geometry.block_size, c.block_size);
    EXPECT_EQ(l.sectors_per_block, c.block_size / 512);
    EXPECT_EQ(l.block_count, c.block_count);
    EXPECT_EQ(l.geometry.groups, c.groups);
    EXPECT_EQ(l.geometry.inodes_per_group, c.inodes_per_group);
    EXPECT_EQ(l.geometry.inodes_count, c.inodes_per_group * c.groups);
    EXPECT_EQ(l.free_blocks, c.free_blocks);
    EXPECT_EQ(l.journal_length, c.journal_length);
    EXPECT_EQ(l.plan.journal_is_new, c.journal_length != 0);
    EXPECT_EQ(l.geometry.free_inodes, l.geometry.inodes_count - 11);  // the reserved inodes and lost+found
    EXPECT_EQ(l.fs_size, uint64_t{l.block_count} * l.sectors_per_block);
  }
}

TEST(ExtLayoutPlanner, RefusesALayoutThatHoldsTooLittle) {
  // 1 MiB of 4 KiB blocks: 256 blocks cannot hold a journal of 1025.
  EXPECT_EQ(resizer::kFormatImpossibleCode, [] {
    try {
      (void)ExtLayoutPlanner::Plan(Format(resizer::ext::kExt3Rules, false, 2048, 4096, 0));
    } catch (const Common::Error& e) {
      return e.GetCode();
    }
    return 0;
  }());
}

struct SmallestCase {
  const char* name;
  const resizer::ext::ProcessorRules& rules;
  bool ext4;
  ExtLayoutSource source;
  uint32_t block_count;  // the smallest layout's, as the check reports it (minimal size / sectors per block)
};

ExtLayoutSource Source(uint32_t feature_word, uint32_t block_size, uint32_t used, uint32_t extra, uint32_t ratio,
                       bool journal, uint32_t journal_length, uint32_t journal_total) {
  ExtLayoutSource s;
  s.feature_word = feature_word;
  s.block_size = block_size;
  s.inode_size = 256;
  s.used_data_blocks = used;
  s.extra_index_blocks = extra;
  s.reserved_inodes = 10;
  s.used_inodes = 58;
  s.bytes_per_inode = ratio;
  if (journal) s.journal_inode = resizer::ext::InodeIndex{7};
  s.journal_length = journal_length;
  s.journal_block_total = journal_total;
  return s;
}

// 64 MiB volumes made by mke2fs -d from one tree of 40 files (58 inodes in
// use): the figures their check gives the request, and the minimal sizes
// `orvik info` reports for them. The ext4 rows plan the check's extra index
// blocks beyond the used ones; the 1 KiB ones keep their 4096-byte ratio.
const SmallestCase kSmallest[] = {
    {"ext2_4k", resizer::ext::kExt2Rules, false, Source(0x15e, 4096, 2636, 0, 8192, false, 0, 0), 2644},
    {"ext3_1k", resizer::ext::kExt3Rules, false, Source(0x15e, 1024, 14562, 0, 4096, true, 4096, 4113), 14587},
    {"ext4_4k", resizer::ext::kExt4Rules, true, Source(0x1e95e, 4096, 3642, 22, 8192, true, 1024, 1024), 3672},
    {"ext4_1k", resizer::ext::kExt4Rules, true, Source(0x1e95e, 1024, 14480, 188, 4096, true, 4096, 4096), 14693},
};

TEST(ExtLayoutPlanner, FindsTheSmallestLayoutOfAVolume) {
  for (const SmallestCase& c : kSmallest) {
    SCOPED_TRACE(c.name);
    ExtLayoutRequest r;
    r.smallest = true;
    r.ext4 = c.ext4;
    r.has_journal = c.rules.has_journal;
    r.default_features = c.rules.default_features;
    r.default_inode_size = c.rules.default_inode_size;
    r.sector_size = 512;
    r.fs_size = r.partition_size = 131072;
    r.source = c.source;
    const uint32_t blocks = 131072 / (static_cast<uint32_t>(c.source.block_size) / 512);
    EXPECT_EQ(ExtLayoutPlanner::SmallestBlockCount(r, blocks), c.block_count);
    // Planned only: the size loses a block less one sector, and the plan
    // carries the journal and the extra index blocks.
    const ExtPlannedLayout l = ExtLayoutPlanner::Plan(r);
    EXPECT_EQ(l.free_blocks, 0u);
    EXPECT_EQ(l.fs_size, uint64_t{l.block_count} * l.sectors_per_block + l.sectors_per_block - 1);
    EXPECT_EQ(l.journal_length, c.source.journal_length);
    EXPECT_EQ(l.plan.extra_index_blocks, c.source.extra_index_blocks);
    EXPECT_FALSE(l.plan.journal_is_new);
  }
}

}  // namespace
