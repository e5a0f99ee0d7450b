// orvik list --long, hashes --previous/--out, image and copy with a file selection, run as a program on mke2fs, mkfs.fat and mkntfs images.
#include "orvik_runner.h"

#include "support/scratch.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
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

// The short listing's local times, around zone changes on the hour, on the
// half hour and of an offset with seconds, equal what date(1) prints for the
// same instant in the same zone.
TEST(FileCommands, ShortListingTimesEqualDateAcrossZoneChanges) {
  orvik_test::ScratchDir dir;
  const std::string tree = dir.Join("tree"), image = dir.Join("times.img");
  mkdir(tree.c_str(), 0755);
  const std::vector<int64_t> instants = {
      -1893456000,                                      // 1910: offsets of local mean time, with seconds
      1774745999, 1774746000, 1774746030, 1774746059,   // Berlin, 2026-03-29 01:00 UTC
      1775314799, 1775314800, 1775316599, 1775316600,   // Lord Howe, 2026-04-04 15:00 UTC (half an hour)
      63074669,   63074670,   63074671,   63074729,     // Monrovia, 1972-01-07 00:44:30 UTC (-0:44:30 to 0)
      1767225599, 1767225600};
  for (size_t i = 0; i < instants.size(); ++i) {
    const std::string path = tree + "/f" + std::to_string(i);
    std::ofstream(path) << i;
    const timespec times[2] = {{instants[i], 0}, {instants[i], 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }
  orvik_test::MakeImage(image, 16 << 20);
  RunToolOk({"mke2fs", "-q", "-F", "-t", "ext4", "-I", "256", "-O", "^metadata_csum,^metadata_csum_seed,^orphan_file",
             "-d", tree, image});
  for (const char* zone : {"UTC", "Europe/Berlin", "Australia/Lord_Howe", "Africa/Monrovia"}) {
    const std::string tz = std::string("TZ=") + zone;
    std::map<std::string, std::string> modified;
    std::istringstream in(RunToolOk({"/usr/bin/env", tz, OrvikPath(), "list", image}));
    for (std::string line; std::getline(in, line);) {
      const auto f = Fields(line);
      ASSERT_EQ(f.size(), 6u) << line;
      modified[f[0]] = f[3];
    }
    for (size_t i = 0; i < instants.size(); ++i) {
      std::string expected =
          RunToolOk({"/usr/bin/env", tz, "date", "-d", "@" + std::to_string(instants[i]), "+%Y-%m-%d %H:%M:%S"});
      while (!expected.empty() && expected.back() == '\n') expected.pop_back();
      EXPECT_EQ(modified["/f" + std::to_string(i)], expected) << zone << " at " << instants[i];
    }
  }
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

// orvik copy with --select/--exclude/--rules, once per family: FAT and NTFS
// keep exactly the selection (the checker clean, the listing the selection
// and the directory above it), Ext is refused with the destination unchanged.
TEST(FileCommands, CopyWithASelectionPerFamily) {
  orvik_test::ScratchDir dir;
  const std::string tree = dir.Join("tree");
  mkdir(tree.c_str(), 0755);
  mkdir((tree + "/a").c_str(), 0755);
  std::ofstream(tree + "/a/keep.txt") << "kept\n";
  std::ofstream(tree + "/a/big") << std::string(70000, 'b');
  std::ofstream(tree + "/top") << "top\n";
  const std::string rules = dir.Join("rules");
  std::ofstream(rules) << "+ /a\n- /a/big\n";
  const bool fuse = access("/dev/fuse", R_OK | W_OK) == 0 && orvik_test::HaveTool("ntfs-3g");
  struct Case {
    const char* family;
    std::vector<std::string> selection;
    std::vector<std::string> checker;  // empty: the copy is refused
  };
  const Case cases[] = {
      {"ext4", {"--select", "/a"}, {}},
      {"fat", {"--select", "/a", "--exclude", "/a/big"}, {"fsck.fat", "-n"}},
      {"ntfs", {"--rules", rules}, {"ntfsfix", "-n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family);
    const std::string family = c.family;
    const std::string image = dir.Join(family + ".img"), out = dir.Join(family + "-out.img");
    orvik_test::MakeImage(image, 32 << 20);
    if (family == "ext4") {
      RunToolOk({"mke2fs", "-q", "-F", "-t", "ext4", "-O", "^metadata_csum,^metadata_csum_seed,^orphan_file", "-d",
                 tree, image});
    } else if (family == "fat") {
      std::filesystem::remove(image);
      RunToolOk({"mkfs.fat", "-C", "-F", "16", image, "32768"});
      RunToolOk({"mcopy", "-s", "-m", "-i", image, tree + "/a", tree + "/top", "::/"});
    } else {
      if (!fuse || !orvik_test::HaveTool("mkntfs")) continue;
      RunToolOk({"mkntfs", "-q", "-F", "-f", "-T", "-c", "4096", image});
      const std::string mnt = dir.Join("mnt");
      mkdir(mnt.c_str(), 0755);
      orvik_test::Mount m(image, mnt, "ntfs-3g");
      ASSERT_TRUE(m.ok());
      RunToolOk({"cp", "-r", tree + "/a", tree + "/top", mnt + "/"});
    }
    const std::string md5 = orvik_test::Md5OfFile(image);
    orvik_test::MakeImage(out, 32 << 20);
    const std::string out_md5 = orvik_test::Md5OfFile(out);
    std::vector<std::string> argv = {OrvikPath(), "copy", image, out};
    argv.insert(argv.end(), c.selection.begin(), c.selection.end());
    const orvik_test::ToolResult r = RunTool(argv);
    EXPECT_EQ(orvik_test::Md5OfFile(image), md5);
    if (c.checker.empty()) {
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_NE(r.err.find("cannot leave files out"), std::string::npos) << r.err;
      EXPECT_EQ(orvik_test::Md5OfFile(out), out_md5);
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> check = c.checker;
    check.push_back(out);
    const orvik_test::ToolResult checked = RunTool(check);
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    std::vector<std::string> listed;
    std::istringstream in(RunToolOk({OrvikPath(), "list", out}));
    for (std::string line; std::getline(in, line);) {
      const auto f = Fields(line);
      listed.push_back(f[0] + " " + f[1]);
    }
    EXPECT_EQ(listed, (std::vector<std::string>{"/a/ 0", "/a/keep.txt 5"}));
  }
  // One parser for both verbs: a selection option without its value is a usage error.
  EXPECT_EQ(RunTool({OrvikPath(), "copy", dir.Join("fat.img"), dir.Join("x.img"), "--exclude"}).status, 2);
  std::ofstream(dir.Join("bad")) << "* /a\n";
  EXPECT_EQ(RunTool({OrvikPath(), "copy", dir.Join("fat.img"), dir.Join("x.img"), "--rules", dir.Join("bad")}).status, 1);
}

}  // namespace
