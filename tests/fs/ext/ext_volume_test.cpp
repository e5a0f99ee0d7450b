// The Ext volume's descriptor flags and checksums as a written volume keeps them: a selected image of an ext4 volume with uninitialised block groups.
#include "tests/fs/ext/ext_test_support.h"

#include <orvik/file_listing.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace {

using orvik_test::RunTool;

// An ext4 volume of 1 KiB blocks with descriptor checksums: mke2fs leaves the
// groups after the first with uninitialised block bitmaps, among them groups
// 3 and 5, which carry superblock and descriptor copies.
std::string MakeUninitVolume(const orvik_test::ScratchDir& dir) {
  const std::string tree = dir.Join("tree"), image = dir.Join("uninit.img");
  ::mkdir(tree.c_str(), 0755);
  for (const char* d : {"/kept", "/dropped"}) {
    ::mkdir((tree + d).c_str(), 0755);
    std::ofstream(tree + d + "/file") << std::string(5000, d[1]);
  }
  ext_test::MakeExt(image, 64 << 20,
                    {"-t", "ext4", "-b", "1024", "-O", std::string(ext_test::kExt4Features) + ",uninit_bg", "-d", tree});
  return image;
}

// Every group the filtered rewrite leaves without the uninitialised-bitmap
// flag has its block bitmap written: e2fsck finds the superblock and
// descriptor copies of groups 3 and 5 marked in use.
TEST(ExtVolume, SelectedImageKeepsTheCopiesOfGroupsWhoseBitmapWasUninitialised) {
  orvik_test::ScratchDir dir;
  const std::string image = MakeUninitVolume(dir);
  ASSERT_NE(ext_test::DumpHeader(image)["Filesystem features"].find("uninit_bg"), std::string::npos);
  const std::string groups = RunTool({"dumpe2fs", image}).out;
  ASSERT_NE(groups.find("Group 3: (Blocks 24577-32768) csum"), std::string::npos) << groups;
  ASSERT_NE(groups.find("BLOCK_UNINIT"), std::string::npos) << groups;
  const std::string out = dir.Join("selected.img");
  orvik::VolumeLocation where;
  where.path = image;
  orvik::FileSelection selection;
  selection.select = {"/kept"};
  ASSERT_EQ(orvik::ImageSelectedFiles(where, out, selection, orvik::OperationControl()).GetCode(), 0);
  const orvik_test::ToolResult fsck = RunTool({"e2fsck", "-fn", out});
  EXPECT_EQ(fsck.status, 0) << fsck.out;
  EXPECT_NE(RunTool({"debugfs", "-R", "stat /kept/file", out}).out.find("Size: 5000"), std::string::npos);
  EXPECT_NE(RunTool({"debugfs", "-R", "stat /dropped", out}).err.find("File not found"), std::string::npos);
}

}  // namespace
