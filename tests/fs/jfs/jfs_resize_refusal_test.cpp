// The JFS moves that are not built: an overlapping move by part of a block refuses with the reason, before anything is read or written, either way.
#include "tests/fs/jfs/jfs_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using orvik_test::Md5OfFile;
using orvik_test::RunTool;

TEST(JfsResizeRefusal, OverlappingMovesByPartOfABlockRefuseAndWriteNothing) {
  if (!orvik_test::HaveTool("mkfs.jfs")) GTEST_SKIP() << "jfsutils missing";
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("disk.img"), volume = dir.Join("volume.img");
  jfs_test::MakeJfs(volume, 64 << 20, "KEEP");
  // The volume at sector 8195 of a 96 MiB image, room on both sides.
  orvik_test::MakeImage(image, 96 << 20);
  orvik_test::WriteBytes(image, 8195 * 512, orvik_test::ReadBytes(volume, 0, 64 << 20));
  const std::string image_md5 = Md5OfFile(image);
  const std::string sectors = std::to_string((64 << 20) / 512);
  const struct {
    const char* name;
    const char* to;
  } cases[] = {{"forward by 3 sectors and a block", "8206"}, {"backward by 5 sectors", "8190"}};
  for (const auto& c : cases) {
    const orvik_test::ToolResult r = RunTool({jfs_test::Orvik(), "copy", image, image, "--start", "8195", "--size",
                                              sectors, "--to", c.to, "--to-size", sectors});
    EXPECT_NE(r.status, 0) << c.name;
    EXPECT_NE(r.err.find("0x70008"), std::string::npos) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find("not a whole number of 8-sector blocks"), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(Md5OfFile(image), image_md5) << c.name;
  }
}

}  // namespace
