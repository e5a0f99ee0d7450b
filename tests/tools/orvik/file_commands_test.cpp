// orvik list --long, hashes --previous/--out and image with a file selection, run as a program on mke2fs and mkfs.fat images.
#include "orvik_runner.h"

#include "support/scratch.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>

namespace {

using orvik_test::OrvikPath;
using orvik_test::RunTool;
using orvik_test::RunToolOk;

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> f;
  std::istringstream cols(line);
  for (std::string c; std::getline(cols, c, '\t');) f.push_back(c);
  return f;
}

// An ext4 image of a small fixed tree.
std::string MakeExtImage(const orvik_test::ScratchDir& dir) {
  const std::string tree = dir.Join("tree"), image = dir.Join("ext.img");
  mkdir(tree.c_str(), 0755);
  mkdir((tree + "/a").c_str(), 0755);
  std::ofstream(tree + "/a/keep.txt") << "kept\n";
  std::ofstream(tree + "/a/big") << std::string(70000, 'b');
  std::ofstream(tree + "/top") << "top\n";
  chown((tree + "/top").c_str(), 1234, 5678);
  orvik_test::MakeImage(image, 16 << 20);
  RunToolOk({"mke2fs", "-q", "-F", "-t", "ext4", "-b", "1024", "-O", "^metadata_csum,^metadata_csum_seed,^orphan_file",
             "-E", "root_owner=0:0", "-d", tree, image});
  return image;
}

TEST(FileCommands, ListLongPrintsTheStableFields) {
  orvik_test::ScratchDir dir;
  const std::string image = MakeExtImage(dir);
  std::map<std::string, std::vector<std::string>> lines;
  std::istringstream in(RunToolOk({OrvikPath(), "list", image, "--long"}));
  for (std::string line; std::getline(in, line);) {
    const auto f = Fields(line);
    ASSERT_EQ(f.size(), 14u) << line;
    lines[f[0]] = f;
  }
  ASSERT_EQ(lines.count("/top"), 1u);
  const auto& top = lines["/top"];
  EXPECT_EQ(top[1], "file");
  EXPECT_EQ(top[2], "4");
  EXPECT_EQ(top[3], "100644");
  EXPECT_EQ(top[4], "1234");
  EXPECT_EQ(top[5], "5678");
  EXPECT_EQ(top[6], "1");
  EXPECT_EQ(lines["/a/"][1], "dir");
  EXPECT_EQ(lines.count("/lost+found/"), 1u);
  // The short form keeps its six columns.
  std::istringstream short_form(RunToolOk({OrvikPath(), "list", image}));
  for (std::string line; std::getline(short_form, line);) EXPECT_EQ(Fields(line).size(), 6u) << line;
}

TEST(FileCommands, HashesPreviousAndOut) {
  orvik_test::ScratchDir dir;
  const std::string image = MakeExtImage(dir), state = dir.Join("state");
  const std::string first = RunToolOk({OrvikPath(), "hashes", image, "--out", state});
  EXPECT_NE(first.find("unchanged records: 0\n"), std::string::npos) << first;
  const std::string second = RunToolOk({OrvikPath(), "hashes", image, "--previous", state});
  const size_t at = second.find("records: ");
  ASSERT_NE(at, std::string::npos);
  const std::string count = second.substr(at + 9, second.find('\n', at) - at - 9);
  EXPECT_NE(second.find("unchanged records: " + count + "\n"), std::string::npos) << second;
  EXPECT_EQ(RunTool({OrvikPath(), "hashes", image, "--state", state, "--out", state}).status, 2);
}

TEST(FileCommands, ImageWithRulesAndRefusals) {
  orvik_test::ScratchDir dir;
  const std::string image = MakeExtImage(dir), out = dir.Join("out.img"), rules = dir.Join("rules");
  std::ofstream(rules) << "# keep /a without its big file\n+ /a\n\n- /a/big\n";
  RunToolOk({OrvikPath(), "image", image, out, "--rules", rules});
  EXPECT_EQ(RunTool({"e2fsck", "-fn", out}).status, 0);
  const std::string listed = RunToolOk({OrvikPath(), "list", out});
  EXPECT_NE(listed.find("/a/keep.txt\t5\t"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("/a/big"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("/top"), std::string::npos) << listed;

  std::ofstream(dir.Join("bad")) << "* /a\n";
  EXPECT_EQ(RunTool({OrvikPath(), "image", image, dir.Join("o2"), "--rules", dir.Join("bad")}).status, 1);
  EXPECT_EQ(RunTool({OrvikPath(), "image", image, dir.Join("o3"), "--select"}).status, 2);
  // A family without files to select (swap) is refused before the output is made.
  if (orvik_test::HaveTool("mkswap")) {
    const std::string swap = dir.Join("swap.img");
    orvik_test::MakeImage(swap, 8 << 20);
    RunToolOk({"mkswap", swap});
    EXPECT_EQ(RunTool({OrvikPath(), "image", swap, dir.Join("o4"), "--select", "/x"}).status, 1);
    struct stat st;
    EXPECT_NE(stat(dir.Join("o4").c_str(), &st), 0);
  }
}

}  // namespace
