// orvik image with a file selection on an NTFS volume made by ntfs-3g: the output passes ntfsfix -n, keeps the selected files byte for byte and names no other.
#include "ntfs_test_support.h"

#include "support/build_paths.h"

#include <gtest/gtest.h>

#include <sys/stat.h>


namespace {

using orvik_test::RunTool;
using orvik_test::RunToolOk;

TEST(NtfsSelection, SelectedImageKeepsOnlyTheSelection) {
  if (!ntfs_test::HaveFuse()) GTEST_SKIP() << "needs FUSE and ntfs-3g";
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("ntfs.img"), mnt = dir.Join("mnt"), out = dir.Join("out.img");
  ntfs_test::MakeNtfs(image, 24 << 20, 512, 4096);
  mkdir(mnt.c_str(), 0755);
  std::map<std::string, std::string> manifest;
  {
    orvik_test::Mount m(image, mnt, "ntfs-3g");
    ASSERT_TRUE(m.ok());
    mkdir((mnt + "/keep").c_str(), 0755);
    mkdir((mnt + "/keep/sub").c_str(), 0755);
    mkdir((mnt + "/drop").c_str(), 0755);
    const std::vector<std::pair<std::string, size_t>> files = {
        {"/keep/a.bin", 100000}, {"/keep/sub/b.txt", 20}, {"/keep/skip.bin", 5000}, {"/drop/c.bin", 300000},
        {"/top.txt", 7}};
    uint32_t seed = 1;
    for (const auto& f : files) orvik_test::WriteSeededFile(mnt + f.first, f.second, seed++);
    for (const auto& f : files) manifest[f.first] = orvik_test::Md5OfFile(mnt + f.first);
    m.Unmount();
  }
  RunToolOk({orvik_test::BuildPath("orvik"), "image", image, out, "--select", "/keep", "--exclude", "/keep/skip.bin",
             "--select", "/top.txt"});
  EXPECT_EQ(RunTool({"ntfsfix", "-n", out}).status, 0);
  for (const std::string p : {"/keep/a.bin", "/keep/sub/b.txt", "/top.txt"}) {
    const std::string copy = dir.Join("copy");
    RunToolOk({"sh", "-c", "ntfscat \"$1\" \"$2\" > \"$3\"", "sh", out, p, copy});
    EXPECT_EQ(orvik_test::Md5OfFile(copy), manifest[p]) << p;
  }
  EXPECT_EQ(RunTool({"ntfscat", out, "/drop/c.bin"}).status == 0, false);
  EXPECT_EQ(RunTool({"ntfscat", out, "/keep/skip.bin"}).status == 0, false);
}

}  // namespace
