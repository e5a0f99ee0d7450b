// The JFS resize while it is not whole: orvik resize and orvik copy refuse with the reason and leave both images as they were.
#include "tests/fs/jfs/jfs_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using orvik_test::Md5OfFile;
using orvik_test::RunTool;

TEST(JfsResizeRefusal, ResizeAndCopyToAnotherSizeRefuseAndWriteNothing) {
  if (!orvik_test::HaveTool("mkfs.jfs")) GTEST_SKIP() << "jfsutils missing";
  orvik_test::ScratchDir dir;
  const std::string source = dir.Join("source.img"), target = dir.Join("target.img");
  jfs_test::MakeJfs(source, 64 << 20, "KEEP");
  const std::string same = dir.Join("same.img");
  orvik_test::MakeImage(target, 96 << 20);
  // Room behind the volume for a grow in place.
  orvik_test::RunToolOk({"truncate", "-s", std::to_string(96 << 20), source});
  orvik_test::MakeImage(same, 64 << 20);
  const std::string source_md5 = Md5OfFile(source), target_md5 = Md5OfFile(target), same_md5 = Md5OfFile(same);
  const std::string reason = "a JFS volume cannot yet be resized or copied to another volume";
  const struct {
    const char* name;
    std::vector<std::string> argv;
  } cases[] = {
      {"grow in place", {jfs_test::Orvik(), "resize", source, "--size", std::to_string((96 << 20) / 512)}},
      {"shrink in place", {jfs_test::Orvik(), "resize", source, "--size", std::to_string((48 << 20) / 512)}},
      {"copy to a larger image", {jfs_test::Orvik(), "copy", source, target}},
      {"copy to an image of the same size", {jfs_test::Orvik(), "copy", source, same}},
  };
  for (const auto& c : cases) {
    const orvik_test::ToolResult r = RunTool(c.argv);
    EXPECT_NE(r.status, 0) << c.name;
    EXPECT_NE(r.err.find("0x70008"), std::string::npos) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(reason), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(Md5OfFile(source), source_md5) << c.name;
    EXPECT_EQ(Md5OfFile(target), target_md5) << c.name;
    EXPECT_EQ(Md5OfFile(same), same_md5) << c.name;
  }
  EXPECT_EQ(RunTool({"fsck.jfs", "-n", "-f", source}).status, 0);
}

}  // namespace
