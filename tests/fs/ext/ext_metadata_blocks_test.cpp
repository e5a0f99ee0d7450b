// The ext metadata map and its placement checks: every geometry mke2fs makes is accepted, and bitmaps or inode tables moved out of their flex group, onto other metadata or past the volume give CorruptGroupDescriptor.
#include "fs/ext/ext2_processor.h"
#include "tests/fs/ext/ext_test_support.h"

#include "engine/engine_errors.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using ext_test::MakeExt;
using orvik_test::CodeOf;
using orvik_test::RunTool;
using orvik_test::ScratchDir;

struct Geometry {
  const char* name;
  uint32_t type;
  uint64_t bytes;
  std::vector<std::string> options;
  uint64_t grown_to = 0;  // resize2fs grows the volume to this size when not 0
};

std::string Ext4(const std::string& more = "") {
  return std::string(ext_test::kExt4Features) + (more.empty() ? "" : "," + more);
}

class ExtMetadataGeometry : public ::testing::TestWithParam<Geometry> {};

// Quick and full reading accept every placement mke2fs chooses.
TEST_P(ExtMetadataGeometry, Accepted) {
  const Geometry& g = GetParam();
  ScratchDir dir;
  const std::string image = dir.Join("v.img");
  MakeExt(image, g.bytes, g.options);
  if (g.grown_to != 0) {
    ASSERT_EQ(truncate(image.c_str(), static_cast<off_t>(g.grown_to)), 0);
    orvik_test::RunToolOk({"resize2fs", "-f", image});
  }
  ASSERT_EQ(RunTool({"e2fsck", "-fn", image}).status, 0);
  for (uint32_t mode : {1u, 0u}) {
    ext_test::Opened o = ext_test::Place(image, g.type);
    EXPECT_EQ(CodeOf([&] {
                o.processor->ReadSuperblock();
                o.processor->ReadControlStructures(mode, nullptr);
              }),
              0)
        << g.name << " mode " << mode;
  }
}

// 1 KiB blocks: 8192 blocks per group, so 17 groups need 139,265 blocks.
INSTANTIATE_TEST_SUITE_P(
    Geometries, ExtMetadataGeometry,
    ::testing::Values(
        Geometry{"ext4_17_groups_last_alone", resizer::kFSExt4, (8192u * 17 + 1 + 600) * 1024, {"-t", "ext4", "-b", "1024", "-O", Ext4()}},
        Geometry{"ext4_33_groups_small_last", resizer::kFSExt4, (8192u * 32 + 1 + 1500) * 1024, {"-t", "ext4", "-b", "1024", "-O", Ext4()}},
        Geometry{"ext4_flex_2_odd_groups", resizer::kFSExt4, (8192u * 7 + 1 + 3000) * 1024,
                 {"-t", "ext4", "-b", "1024", "-G", "2", "-O", Ext4()}},
        Geometry{"ext4_4k_flex_16_many_inodes", resizer::kFSExt4, 1200u << 20, {"-t", "ext4", "-b", "4096", "-i", "4096", "-O", Ext4()}},
        Geometry{"ext4_2k_meta_bg", resizer::kFSExt4, 300u << 20,
                 {"-t", "ext4", "-b", "2048", "-O", Ext4("meta_bg,^resize_inode")}},
        Geometry{"ext4_uninit_bg", resizer::kFSExt4, 200u << 20, {"-t", "ext4", "-b", "1024", "-O", Ext4("uninit_bg")}},
        Geometry{"ext3_1k", resizer::kFSExt3, 100u << 20, {"-t", "ext3", "-b", "1024"}},
        Geometry{"ext2_4k", resizer::kFSExt2, 600u << 20, {"-t", "ext2", "-b", "4096"}},
        // Groups added by resize2fs take their bitmaps and tables where room is.
        Geometry{"ext4_1k_grown", resizer::kFSExt4, 16u << 20, {"-t", "ext4", "-b", "1024", "-O", Ext4()}, 300u << 20},
        Geometry{"ext4_4k_grown", resizer::kFSExt4, 100u << 20, {"-t", "ext4", "-b", "4096", "-O", Ext4()}, 9ull << 30}),
    [](const ::testing::TestParamInfo<Geometry>& i) { return std::string(i.param.name); });

// A descriptor field moved, on an ext4 volume of 8 groups in flex groups of 2
// (1 KiB blocks): every case is CorruptGroupDescriptor through orvik check
// through the quick read, and e2fsck refuses the descriptors too.
TEST(ExtMetadataPlacement, MovedMetadataIsRefused) {
  ScratchDir dir;
  const std::string clean = dir.Join("clean.img");
  MakeExt(clean, 64u << 20, {"-t", "ext4", "-b", "1024", "-G", "2", "-O", Ext4("^resize_inode")});
  ext_test::Opened o = ext_test::Place(clean, resizer::kFSExt4);
  o.processor->ReadSuperblock();
  o.processor->ReadControlStructures(1, nullptr);
  auto* p = static_cast<resizer::Ext2fsProcessor*>(o.processor.get());
  const uint32_t table_blocks = p->volume().geometry().table_blocks_per_group;
  const uint32_t bb0 = p->volume().GetGroupBlockBitmapBlock(0), ib0 = p->volume().GetGroupInodeBitmapBlock(0);
  const uint32_t it1 = p->volume().GetGroupInodeTableBlock(1), it2 = p->volume().GetGroupInodeTableBlock(2);
  const uint32_t flex1_end = 1 + 2 * 8192;  // the first flex group's end
  struct Case {
    const char* name;
    std::string commands;
  };
  const std::vector<Case> cases = {
      {"block_bitmap_on_an_inode_bitmap", "set_bg 1 block_bitmap " + std::to_string(ib0) + "\n"},
      {"inode_bitmap_on_a_block_bitmap", "set_bg 1 inode_bitmap " + std::to_string(bb0) + "\n"},
      {"block_bitmap_outside_its_flex_group", "set_bg 0 block_bitmap " + std::to_string(flex1_end + 4000) + "\n"},
      {"inode_bitmap_on_a_backup_superblock", "set_bg 3 inode_bitmap " + std::to_string(1 + 3 * 8192) + "\n"},
      {"inode_table_overlaps_the_next", "set_bg 1 inode_table " + std::to_string(it1 - 1) + "\n"},
      {"inode_table_runs_past_its_flex_group", "set_bg 0 inode_table " + std::to_string(flex1_end - table_blocks / 2) + "\n"},
      {"inode_table_past_the_volume", "set_bg 7 inode_table " + std::to_string(64u * 1024 - table_blocks / 2) + "\n"},
      {"inode_table_on_another_table", "set_bg 3 inode_table " + std::to_string(it2) + "\n"},
  };
  for (const Case& c : cases) {
    const std::string image = dir.Join(std::string(c.name) + ".img");
    orvik_test::WriteFile(image, orvik_test::ReadBytes(clean, 0, 64u << 20));
    ext_test::Debugfs(image, c.commands);
    ext_test::Opened d = ext_test::Place(image, resizer::kFSExt4);
    EXPECT_EQ(CodeOf([&] {
                d.processor->ReadSuperblock();
                d.processor->ReadControlStructures(1, nullptr);
              }),
              resizer::kCorruptGroupDescriptorCode)
        << c.name;
    // e2fsck finds the fault too: it refuses the primary descriptors and goes
    // on with the backups, or (bitmaps placed anywhere under flex_bg) finds
    // the block bitmaps wrong.
    const orvik_test::ToolResult check = RunTool({"e2fsck", "-fn", image});
    EXPECT_TRUE(check.status != 0 || (check.out + check.err).find("Group descriptors look bad") != std::string::npos)
        << c.name << ": " << check.out << check.err;
  }
}

}  // namespace
