// The JFS resize while it is not whole: orvik resize in place and orvik copy over the source's own sectors refuse with the reason and leave the image as it was.
#include "tests/fs/jfs/jfs_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using orvik_test::Md5OfFile;
using orvik_test::RunTool;

TEST(JfsResizeRefusal, ResizeInPlaceAndOverlappingMovesRefuseAndWriteNothing) {
  if (!orvik_test::HaveTool("mkfs.jfs")) GTEST_SKIP() << "jfsutils missing";
  orvik_test::ScratchDir dir;
  const std::string source = dir.Join("source.img");
  jfs_test::MakeJfs(source, 64 << 20, "KEEP");
  // Room behind the volume for a grow in place.
  orvik_test::RunToolOk({"truncate", "-s", std::to_string(96 << 20), source});
  const std::string source_md5 = Md5OfFile(source);
  const std::string reason = "a JFS volume cannot yet be resized in place or moved over its own sectors";
  const std::string sectors = std::to_string((64 << 20) / 512);
  const struct {
    const char* name;
    std::vector<std::string> argv;
  } cases[] = {
      {"grow in place", {jfs_test::Orvik(), "resize", source, "--size", std::to_string((96 << 20) / 512)}},
      {"shrink in place", {jfs_test::Orvik(), "resize", source, "--size", std::to_string((48 << 20) / 512)}},
      {"moved forward over itself",
       {jfs_test::Orvik(), "copy", source, source, "--size", sectors, "--to", "8192", "--to-size", sectors}},
  };
  for (const auto& c : cases) {
    const orvik_test::ToolResult r = RunTool(c.argv);
    EXPECT_NE(r.status, 0) << c.name;
    EXPECT_NE(r.err.find("0x70008"), std::string::npos) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(reason), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(Md5OfFile(source), source_md5) << c.name;
  }
  EXPECT_EQ(RunTool({"fsck.jfs", "-n", "-f", source}).status, 0);
}

}  // namespace
