// The fileset inode map of densely packed inodes: mkfs.jfs's map rebuilt byte for byte from what the check collected, and the counts and lists of a map over two groups.
#include "fs/jfs/jfs_inode_map_writer.h"
#include "fs/jfs/jfs_processor.h"
#include "fs/jfs/jfs_structures.h"
#include "tests/fs/jfs/jfs_test_support.h"

#include "engine/engine_errors.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace resizer::jfs;

TEST(JfsInodeMapWriter, RebuildsTheMapMkfsWrote) {
  if (!orvik_test::HaveTool("mkfs.jfs")) GTEST_SKIP() << "jfsutils missing";
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("jfs.img");
  jfs_test::MakeJfs(image, 64 << 20);
  jfs_test::Opened o = jfs_test::Place(image);
  o.processor->ReadSuperblock();
  o.processor->ReadControlStructures(0, nullptr);
  auto* p = dynamic_cast<resizer::JFSProcessor*>(o.processor.get());
  ASSERT_NE(p, nullptr);
  const VolumeCollections& c = p->collections();
  InodeMapShape shape;
  shape.extent_by_inode = &c.extent_by_inode;
  shape.pages = static_cast<uint32_t>(c.imap_pages.size());
  shape.used_inodes = c.used_inodes.CountSet(0, c.used_inodes.End());
  shape.ag_size = p->geometry().ag_size;
  shape.blocks_per_extent = kInodeExtentBytes / p->geometry().block_size;
  std::vector<uint8_t> built(size_t{shape.pages} * kPageSize);
  BuildInodeMapImage(shape, built.data());
  for (uint32_t k = 0; k < shape.pages; ++k) {
    const std::vector<uint8_t> page =
        orvik_test::ReadBytes(image, uint64_t{c.imap_pages[k]} * p->geometry().block_size, kPageSize);
    EXPECT_EQ(std::memcmp(page.data(), built.data() + size_t{k} * kPageSize, kPageSize), 0) << "page " << k;
  }
}

// Group 0 holds two full extents (IAG 0), group 1 one extent with 6 inodes
// in use (IAG 1).
TEST(JfsInodeMapWriter, CountsAndListsOverTwoGroups) {
  const std::map<uint32_t, uint32_t> extents = {{0, 100}, {32, 200}, {4096, 600}};
  InodeMapShape shape{&extents, 3, 70, 512, 16};
  std::vector<uint8_t> image(3 * kPageSize);
  BuildInodeMapImage(shape, image.data());
  const uint8_t* control = image.data();
  EXPECT_EQ(Le32(control + imap::kNextIag), 2u);
  EXPECT_EQ(Le32(control + imap::kBackedInodes), 96u);
  EXPECT_EQ(Le32(control + imap::kFreeInodes), 26u);
  const auto group = [&](uint32_t g, size_t field) { return Le32(control + imap::kGroupTable + g * 16 + field); };
  EXPECT_EQ(group(0, 0), 0xFFFFFFFFu);  // no free inodes in group 0
  EXPECT_EQ(group(0, 4), 0u);
  EXPECT_EQ(group(0, 8), 64u);
  EXPECT_EQ(group(0, 12), 0u);
  EXPECT_EQ(group(1, 0), 1u);
  EXPECT_EQ(group(1, 4), 1u);
  EXPECT_EQ(group(1, 8), 32u);
  EXPECT_EQ(group(1, 12), 26u);
  EXPECT_EQ(group(2, 4), 0xFFFFFFFFu);
  const IagView iag0{image.data() + kPageSize}, iag1{image.data() + 2 * kPageSize};
  EXPECT_EQ(iag0.ag_start(), 0u);
  EXPECT_EQ(iag1.ag_start(), 512u);
  EXPECT_EQ(iag1.number(), 1u);
  EXPECT_EQ(iag0.persistent_word(1), 0xFFFFFFFFu);
  EXPECT_EQ(iag1.persistent_word(0), 0xFC000000u);
  EXPECT_EQ(iag1.working_word(0), 0xFC000000u);
  EXPECT_EQ(iag0.extent(1).address(), 200u);
  EXPECT_EQ(iag1.extent(0).address(), 600u);
  EXPECT_TRUE(iag1.extent_backed(0));
  EXPECT_FALSE(iag1.extent_backed(1));
  EXPECT_EQ(Le32(image.data() + kPageSize + iag::kFreeExtents), 126u);
  EXPECT_EQ(Le32(image.data() + 2 * kPageSize + iag::kFreeInodes), 26u);
  EXPECT_TRUE(MapItem(image.data() + kPageSize + iag::kFreeInodeSummary, 0));
  EXPECT_FALSE(MapItem(image.data() + 2 * kPageSize + iag::kFreeInodeSummary, 0));
  // Shapes no plan makes are refused.
  const std::map<uint32_t, uint32_t> missing_head = {{0, 100}, {4128, 600}};
  const std::map<uint32_t, uint32_t> split = {{0, 100}, {32, 700}};
  for (const InodeMapShape& bad : {InodeMapShape{&missing_head, 3, 40, 512, 16}, InodeMapShape{&split, 2, 40, 512, 16},
                                   InodeMapShape{&extents, 3, 200, 512, 16}, InodeMapShape{&extents, 3, 20, 512, 16},
                                   InodeMapShape{&extents, 2, 70, 512, 16}})
    EXPECT_EQ(orvik_test::CodeOf([&] { BuildInodeMapImage(bad, image.data()); }), resizer::kCorruptInodeBitmapCode);
}

}  // namespace
