// The JFS views on images made by mkfs.jfs: every field read checked against jfs_debugfs, and the map bit order.
#include "fs/jfs/jfs_structures.h"
#include "fs/jfs/jfs_superblock_validator.h"
#include "tests/fs/jfs/jfs_test_support.h"

#include <gtest/gtest.h>

namespace {

using namespace resizer::jfs;
using jfs_test::DebugfsFields;
using jfs_test::Number;
using orvik_test::ReadBytes;
using orvik_test::ScratchDir;

class JfsStructures : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!orvik_test::HaveTool("mkfs.jfs")) GTEST_SKIP() << "jfsutils missing";
    jfs_test::MakeJfs(image_, 64 << 20, "FIXTURE");
  }
  std::vector<uint8_t> Page(uint64_t byte) const { return ReadBytes(image_, byte, kPageSize); }

  ScratchDir dir_;
  const std::string image_ = dir_.Join("jfs.img");
};

TEST_F(JfsStructures, SuperblockFieldsAreThoseJfsDebugfsShows) {
  const std::vector<uint8_t> page = Page(kPrimarySuperblockOffset);
  const SuperblockView sb{page.data()};
  auto su = DebugfsFields(image_, "su");
  ASSERT_TRUE(sb.magic_ok());
  EXPECT_EQ(sb.version(), Number(su["s_version"]));
  EXPECT_EQ(sb.size_sectors(), Number(su["s_size"]));
  EXPECT_EQ(sb.block_size(), Number(su["s_bsize"]));
  EXPECT_EQ(sb.sector_size(), Number(su["s_pbsize"]));
  EXPECT_EQ(sb.ag_size(), Number(su["s_agsize"]));
  EXPECT_EQ(sb.flags(), Number(su["s_flag"]));
  EXPECT_EQ(sb.flags(), kFormatFlags);
  EXPECT_EQ(sb.state(), Number(su["s_state"]));
  EXPECT_EQ(sb.log_extent().length(), Number(su["s_logpxd.len"]));
  EXPECT_EQ(sb.log_extent().address(), Number(su["s_logpxd.addr2"]));
  EXPECT_EQ(sb.fsck_extent().length(), Number(su["s_fsckpxd.len"]));
  EXPECT_EQ(sb.fsck_extent().address(), Number(su["s_fsckpxd.addr2"]));
  EXPECT_EQ(sb.time_seconds(), Number(su["s_time.tv_sec"]));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sb.volume_name()), 7), su["s_fpack"].substr(1, 7));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sb.label()), 8), std::string("FIXTURE", 8));

  // The layout formulas place the secondary aggregate inode table where the
  // superblock records it, and the fsck area at B.
  const uint32_t blocks = static_cast<uint32_t>(sb.size_sectors() / (sb.block_size() / sb.sector_size()));
  EXPECT_EQ(FixedMetadataEnd(blocks, sb.block_size()) - kInodeExtentBytes / sb.block_size(),
            Number(su["s_ait2.addr2"]));
  EXPECT_EQ(PxdView{page.data() + sb::kSecondaryInodeTable}.length(), Number(su["s_ait2.len"]));
  EXPECT_EQ(sb.fsck_extent().address(), blocks);
  // The copy at 61440 describes the same volume (jfs_tune raises the
  // version of the primary only).
  const std::vector<uint8_t> copy = Page(kSecondarySuperblockOffset);
  const SuperblockView second{copy.data()};
  EXPECT_TRUE(second.magic_ok());
  EXPECT_EQ(second.size_sectors(), sb.size_sectors());
  EXPECT_EQ(second.log_extent().address(), sb.log_extent().address());
  EXPECT_EQ(0, std::memcmp(second.label(), sb.label(), sb::kLabelBytes));
}

TEST_F(JfsStructures, BlockMapInodeAndControlPageAreThoseJfsDebugfsShows) {
  const std::vector<uint8_t> table = Page(kAggregateInodeTableOffset);
  const InodeView inode{table.data() + kBlockMapInode * kInodeSize};
  auto i2 = DebugfsFields(image_, "i 2 a");
  EXPECT_EQ(inode.number(), Number(i2["di_number"]));
  EXPECT_EQ(inode.fileset(), Number(i2["di_fileset"]));
  EXPECT_EQ(inode.generation(), Number(i2["di_gen"]));
  EXPECT_EQ(inode.extent().length(), Number(i2["di_ixpxd.len"]));
  EXPECT_EQ(inode.extent().address(), Number(i2["di_ixpxd.addr2"]));
  EXPECT_EQ(inode.size(), Number(i2["di_size"]));
  EXPECT_EQ(inode.blocks(), Number(i2["di_nblocks"]));
  EXPECT_EQ(inode.links(), Number(i2["di_nlink"]));
  EXPECT_EQ(inode.mode(), Number(i2["di_mode"]));
  EXPECT_EQ(inode.next_index(), Number(i2["di_next_index"]));
  const XtreeView root{inode.tree_root(), xt::kRootEntries};
  ASSERT_TRUE(root.entries_in_bounds());
  EXPECT_TRUE(root.is_root() && root.is_leaf());
  EXPECT_EQ(root.next_index(), 3);
  EXPECT_EQ(uint64_t{root.entry(2).address()} * 4096, kBlockMapOffset);

  const std::vector<uint8_t> control = Page(kBlockMapOffset);
  const BlockMapControlView map{control.data()};
  auto dm = DebugfsFields(image_, "dm");
  EXPECT_EQ(map.blocks(), Number(dm["dn_mapsize"]));
  EXPECT_EQ(map.free_blocks(), Number(dm["dn_nfree"]));
  EXPECT_EQ(map.group_count(), Number(dm["dn_numag"]));
  EXPECT_EQ(map.ag_size(), Number(dm["dn_agsize"]));
  // The map file holds P pages: its control pages, its dmaps and the spare page.
  EXPECT_EQ(inode.blocks(), BlockMapPages(static_cast<uint32_t>(map.blocks())));
  const std::vector<uint8_t> last_page =
      Page(kBlockMapOffset + uint64_t{DmapPage(DmapCount(map.blocks()) - 1)} * kPageSize);
  const DmapView last{last_page.data()};
  EXPECT_EQ(last.start(), (DmapCount(map.blocks()) - 1) * uint64_t{kBlocksPerDmap});
}

TEST_F(JfsStructures, FilesetIagAndInodeMapControlAreThoseJfsDebugfsShows) {
  const std::vector<uint8_t> sbp = Page(kPrimarySuperblockOffset);
  const SuperblockView sb{sbp.data()};
  const uint32_t blocks = static_cast<uint32_t>(sb.size_sectors() / 8);
  const uint64_t map = uint64_t{FixedMetadataEnd(blocks, 4096)} * 4096 + kInodeExtentBytes;
  const std::vector<uint8_t> control_page = Page(map);
  const InodeMapControlView control{control_page.data()};
  const std::vector<uint8_t> iag_page = Page(map + kPageSize);
  const IagView iag{iag_page.data()};
  auto ia = DebugfsFields(image_, "ia 0");
  EXPECT_EQ(iag.number(), Number(ia["iagnum"]));
  EXPECT_EQ(iag.ag_start(), Number(ia["agstart"]));
  EXPECT_EQ(Common::Le32(iag_page.data() + iag::kExtentSummary), std::strtoul(ia["extsmap[0]"].c_str(), nullptr, 16));
  EXPECT_EQ(Common::Le32(iag_page.data() + iag::kFreeInodes), Number(ia["nfreeinos"]));
  EXPECT_TRUE(iag.extent_backed(0));
  EXPECT_FALSE(iag.extent_backed(1));
  // The first inode extent is the one at E, right after the secondary table.
  EXPECT_EQ(iag.extent(0).address(), FixedMetadataEnd(blocks, 4096));
  EXPECT_EQ(iag.extent(0).length(), kInodeExtentBytes / 4096);
  EXPECT_EQ(control.backed_inodes(), 32u);
  EXPECT_EQ(control.free_inodes(), Number(ia["nfreeinos"]));
  EXPECT_EQ(control.blocks_per_extent(), 4u);
}

// The summary trees mkfs.jfs wrote are the ones InitBuddyTree builds from
// the same leaves: every dmap's over its working map, the level-0 control
// page's over the dmaps' roots, and the control page's root as the map's
// largest free buddy.
TEST_F(JfsStructures, SummaryTreesAreThoseMkfsWrote) {
  const std::vector<uint8_t> control_page = Page(kBlockMapOffset);
  const uint32_t blocks = static_cast<uint32_t>(BlockMapControlView{control_page.data()}.blocks());
  std::vector<int8_t> level0(dmapctl::kTreeNodes, -1);
  for (uint32_t d = 0; d < DmapCount(blocks); ++d) {
    const std::vector<uint8_t> page = Page(kBlockMapOffset + uint64_t{DmapPage(d)} * kPageSize);
    std::vector<int8_t> tree(dmap::kTreeNodes, 0);
    for (uint32_t w = 0; w < dmap::kMapWords; ++w)
      tree[85 + w] = DmapLeafValue(Common::Le32(page.data() + dmap::kWorkingMap + 4 * w));
    const int8_t root = InitBuddyTree(tree.data(), dmap::kMapWords, 5);
    EXPECT_EQ(0, std::memcmp(tree.data(), page.data() + dmap::kTree, dmap::kTreeNodes)) << "dmap " << d;
    EXPECT_EQ(static_cast<int8_t>(page[dmap::kMinLeafValue]), 5);
    level0[341 + d] = root;
  }
  const std::vector<uint8_t> l0 = Page(kBlockMapOffset + 3 * kPageSize);
  const int8_t root = InitBuddyTree(level0.data(), kDmapsPerControlPage, 13);
  EXPECT_EQ(0, std::memcmp(level0.data(), l0.data() + dmapctl::kTree, dmapctl::kTreeNodes));
  EXPECT_EQ(static_cast<int8_t>(control_page[bmap::kMaxFreeBuddy]), root);
}

TEST(JfsBuddyTree, LeafValuesAndExponents) {
  EXPECT_EQ(DmapLeafValue(0), 5);
  EXPECT_EQ(DmapLeafValue(0x0000FFFF), 4);
  EXPECT_EQ(DmapLeafValue(0x80000000), 4);
  EXPECT_EQ(DmapLeafValue(0xFFFFFFFF), -1);
  EXPECT_EQ(DmapLeafValue(0x80808080), 2);   // 1000 0000: the last four items free
  EXPECT_EQ(DmapLeafValue(0xAAAAAAAA), 0);   // single free items, no aligned free pair
  EXPECT_EQ(DmapLeafValue(0xFFFFFF7F), 0);
  EXPECT_EQ(Log2Exact(0), 0);
  EXPECT_EQ(Log2Exact(1), 0);
  EXPECT_EQ(Log2Exact(8192), 13);
  EXPECT_EQ(Log2Exact(24576), -1);
  EXPECT_TRUE(IsPowerOfTwo(0));
  EXPECT_FALSE(IsPowerOfTwo(3));
}

TEST(JfsMapBitOrder, TheFirstItemIsTheWordsMostSignificantBit) {
  struct Case {
    uint32_t word;
    uint32_t items;
    std::vector<uint8_t> bytes;
  };
  const std::vector<Case> cases = {
      {0x80000000u, 32, {0x01, 0, 0, 0}},     // item 0: bit 0 of byte 0
      {0x00000001u, 32, {0, 0, 0, 0x80}},     // item 31: bit 7 of byte 3
      {0x00800000u, 32, {0, 0x01, 0, 0}},     // item 8: bit 0 of byte 1
      {0xC0000003u, 32, {0x03, 0, 0, 0xC0}},
      {0xFFFFFFFFu, 5, {0x1F}},               // a partial byte takes only its items
  };
  for (const Case& c : cases) {
    uint8_t word[4];
    Common::PutLe32(word, c.word);
    std::vector<uint8_t> out(c.bytes.size(), 0);
    MapWordsToBitmapBytes(word, c.items, out.data());
    EXPECT_EQ(out, c.bytes) << std::hex << c.word;
    for (uint32_t i = 0; i < c.items; ++i)
      EXPECT_EQ(MapItem(word, i), (out[i / 8] >> (i % 8) & 1) != 0) << std::hex << c.word << " item " << i;
  }
}

}  // namespace
