// The ext on-disk views and geometry helpers: field offsets against a superblock mke2fs wrote, superblock copies per group, checksums.
#include "fs/ext/ext_structures.h"
#include "tests/fs/ext/ext_test_support.h"

#include <gtest/gtest.h>

namespace {

using namespace resizer::ext;

TEST(ExtStructures, SuperblockFieldsSitWhereMke2fsPutsThem) {
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("v.img");
  ext_test::MakeExt(image, 32 << 20,
                    {"-t", "ext4", "-b", "4096", "-L", "orvik-label", "-N", "8192", "-G", "4", "-O",
                     std::string(ext_test::kExt4Features) + ",meta_bg,^resize_inode"});
  std::vector<uint8_t> bytes = orvik_test::ReadBytes(image, 1024, 1024);
  const SuperblockView sb(bytes.data());
  auto f = ext_test::DumpHeader(image);
  EXPECT_EQ(sb.magic(), kExtMagic);
  EXPECT_EQ(std::to_string(sb.inodes_count()), f["Inode count"]);
  EXPECT_EQ(std::to_string(sb.blocks_count_lo()), f["Block count"]);
  EXPECT_EQ(std::to_string(sb.r_blocks_count()), f["Reserved block count"]);
  EXPECT_EQ(std::to_string(sb.free_blocks_count()), f["Free blocks"]);
  EXPECT_EQ(std::to_string(sb.free_inodes_count()), f["Free inodes"]);
  EXPECT_EQ(std::to_string(sb.first_data_block()), f["First block"]);
  EXPECT_EQ(std::to_string(1024u << sb.log_block_size()), f["Block size"]);
  EXPECT_EQ(std::to_string(sb.blocks_per_group()), f["Blocks per group"]);
  EXPECT_EQ(std::to_string(sb.inodes_per_group()), f["Inodes per group"]);
  EXPECT_EQ(std::to_string(sb.first_ino()), f["First inode"]);
  EXPECT_EQ(std::to_string(sb.inode_size()), f["Inode size"]);
  EXPECT_EQ(std::to_string(sb.journal_inum()), f["Journal inode"]);
  EXPECT_EQ(std::to_string(sb.desc_size()), f["Group descriptor size"]);
  EXPECT_EQ(std::to_string(1u << sb.log_groups_per_flex()), f["Flex block group size"]);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sb.volume_name())), "orvik-label");
  EXPECT_EQ(sb.uuid()[0], 0x2b);
  EXPECT_EQ(sb.uuid()[15], 0x5f);
  EXPECT_EQ(sb.rev_level(), 1u);
  EXPECT_NE(sb.feature_incompat() & kIncompat64Bit, 0u);
  EXPECT_NE(sb.feature_incompat() & kIncompatMetaBg, 0u);
  EXPECT_NE(sb.feature_compat() & kCompatHasJournal, 0u);
  EXPECT_EQ(sb.blocks_count_hi(), 0u);
  static_assert(SuperblockOffsets::kBlocksCountHi == 0x150 && SuperblockOffsets::kLogGroupsPerFlex == 0x174,
                "ext4 fields");
  static_assert(kSuperblockSize == 1024 && kDescriptorSize == 32, "sizes");
}

TEST(ExtStructures, SuperblockCopiesAndDescriptorBlocksPerGroup) {
  for (uint32_t g : {0u, 1u, 3u, 5u, 7u, 9u, 25u, 27u, 49u, 125u, 343u}) EXPECT_TRUE(GroupHasSuperblock(kFeatSparseSuper, g)) << g;
  for (uint32_t g : {2u, 4u, 6u, 8u, 10u, 15u, 21u, 35u, 45u}) EXPECT_FALSE(GroupHasSuperblock(kFeatSparseSuper, g)) << g;
  for (uint32_t g : {2u, 4u, 10u}) EXPECT_TRUE(GroupHasSuperblock(0, g)) << g;
  EXPECT_EQ(CountSuperblockGroups(kFeatSparseSuper, 10), 6u);
  EXPECT_EQ(CountSuperblockGroups(kFeatSparseSuper, 2), 2u);
  EXPECT_EQ(CountSuperblockGroups(0, 10), 10u);
  EXPECT_EQ(CountSuperblockGroups(kFeatSparseSuper, 50), 2u + 3 + 2 + 2);  // 3 9 27, 5 25, 7 49
  EXPECT_TRUE(IsPowerOf(1, 3));
  EXPECT_TRUE(IsPowerOf(81, 3));
  EXPECT_FALSE(IsPowerOf(15, 3));
  EXPECT_EQ(GetXattrEntryLength(1), 20u);
  EXPECT_EQ(GetXattrEntryLength(4), 20u);
  EXPECT_EQ(GetXattrEntryLength(5), 24u);
  EXPECT_EQ(NarrowBlockNumber(7, 0), 7u);
  EXPECT_EQ(NarrowBlockNumber(7, 1), 0xFFFFFFFFu);
}

TEST(ExtStructures, ChecksumsMatchTheirPublishedCheckValues) {
  const uint8_t text[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(Crc16(0, text, 9), 0xBB3D);              // CRC-16/ARC
  EXPECT_EQ(Crc32Be(0xFFFFFFFFu, text, 9) ^ 0xFFFFFFFFu, 0xFC891918u);  // CRC-32/BZIP2
  EXPECT_EQ(Be32(reinterpret_cast<const uint8_t*>("\xC0\x3B\x39\x98")), kJournalMagic);
}

}  // namespace
