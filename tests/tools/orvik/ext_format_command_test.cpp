// The orvik format and label commands on Ext volumes, checked by e2fsck, dumpe2fs and blkid.
#include "orvik_runner.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using orvik_test::OrvikPath;
using orvik_test::RunTool;

std::string HeaderField(const std::string& image, const std::string& name) {
  const std::string out = "\n" + RunTool({"dumpe2fs", "-h", image}).out;
  const size_t at = out.find("\n" + name + ":");
  if (at == std::string::npos) return "";
  size_t v = at + name.size() + 2;
  while (v < out.size() && out[v] == ' ') ++v;
  return out.substr(v, out.find('\n', v) - v);
}

TEST(OrvikExtFormatCommand, FormatsWithOptionsAndRelabels) {
  orvik_test::ScratchDir dir;
  struct Case {
    const char* type;
    const char* block_size;
    const char* feature;  // a feature the type has
  };
  for (const Case& c : {Case{"ext2", "1024", "filetype"}, Case{"ext3", "2048", "has_journal"},
                        Case{"ext4", "4096", "extent"}}) {
    const std::string image = dir.Join(std::string(c.type) + ".img");
    orvik_test::MakeImage(image, 64u << 20);
    const orvik_test::ToolResult r = RunTool({OrvikPath(), "format", c.type, image, "--label", "made",
                                              "--block-size", c.block_size, "--bytes-per-inode", "16384"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(RunTool({"e2fsck", "-fn", image}).status, 0) << c.type;
    EXPECT_EQ(HeaderField(image, "Block size"), c.block_size);
    EXPECT_EQ(HeaderField(image, "Inode count"), std::to_string((64u << 20) / 16384));
    EXPECT_NE(HeaderField(image, "Filesystem features").find(c.feature), std::string::npos);
    EXPECT_EQ(RunTool({"blkid", "-p", "-o", "value", "-s", "TYPE", image}).out, std::string(c.type) + "\n");
    EXPECT_EQ(RunTool({"blkid", "-p", "-o", "value", "-s", "LABEL", image}).out, "made\n");

    ASSERT_EQ(RunTool({OrvikPath(), "label", image, "renamed"}).status, 0);
    EXPECT_EQ(HeaderField(image, "Filesystem volume name"), "renamed");
    EXPECT_EQ(RunTool({"blkid", "-p", "-o", "value", "-s", "LABEL", image}).out, "renamed\n");
    EXPECT_EQ(RunTool({"e2fsck", "-fn", image}).status, 0) << c.type;
  }
  // A block size the sectors do not divide, and one outside the ext range.
  const std::string image = dir.Join("bad.img");
  orvik_test::MakeImage(image, 16u << 20);
  EXPECT_EQ(RunTool({OrvikPath(), "format", "ext2", image, "--block-size", "1000"}).status, 1);
  const orvik_test::ToolResult big = RunTool({OrvikPath(), "format", "ext2", image, "--block-size", "16384"});
  EXPECT_EQ(big.status, 1);
  EXPECT_NE(big.err.find("0x70007"), std::string::npos) << big.err;
}

}  // namespace
