// The Ext4 extent machinery: index-block counts, leaf entries, trees built and read back, and the extent maps of files the kernel fragmented, rebuilt in place and checked by e2fsck.
#include "engine/engine_errors.h"
#include "fs/ext/ext4_extents.h"
#include "fs/ext/ext4_processor.h"
#include "support/build_paths.h"
#include "tests/fs/ext/ext_test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using resizer::BlockRange;
using resizer::BlockRangeList;
using resizer::Ext4fsProcessor;
using orvik_test::RunTool;
using orvik_test::ScratchDir;

// The text of the internal error (0x70001) `f` raises, "" when it raises none.
std::string InternalText(const std::function<void()>& f) {
  try {
    f();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), 0x70001);
    std::basic_string<unsigned short> text;
    e.GetText(text);
    return std::string(text.begin(), text.end());
  }
  return "";
}

int ErrorCode(const std::function<void()>& f) {
  try {
    f();
  } catch (const Common::Error& e) {
    return e.GetCode();
  }
  return 0;
}

// ---- counts and leaf entries ----

TEST(Ext4ExtentCounts, IndexBlocksForCountsTheNodesTheBuilderWrites) {
  struct Case {
    uint32_t n, block_size, blocks, depth;
  };
  const Case cases[] = {
      {0, 4096, 0, 0},    {4, 4096, 0, 0},       {5, 4096, 1, 1},        {340, 4096, 1, 1},
      {341, 4096, 2, 1},  {1360, 4096, 4, 1},    {1361, 4096, 6, 2},     {336, 1024, 4, 1},
      {337, 1024, 6, 2},  {1200, 1024, 16, 2},   {28224, 1024, 340, 2},  {28225, 1024, 343, 3},
      {5, 65536, 1, 1},   {0xFFFFFFFFu, 1024, 51746598, 5},
  };
  for (const Case& c : cases) {
    uint32_t depth = 99;
    EXPECT_EQ(resizer::ext::IndexBlocksFor(c.n, c.block_size, &depth), c.blocks) << c.n << " " << c.block_size;
    EXPECT_EQ(depth, c.depth) << c.n << " " << c.block_size;
  }
}

TEST(Ext4ExtentCounts, LeafEntriesEncodeAndDecodeWithTheUninitialisedMark) {
  struct Case {
    BlockRange extent;
    uint16_t raw_length;
    bool encodable;
  };
  const Case cases[] = {
      {{7, 1000, 1}, 1, true},
      {{7, 1000, 32768}, 32768, true},
      {{7, 1000, 32767, false, true}, 65535, true},
      {{7, 1000, 1, false, true}, 32769, true},
      {{7, 1000, 32768, false, true}, 0, false},
      {{7, 1000, 32769}, 0, false},
      {{7, 1000, 0}, 0, false},
  };
  for (const Case& c : cases) {
    uint8_t entry[12];
    memset(entry, 0xEE, sizeof entry);
    if (!c.encodable) {
      EXPECT_EQ(InternalText([&] { resizer::ext::EncodeExtent(c.extent, entry); }),
                "Internal error: invalid extent length")
          << c.extent.count;
      continue;
    }
    resizer::ext::EncodeExtent(c.extent, entry);
    EXPECT_EQ(resizer::ext::Le16(entry + 4), c.raw_length);
    EXPECT_EQ(resizer::ext::Le16(entry + 6), 0u);  // physical high half
    const BlockRange back = resizer::ext::DecodeExtent(entry);
    EXPECT_EQ(back.logical, c.extent.logical);
    EXPECT_EQ(back.physical, c.extent.physical);
    EXPECT_EQ(back.count, c.extent.count);
    EXPECT_EQ(back.uninitialized, c.extent.uninitialized);
  }
  // A physical start beyond 32 bits reads as 0xFFFFFFFF, so later range checks fail.
  uint8_t entry[12] = {};
  resizer::ext::EncodeExtent({0, 5, 3}, entry);
  resizer::ext::PutLe16(entry + 6, 1);
  EXPECT_EQ(resizer::ext::DecodeExtent(entry).physical, 0xFFFFFFFFu);
}

TEST(Ext4ExtentCounts, LongRangesAreCutIntoExtents) {
  BlockRangeList list, out;
  list.InsertRange({0, 100, 70000});
  BlockRange u{80000, 200000, 40000};
  u.uninitialized = true;
  list.InsertRange(u);
  resizer::ext::SplitIntoExtents(list, out);
  const std::vector<std::vector<uint32_t>> expected = {{0, 100, 32768, 0},          {32768, 32868, 32768, 0},
                                                       {65536, 65636, 4464, 0},     {80000, 200000, 32767, 1},
                                                       {112767, 232767, 7233, 1}};
  ASSERT_EQ(out.RangeCount(), expected.size());
  for (uint32_t i = 0; i < out.RangeCount(); ++i) {
    const BlockRange& r = out.Range(i);
    EXPECT_EQ((std::vector<uint32_t>{r.logical, r.physical, r.count, r.uninitialized ? 1u : 0u}), expected[i]) << i;
  }
  EXPECT_EQ(out.MappedCount(), list.MappedCount());
  EXPECT_EQ(out.Length(), list.Length());
  // A range whose physical end passes 2^32 is refused rather than wrapped.
  BlockRangeList wraps;
  wraps.InsertRange({0, 0xFFFFFFF0u, 0x20});
  EXPECT_EQ(InternalText([&] { resizer::ext::SplitIntoExtents(wraps, out); }), "Internal error: invalid block");
}

// ---- volumes ----

// An ext4 processor placed on an image, superblock and descriptors read.
struct Volume {
  ext_test::Opened opened;
  Ext4fsProcessor* p = nullptr;
  std::string image;

  Volume(const std::string& path, bool writable) : opened(ext_test::Place(path, resizer::kFSExt4, writable)), image(path) {
    p = static_cast<Ext4fsProcessor*>(opened.processor.get());
    p->ReadSuperblock();
    p->volume().ReadGroupDescriptors();
  }
  uint64_t InodeOffset(uint32_t number) const {
    const resizer::ext::InodeIndex index{number - 1};
    const uint32_t per_block = p->volume().geometry().block_size / p->volume().geometry().inode_size;
    return uint64_t{p->volume().GetInodeTableBlockOfInode(index)} * p->volume().geometry().block_size +
           (index.value % per_block) * p->volume().geometry().inode_size;
  }
  std::vector<uint8_t> Inode(uint32_t number) const {
    return orvik_test::ReadBytes(image, InodeOffset(number), p->volume().geometry().inode_size);
  }
};

// One line of `debugfs ex`: a leaf extent, or an index entry and its child node.
struct ExLine {
  bool leaf = false;
  uint32_t level = 0, depth = 0, logical = 0, physical = 0, length = 0;
  bool uninit = false;
};

std::vector<ExLine> DebugfsExtents(const std::string& image, uint32_t inode) {
  const std::string out = RunTool({"debugfs", "-R", "ex <" + std::to_string(inode) + ">", image}).out;
  std::vector<ExLine> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find('/') == std::string::npos || line.find("Level") != std::string::npos) continue;
    std::replace(line.begin(), line.end(), '/', ' ');
    std::vector<std::string> t;
    std::istringstream words(line);
    for (std::string w; words >> w;)
      if (w != "-") t.push_back(w);
    // level depth entry count lstart lend ... ; a leaf: pstart pend length [Uninit]; an index: child length.
    ExLine e;
    e.level = std::stoul(t.at(0));
    e.depth = std::stoul(t.at(1));
    e.leaf = e.level == e.depth;
    e.logical = std::stoul(t.at(4));
    e.physical = std::stoul(t.at(6));
    e.length = std::stoul(t.at(e.leaf ? 8 : 7));
    e.uninit = line.find("Uninit") != std::string::npos;
    lines.push_back(e);
  }
  return lines;
}

// The leaf extents and the index nodes (DFS order, leaf flag) of debugfs's view.
void Expect(const std::vector<ExLine>& lines, const BlockRangeList& list,
            const std::vector<resizer::ext::MappingBlockLocation>& mapping) {
  std::vector<BlockRange> leaves;
  std::vector<resizer::ext::MappingBlockLocation> nodes;
  for (const ExLine& l : lines) {
    if (l.leaf) {
      BlockRange r{l.logical, l.physical, l.length};
      r.uninitialized = l.uninit;
      leaves.push_back(r);
    } else {
      nodes.push_back({l.physical, l.level + 1 == l.depth});
    }
  }
  ASSERT_EQ(list.RangeCount(), leaves.size());
  for (size_t i = 0; i < leaves.size(); ++i) {
    const BlockRange& r = list.Range(static_cast<uint32_t>(i));
    EXPECT_EQ(r.logical, leaves[i].logical) << i;
    EXPECT_EQ(r.physical, leaves[i].physical) << i;
    EXPECT_EQ(r.count, leaves[i].count) << i;
    EXPECT_EQ(r.uninitialized, leaves[i].uninitialized) << i;
  }
  ASSERT_EQ(mapping.size(), nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_EQ(mapping[i].block, nodes[i].block) << i;
    EXPECT_EQ(mapping[i].leaf, nodes[i].leaf) << i;
  }
}

struct FragmentCase {
  uint32_t block_size;
  uint32_t file_blocks;  // written, then every other block punched out
  uint32_t depth;        // of the tree the kernel leaves
};

// A mkfs.ext4 volume whose inode 12 (/f) the kernel wrote and fragmented by
// punching every odd block; the last punched block is then allocated
// again without data (an uninitialised extent).
void MakeFragmented(const std::string& image, const std::string& target, const FragmentCase& c) {
  ext_test::MakeExt(image, 64u << 20,
                    {"-t", "ext4", "-b", std::to_string(c.block_size), "-O", ext_test::kExt4Features});
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  orvik_test::LoopDevice loop(image);
  ASSERT_TRUE(loop.ok());
  orvik_test::Mount mount(loop.path(), target, "ext4");
  ASSERT_TRUE(mount.ok());
  const std::string file = target + "/f";
  orvik_test::WriteFile(file, orvik_test::RandomBytes(size_t{c.file_blocks} * c.block_size, c.file_blocks));
  const int fd = open(file.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fsync(fd), 0);
  uint32_t last = 0;
  for (uint32_t b = 1; b < c.file_blocks; b += 2) {
    ASSERT_EQ(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t{b} * c.block_size, c.block_size), 0);
    last = b;
  }
  ASSERT_EQ(fallocate(fd, 0, off_t{last} * c.block_size, c.block_size), 0);
  ASSERT_EQ(fsync(fd), 0);
  close(fd);
}

std::string Md5OfInode(ScratchDir& dir, const std::string& image, uint32_t inode) {
  const std::string out = dir.Join("dump");
  orvik_test::RunToolOk({"debugfs", "-R", "dump <" + std::to_string(inode) + "> " + out, image});
  return orvik_test::Md5OfFile(out);
}

class Ext4ExtentVolumeTest : public ::testing::TestWithParam<FragmentCase> {};

// The extent map of a kernel-fragmented file equals debugfs's; rebuilt in
// place over its own index blocks (zeroed first) from that map alone, the
// tree is the same to debugfs, the file's bytes are unchanged and e2fsck
// finds nothing.
TEST_P(Ext4ExtentVolumeTest, KernelTreeReadsAsDebugfsAndRebuildsClean) {
  const FragmentCase c = GetParam();
  ScratchDir dir;
  const std::string image = dir.Join("v.img");
  MakeFragmented(image, dir.Join("mnt"), c);
  if (HasFatalFailure()) return;
  constexpr uint32_t kFile = 12;
  const std::vector<ExLine> before = DebugfsExtents(image, kFile);
  const std::string md5 = Md5OfInode(dir, image, kFile);
  ASSERT_FALSE(md5.empty());
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(before.front().depth, c.depth);
  {
    Volume v(image, true);
    std::vector<uint8_t> inode = v.Inode(kFile);
    BlockRangeList list;
    std::vector<resizer::ext::MappingBlockLocation> mapping;
    v.p->walker().CollectInodeLocations(list, inode.data(), mapping);
    Expect(before, list, mapping);
    ASSERT_EQ(v.p->walker().CountFileBlocks(list), v.p->walker().GetInodeBlockCount(inode.data()));

    // The builder's order: the nodes of level 1, then of level 2 ..., the leaves last.
    std::vector<uint32_t> blocks;
    for (bool leaf : {false, true})
      for (const auto& m : mapping)
        if (m.leaf == leaf) blocks.push_back(m.block);
    ASSERT_EQ(blocks.size(), resizer::ext::IndexBlocksFor(list.RangeCount(), c.block_size));
    for (uint32_t b : blocks)
      orvik_test::WriteBytes(image, uint64_t{b} * c.block_size, std::vector<uint8_t>(c.block_size, 0));
    std::vector<uint8_t> rebuilt = inode;
    memset(rebuilt.data() + 40, 0, 60);
    v.p->walker().BuildIndirectBlocks(rebuilt.data(), list, blocks.data(), static_cast<uint32_t>(blocks.size()), false);
    EXPECT_EQ(v.p->sectors_written(), uint64_t{blocks.size()} * c.block_size / 512);
    orvik_test::WriteBytes(image, v.InodeOffset(kFile), rebuilt);
  }
  const orvik_test::ToolResult fsck = RunTool({"e2fsck", "-fn", image});
  EXPECT_EQ(fsck.status, 0) << fsck.out;
  EXPECT_EQ(Md5OfInode(dir, image, kFile), md5);
  // The full read passes, and the image of the used blocks holds the same file.
  {
    Volume v(image, false);
    EXPECT_EQ(ErrorCode([&] { v.p->ReadControlStructures(0, nullptr); }), 0);
  }
  const std::string out = dir.Join("out.img");
  ASSERT_EQ(RunTool({orvik_test::BuildPath("orvik"), "image", image, out}).status, 0);
  const orvik_test::ToolResult out_fsck = RunTool({"e2fsck", "-fn", out});
  EXPECT_EQ(out_fsck.status, 0) << out_fsck.out;
  EXPECT_EQ(Md5OfInode(dir, out, kFile), md5);
  const std::vector<ExLine> after = DebugfsExtents(image, kFile);
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].leaf, before[i].leaf) << i;
    EXPECT_EQ(after[i].logical, before[i].logical) << i;
    EXPECT_EQ(after[i].physical, before[i].physical) << i;
    EXPECT_EQ(after[i].length, before[i].length) << i;
    EXPECT_EQ(after[i].uninit, before[i].uninit) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Fragments, Ext4ExtentVolumeTest,
                         ::testing::Values(FragmentCase{4096, 6, 0}, FragmentCase{1024, 40, 1},
                                           FragmentCase{4096, 700, 1}, FragmentCase{1024, 2400, 2},
                                           FragmentCase{4096, 3000, 2}));

// Trees of every depth up to 3, built over scratch blocks of a real volume
// and walked back by the processor: the same extents, the nodes in the
// builder's order, every header and entry as the format wants.
TEST(Ext4ExtentTrees, BuiltTreesOfEveryDepthReadBack) {
  ScratchDir dir;
  const std::string image = dir.Join("v.img");
  ext_test::MakeExt(image, 64u << 20, {"-t", "ext4", "-b", "1024", "-O", ext_test::kExt4Features});
  Volume v(image, true);
  for (uint32_t n : {0u, 3u, 4u, 5u, 84u, 85u, 336u, 337u, 7056u, 28225u}) {
    SCOPED_TRACE(n);
    BlockRangeList list;
    for (uint32_t i = 0; i < n; ++i) {
      BlockRange r{3 * i, 40000 + (i % 1000) * 3, 1 + i % 2};
      r.uninitialized = i % 7 == 3;
      list.InsertRange(r);
    }
    uint32_t depth = 0;
    const uint32_t needed = resizer::ext::IndexBlocksFor(n, 1024, &depth);
    std::vector<uint32_t> blocks(needed);
    for (uint32_t i = 0; i < needed; ++i) blocks[i] = 20000 + i;
    std::vector<uint8_t> inode(v.p->volume().geometry().inode_size, 0);
    resizer::ext::PutLe16(inode.data(), 0x8000);
    resizer::ext::PutLe32(inode.data() + 32, resizer::ext::kInodeFlagExtents);
    resizer::ext::ExtentTreeBuilder builder(v.p->walker().access(), inode.data(), list, false);
    EXPECT_EQ(builder.GetIndirectBlocksNeeded(), needed);
    EXPECT_EQ(builder.depth(), depth);
    EXPECT_EQ(InternalText([&] { builder.Build(blocks.data(), needed + 1); }),
              "Internal error: invalid amount of indirects given");
    builder.Build(blocks.data(), needed);
    EXPECT_EQ(builder.total_blocks(), needed);
    const resizer::ext::ExtentHeaderView root(inode.data() + 40);
    EXPECT_EQ(root.magic(), resizer::ext::kExtentMagic);
    EXPECT_EQ(root.max(), 4u);
    EXPECT_EQ(root.depth(), depth);

    BlockRangeList back;
    std::vector<resizer::ext::MappingBlockLocation> mapping;
    v.p->walker().CollectInodeLocations(back, inode.data(), mapping);
    ASSERT_EQ(back.RangeCount(), n);
    for (uint32_t i = 0; i < n; ++i) {
      EXPECT_EQ(back.Range(i).logical, list.Range(i).logical);
      EXPECT_EQ(back.Range(i).physical, list.Range(i).physical);
      EXPECT_EQ(back.Range(i).count, list.Range(i).count);
      EXPECT_EQ(back.Range(i).uninitialized, list.Range(i).uninitialized);
    }
    // Every given block is a node of the tree; the leaves are the last ceil(n / 84).
    ASSERT_EQ(mapping.size(), needed);
    std::vector<uint32_t> seen;
    uint32_t leaves = 0;
    for (const auto& m : mapping) {
      seen.push_back(m.block);
      leaves += m.leaf ? 1 : 0;
      if (m.leaf) {
        EXPECT_GE(m.block, 20000 + needed - (n + 83) / 84);
      }
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, blocks);
    EXPECT_EQ(leaves, depth == 0 ? 0 : (n + 83) / 84);
  }
}

TEST(Ext4ExtentTrees, TheBuilderRefusesBlockMappedInodes) {
  ScratchDir dir;
  const std::string image = dir.Join("v.img");
  ext_test::MakeExt(image, 8u << 20, {"-t", "ext4", "-O", ext_test::kExt4Features});
  Volume v(image, false);
  BlockRangeList list;
  list.InsertRange({0, 100, 1});
  std::vector<uint8_t> inode(v.p->volume().geometry().inode_size, 0);
  EXPECT_EQ(InternalText([&] { resizer::ext::ExtentTreeBuilder b(v.p->walker().access(), inode.data(), list, true); }),
            "Internal error: only extents inodes are supported here");
}

}  // namespace
