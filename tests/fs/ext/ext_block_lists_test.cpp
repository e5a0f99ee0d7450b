// Block-range lists (lookup, append, insert) and the block-map builder, which rebuilds files of mke2fs volumes byte for byte over their own indirect blocks.
#include "engine/engine_errors.h"
#include "fs/ext/ext2_inode_walk.h"
#include "fs/ext/ext2_processor.h"
#include "tests/fs/ext/ext_test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using resizer::BlockRange;
using resizer::BlockRangeList;
using resizer::Ext2fsProcessor;
using orvik_test::RunTool;
using orvik_test::ScratchDir;

// The code of the error `f` raises (0 for none) and, for internal errors, its text.
std::pair<int, std::string> ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Common::Error& e) {
    // GetText fills a string of 16-bit units; copying them into chars one by one is enough for the
    // plain ASCII messages compared here.
    std::basic_string<unsigned short> text;
    e.GetText(text);
    // The text is returned for code 0x70001 alone, so a test that expects another class compares
    // only the first member of the pair.
    return {e.GetCode(), e.GetCode() == 0x70001 ? std::string(text.begin(), text.end()) : ""};
  }
  return {0, ""};
}

TEST(ExtBlockRangeList, AppendMergesOnlyContinuingBlocks) {
  BlockRangeList list;
  list.AppendBlock(4, 99);
  list.AppendBlock(5, 100);  // continues (4, 99)
  list.AppendBlock(6, 200);  // another physical run
  list.AppendBlock(7, 0);    // a hole adds nothing
  list.AppendBlock(9, 201);  // logically apart
  // The five appends leave the ranges 4-5, 6 and 9. Length is the last logical block plus one, 10,
  // holes included, while MappedCount adds up 2 + 1 + 1.
  ASSERT_EQ(list.RangeCount(), 3u);
  EXPECT_EQ(list.Range(0).count, 2u);
  EXPECT_EQ(list.Length(), 10u);
  EXPECT_EQ(list.MappedCount(), 4u);
  EXPECT_TRUE(list.IsSparse());
  // The last lookup goes back to block 4 after block 9, so Map has to answer correctly when the
  // queries do not ascend.
  const std::pair<uint32_t, uint32_t> maps[] = {{0, 0}, {4, 99}, {5, 100}, {6, 200}, {7, 0}, {8, 0}, {9, 201}, {4, 99}};
  for (const auto& m : maps) EXPECT_EQ(list.Map(m.first), m.second) << m.first;
  // A hole inside the list maps to 0, but a block at or past Length is an error: 8 gives 0 and 10
  // raises.
  EXPECT_EQ(ErrorOf([&] { list.Map(10); }).first, 0x70012);
  // Block 7 lies in a hole, and Find gives index 2, the range at 9: the first range that ends
  // beyond the block. Past the last range there is none to give.
  EXPECT_EQ(list.Find(7), std::optional<uint32_t>(2));
  EXPECT_EQ(list.Find(5), std::optional<uint32_t>(0));
  EXPECT_EQ(list.Find(10), std::nullopt);
}

TEST(ExtBlockRangeList, InsertKeepsOrderAndRefusesOverlapsAndEmptyRanges) {
  BlockRangeList list;
  // The ranges arrive out of order. The third one, 50-99, ends exactly where 100-109 begins, which
  // counts as touching and not as overlap.
  list.InsertRange({100, 5000, 10});
  list.InsertRange({0, 7000, 5});
  list.InsertRange({50, 9000, 50});
  ASSERT_EQ(list.RangeCount(), 3u);
  EXPECT_EQ(list.Range(0).logical, 0u);
  EXPECT_EQ(list.Range(1).logical, 50u);
  EXPECT_EQ(list.Range(2).logical, 100u);
  EXPECT_EQ(list.Length(), 110u);
  EXPECT_EQ(list.MappedCount(), 65u);
  // In turn: the last block of 0-4, a range running from 99 into 100, one inside 100-109, one that
  // covers everything, an empty one, and one whose end wraps past 32 bits (0xFFFFFFF0 + 0x20 =
  // 0x10).
  const BlockRange bad[] = {{4, 1, 1}, {99, 1, 2}, {105, 1, 1}, {0, 1, 200}, {20, 1, 0}, {0xFFFFFFF0u, 1, 0x20}};
  for (const BlockRange& r : bad) EXPECT_EQ(ErrorOf([&] { list.InsertRange(r); }).first, 0x70012) << r.logical;
  EXPECT_EQ(list.RangeCount(), 3u);
  EXPECT_EQ(ErrorOf([&] { list.Range(3); }).second, "Internal error: invalid range index");
  BlockRangeList other;
  other.Swap(list);
  EXPECT_EQ(list.RangeCount(), 0u);
  // Logical 109 is the last block of the range {100, 5000, 10}, hence 5000 + 9; the ranges moved
  // over whole with Swap.
  EXPECT_EQ(other.Map(120 - 11), 5009u);
  other.Reset();
  EXPECT_EQ(other.Length(), 0u);
}

TEST(ExtBlockLists, IndirectCountsFollowTheBlockMapLevels) {
  struct Case {
    uint32_t n, block_size, count;
  };
  // A mapping block holds block_size / 4 pointers, so 1024 or 256 here, after the 12 direct ones.
  // Block 13 + 1024 adds a double-indirect block and one block below it, giving 3. With 1 KiB
  // blocks, one block past the double-indirect reach of 258 mapping blocks adds a triple, a double
  // and a single one: 261.
  const Case cases[] = {{12, 4096, 0},          {13, 4096, 1},  {12 + 1024, 4096, 1}, {13 + 1024, 4096, 3},
                        {12 + 256 + 65536, 1024, 1 + 256 + 1}, {12 + 256 + 65536 + 1, 1024, 257 + 2 + 2}};
  for (const Case& c : cases) EXPECT_EQ(resizer::ExtInodeWalker::CountIndirectBlocks(c.n, c.block_size), c.count) << c.n;
  // More than one triple-indirect block's worth.
  const uint32_t too_many = 12 + 256 + 65536 + 256u * 65536 + 1;
  // With 1 KiB blocks the map ends at 12 + 256 + 65536 + 16777216 = 16843020 blocks, and this
  // count is one more.
  EXPECT_EQ(ErrorOf([&] { resizer::ExtInodeWalker::CountIndirectBlocks(too_many, 1024); }).second,
            "Internal error: too many indirect blocks");
  EXPECT_EQ(ErrorOf([&] { resizer::ExtInodeWalker::CountIndirectBlocks(100, 0); }).second, "Internal error: invalid block size");
  // A builder of a processor that has read no superblock.
  auto blank = resizer::CreateProcessor(resizer::kFSExt2);
  BlockRangeList list;
  std::vector<uint8_t> inode(128, 0);
  EXPECT_EQ(ErrorOf([&] { static_cast<Ext2fsProcessor&>(*blank).walker().BuildIndirectBlocks(inode.data(), list, nullptr, 0, true); })
                .second,
            "Internal error: invalid block size");
}

// The location visitor plus each mapping block with its level.
class Recorder : public resizer::ext::LocationVisitor {
 public:
  Recorder(Ext2fsProcessor& p, BlockRangeList& list) : LocationVisitor(p.block_count(), list, true) {}
  // The base call has to stay, since it is what fills the block list during the walk; the override
  // only adds the record of mapping blocks.
  void ProcessBlock(uint32_t block, bool mapping) override {
    LocationVisitor::ProcessBlock(block, mapping);
    if (mapping) levels[mapping_level()].push_back(block);
  }
  std::vector<uint32_t> levels[3];
};

// The parameter is the file's length in 1 KiB blocks, and also the seed of its contents.
class ExtBlockMapRebuildTest : public ::testing::TestWithParam<uint32_t> {};

// A file of mke2fs -d rebuilt over its own indirect blocks from its block
// list alone: every mapping block and the inode's block area come out as
// mke2fs wrote them, and e2fsck and the file's digest agree.
TEST_P(ExtBlockMapRebuildTest, RebuildsTheBlockMapOfMke2fs) {
  const uint32_t blocks = GetParam();
  ScratchDir dir;
  const std::string tree = dir.Join("tree"), image = dir.Join("v.img");
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  // Random contents keep the file free of holes, which the IsSparse check below expects and the
  // builder requires.
  orvik_test::WriteFile(tree + "/f", orvik_test::RandomBytes(size_t{blocks} * 1024, blocks));
  ext_test::MakeExt(image, 96u << 20, {"-t", "ext2", "-b", "1024", "-d", tree});
  const std::string md5_before = orvik_test::Md5OfFile(tree + "/f");
  ext_test::Opened o = ext_test::Place(image, resizer::kFSExt2, true);
  auto* p = static_cast<Ext2fsProcessor*>(o.processor.get());
  p->ReadSuperblock();
  p->volume().ReadGroupDescriptors();
  const resizer::ext::InodeIndex index{11};  // inode 12, the file
  // The inode's slot within its table block is the index modulo the inodes per block. With
  // 256-byte inodes, 11 % 4 = 3 puts it 768 bytes into the block.
  const uint64_t offset =
      uint64_t{p->volume().GetInodeTableBlockOfInode(index)} * 1024 +
      (index.value % (1024 / p->volume().geometry().inode_size)) * p->volume().geometry().inode_size;
  std::vector<uint8_t> inode = orvik_test::ReadBytes(image, offset, p->volume().geometry().inode_size);

  BlockRangeList list;
  Recorder recorder(*p, list);
  p->walker().WalkInodeBlocks(recorder, inode.data());
  EXPECT_EQ(list.Length(), blocks);
  EXPECT_FALSE(list.IsSparse());
  EXPECT_EQ(p->walker().CountFileBlocks(list), p->walker().GetInodeBlockCount(inode.data()));
  // The builder takes its blocks in this order. For 66000 blocks it is 258 level-1 blocks, 2
  // level-2 blocks and 1 triple-indirect block, 261 in total.
  std::vector<uint32_t> order;  // level-1 blocks, level-2 blocks, the triple-indirect block
  for (const auto& level : recorder.levels) order.insert(order.end(), level.begin(), level.end());
  ASSERT_EQ(order.size(), resizer::ExtInodeWalker::CountIndirectBlocks(blocks, 1024));
  std::vector<std::vector<uint8_t>> before;
  // The old contents are saved and then zeroed on the volume, so a mapping block the builder
  // failed to write cannot pass the comparison by still holding its old pointers.
  for (uint32_t b : order) {
    before.push_back(ext_test::Block(image, b, 1024));
    orvik_test::WriteBytes(image, uint64_t{b} * 1024, std::vector<uint8_t>(1024, 0));
  }
  std::vector<uint8_t> rebuilt = inode;
  // The block area is 15 pointers of 4 bytes at offset 40. Filling it with 0xAB shows a pointer
  // the builder leaves unset, including the unused ones that must come out as mke2fs left them.
  memset(rebuilt.data() + 40, 0xAB, 60);
  EXPECT_EQ(ErrorOf([&] { p->walker().BuildIndirectBlocks(rebuilt.data(), list, order.data(), uint32_t(order.size()) + 1, false); })
                .second,
            "Internal error: invalid amount of indirects given");
  p->walker().BuildIndirectBlocks(rebuilt.data(), list, order.data(), static_cast<uint32_t>(order.size()), false);
  // Comparing the whole inode also proves that nothing outside the block area changed.
  EXPECT_EQ(rebuilt, inode);
  // The processor is released before the disk it was placed on, and both before the image is read
  // back and given to the outside tools.
  o.processor.reset();
  o.disk.reset();
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(ext_test::Block(image, order[i], 1024), before[i]) << i;
  const orvik_test::ToolResult fsck = RunTool({"e2fsck", "-fn", image});
  EXPECT_EQ(fsck.status, 0) << fsck.out;
  const std::string out = dir.Join("dump");
  orvik_test::RunToolOk({"debugfs", "-R", "dump /f " + out, image});
  EXPECT_EQ(orvik_test::Md5OfFile(out), md5_before);
}

// Direct blocks only, single indirect, double indirect, triple indirect (1 KiB blocks).
INSTANTIATE_TEST_SUITE_P(Sizes, ExtBlockMapRebuildTest, ::testing::Values(12u, 200u, 12u + 256 + 700, 66000u));

TEST(ExtBlockLists, SparseListsAreRefusedByTheBlockMapBuilder) {
  ScratchDir dir;
  const std::string image = dir.Join("v.img");
  ext_test::MakeExt(image, 8u << 20, {"-t", "ext2", "-b", "1024"});
  ext_test::Opened o = ext_test::Place(image, resizer::kFSExt2, false);
  auto* p = static_cast<Ext2fsProcessor*>(o.processor.get());
  p->ReadSuperblock();
  BlockRangeList list;
  // The ranges cover blocks 0-1 and 5-6, leaving 2-4 as a hole. Seven blocks fit the direct
  // pointers, so no indirect blocks are missing and the hole alone is the ground for refusal.
  list.InsertRange({0, 300, 2});
  list.InsertRange({5, 400, 2});
  std::vector<uint8_t> inode(p->volume().geometry().inode_size, 0);
  EXPECT_EQ(ErrorOf([&] { p->walker().CountFileBlocks(list); }).second, "Internal error: unsupported for sparse files");
  EXPECT_EQ(ErrorOf([&] { p->walker().BuildIndirectBlocks(inode.data(), list, nullptr, 0, true); }).second,
            "Internal error: unsupported for sparse files");
}

}  // namespace
