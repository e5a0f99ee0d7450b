// The ext inode walker over its block access alone: walks and map rebuilds with no processor behind them.
#include "fs/ext/ext4_extents.h"
#include "fs/ext/ext_block_access.h"
#include "fs/ext/ext_volume.h"

#include "engine/engine_errors.h"
#include "fs/ext/ext2_processor.h"
#include "tests/fs/ext/ext_test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using resizer::BlockRange;
using resizer::BlockRangeList;
using resizer::ext::MappingBlockLocation;
using orvik_test::ScratchDir;

// An ExtBlockAccess over the bytes of an image held in memory: reads count
// and come from the bytes, writes land in the bytes and are recorded by
// block. The volume adopts the geometry and superblock a processor validated.
class MemoryAccess final : public resizer::ExtBlockAccess {
 public:
  MemoryAccess(std::vector<uint8_t> bytes, const resizer::ext::ExtGeometry& geometry, uint32_t block_count)
      : bytes_(std::move(bytes)), block_count_(block_count), volume_(block_count_) {
    volume_.Adopt(geometry);
    volume_.TakeFirstBytes(bytes_.data());
  }
  const resizer::ExtVolume& volume() const override { return volume_; }
  uint32_t block_count() const override { return block_count_; }
  uint32_t sector_size() const override { return 512; }
  void ReadBlocks(uint32_t first, uint32_t count, void* buffer) override {
    const size_t bs = volume_.geometry().block_size;
    ASSERT_LE((uint64_t{first} + count) * bs, bytes_.size());
    std::memcpy(buffer, bytes_.data() + first * bs, count * bs);
    reads += count;
  }
  void WriteBlockList(const uint32_t* blocks, uint32_t count, const void* buffer) override {
    const size_t bs = volume_.geometry().block_size;
    for (uint32_t i = 0; i < count; ++i) {
      ASSERT_LT(blocks[i], block_count_);
      std::memcpy(bytes_.data() + blocks[i] * bs, static_cast<const uint8_t*>(buffer) + i * bs, bs);
      written.push_back(blocks[i]);
    }
  }

  // The volume for its own reads (the descriptor table).
  resizer::ExtVolume& mutable_volume() { return volume_; }

  uint64_t reads = 0;
  std::vector<uint32_t> written;

 private:
  std::vector<uint8_t> bytes_;
  uint32_t block_count_;
  resizer::ExtVolume volume_;
};

bool SameRanges(const BlockRangeList& a, const BlockRangeList& b) {
  if (a.RangeCount() != b.RangeCount()) return false;
  for (uint32_t i = 0; i < a.RangeCount(); ++i) {
    const BlockRange &x = a.ranges()[i], &y = b.ranges()[i];
    if (x.logical != y.logical || x.physical != y.physical || x.count != y.count) return false;
  }
  return true;
}

// A file of 600 four-block pieces with holes between them (an extent tree of
// depth 2 on 1 KiB blocks) walked by an Ext4 walker built on a memory access:
// the same data ranges and mapping blocks as the processor's own walker, read
// through the access; rebuilt over its own node blocks, the tree is written
// through the access to exactly those blocks and walks back to the same ranges.
TEST(ExtBlockAccess, TheExtentWalkerAndBuilderNeedOnlyTheAccess) {
  ScratchDir dir;
  const std::string tree = dir.Join("tree"), image = dir.Join("v.img");
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  std::vector<uint8_t> file;
  for (uint32_t k = 0; k < 600; ++k) {
    const std::vector<uint8_t> piece = orvik_test::RandomBytes(4096, k + 1);
    file.insert(file.end(), piece.begin(), piece.end());
    file.insert(file.end(), 4096, 0);
  }
  orvik_test::WriteFile(tree + "/f", file);
  const uint64_t size = 16u << 20;
  ext_test::MakeExt(image, size, {"-t", "ext4", "-b", "1024", "-O", ext_test::kExt4Features, "-d", tree});
  ext_test::Opened o = ext_test::Place(image, resizer::kFSExt4, false);
  auto* p = static_cast<resizer::Ext2fsProcessor*>(o.processor.get());
  p->ReadSuperblock();
  p->volume().ReadGroupDescriptors();
  const resizer::ext::InodeIndex index{11};  // inode 12, the file
  const uint32_t inode_size = p->volume().geometry().inode_size;
  const uint64_t offset = uint64_t{p->volume().GetInodeTableBlockOfInode(index)} * 1024 +
                          (index.value % (1024 / inode_size)) * inode_size;
  std::vector<uint8_t> inode = orvik_test::ReadBytes(image, offset, inode_size);

  BlockRangeList expected;
  std::vector<MappingBlockLocation> expected_mapping;
  p->walker().CollectInodeLocations(expected, inode.data(), expected_mapping);
  ASSERT_GE(expected.RangeCount(), 600u);  // a piece split by a metadata block gives two

  MemoryAccess access(orvik_test::ReadBytes(image, 0, size), p->volume().geometry(), p->block_count());
  o.processor.reset();
  o.disk.reset();
  resizer::Ext4InodeWalker walker(access);
  BlockRangeList list;
  std::vector<MappingBlockLocation> mapping;
  walker.CollectInodeLocations(list, inode.data(), mapping);
  EXPECT_TRUE(SameRanges(list, expected));
  ASSERT_EQ(mapping.size(), expected_mapping.size());
  for (size_t i = 0; i < mapping.size(); ++i) {
    EXPECT_EQ(mapping[i].block, expected_mapping[i].block) << i;
    EXPECT_EQ(mapping[i].leaf, expected_mapping[i].leaf) << i;
  }
  EXPECT_EQ(access.reads, mapping.size());
  EXPECT_TRUE(access.written.empty());

  // Nodes in the builder's order: the root's children first, then the leaves.
  std::vector<uint32_t> nodes;
  for (const MappingBlockLocation& m : mapping)
    if (!m.leaf) nodes.push_back(m.block);
  ASSERT_FALSE(nodes.empty());  // an index node below the root: depth 2
  for (const MappingBlockLocation& m : mapping)
    if (m.leaf) nodes.push_back(m.block);
  resizer::ext::ExtentTreeBuilder builder(access, inode.data(), list, true);
  ASSERT_LE(builder.GetIndirectBlocksNeeded(), nodes.size());
  nodes.resize(builder.GetIndirectBlocksNeeded());
  walker.BuildIndirectBlocks(inode.data(), list, nodes.data(), static_cast<uint32_t>(nodes.size()), false);
  EXPECT_EQ(access.written, nodes);

  BlockRangeList rebuilt;
  walker.CollectInodeBlocks(inode.data(), rebuilt);
  EXPECT_TRUE(SameRanges(rebuilt, expected));
}

// The descriptor table loaded by a volume over a memory access alone, for 48
// groups of 1024 blocks with the whole table after the primary superblock
// (ext2) and with one block per meta group (meta_bg): the same bytes as the
// processor's volume, each descriptor block read once, all through the reader.
// A volume without a reader loads nothing and says so.
TEST(ExtBlockAccess, TheVolumeLoadsItsDescriptorTableThroughItsReader) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool meta_groups;  // descriptor blocks beyond the ones after the primary superblock
  };
  const Case cases[] = {
      {"whole_table", {"-t", "ext2", "-b", "1024", "-g", "1024"}, false},
      {"meta_bg",
       {"-t", "ext4", "-b", "1024", "-g", "1024", "-O", std::string(ext_test::kExt4Features) + ",meta_bg,^resize_inode"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string image = dir.Join("v.img");
    const uint64_t size = 48u << 20;
    ext_test::MakeExt(image, size, c.options);
    ext_test::Opened o = ext_test::Place(image, c.options[1] == "ext2" ? resizer::kFSExt2 : resizer::kFSExt4, false);
    auto* p = static_cast<resizer::Ext2fsProcessor*>(o.processor.get());
    p->ReadSuperblock();
    p->volume().ReadGroupDescriptors();
    ASSERT_EQ(p->volume().geometry().groups, 48u);
    const uint32_t blocks = p->volume().GetTableDescriptorBlocks();
    ASSERT_GE(blocks, 2u);
    EXPECT_EQ(p->volume().geometry().descriptor_blocks < blocks, c.meta_groups);

    MemoryAccess access(orvik_test::ReadBytes(image, 0, size), p->volume().geometry(), p->block_count());
    resizer::ExtVolume& volume = access.mutable_volume();
    EXPECT_EQ(orvik_test::CodeOf([&] { volume.ReadGroupDescriptors(); }), resizer::kInternalError);
    EXPECT_FALSE(volume.table().loaded());
    volume.set_block_reader(access);
    volume.EnsureGroupDescriptors();
    ASSERT_TRUE(volume.table().loaded());
    EXPECT_EQ(access.reads, blocks);
    ASSERT_EQ(volume.table().bytes().Size(), p->volume().table().bytes().Size());
    EXPECT_EQ(std::memcmp(volume.table().bytes().Get(), p->volume().table().bytes().Get(),
                          volume.table().bytes().Size()),
              0);
    volume.EnsureGroupDescriptors();  // loaded: nothing read again
    EXPECT_EQ(access.reads, blocks);
  }
}

}  // namespace
