// FAT volumes written with a file selection (orvik image and orvik copy): exactly the selected files and the folders
// above them, empty files included, the checker clean and the contents unchanged.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/build_paths.h"
#include "tests/fs/fat/fat_test_support.h"

namespace {

using orvik_test::RunTool;
using orvik_test::RunToolOk;
using orvik_test::ScratchDir;

// The paths `orvik list` names, one per line up to its first tab.
std::set<std::string> Listed(const std::string& image) {
  std::set<std::string> out;
  std::istringstream in(RunToolOk({orvik_test::BuildPath("orvik"), "list", image}));
  for (std::string line; std::getline(in, line);) {
    const std::string path = line.substr(0, line.find('\t'));
    if (!path.empty()) out.insert(path.back() == '/' && path.size() > 1 ? path.substr(0, path.size() - 1) : path);
  }
  return out;
}

struct Case {
  const char* verb;
  const char* fat;
  uint64_t kib;
  const char* cluster_sectors;
};

// Selected and unselected empty files at the root and in a folder (short and
// long names), non-empty files of both kinds, an unselected empty folder and
// an unselected folder holding only an empty file.
TEST(FatSelection, HoldsExactlyTheSelectedFilesEmptyOnesIncluded) {
  const Case cases[] = {{"image", "16", 20000, "4"}, {"image", "32", 70000, "1"},
                        {"copy", "16", 20000, "4"},  {"copy", "32", 70000, "1"}};
  ScratchDir dir;
  const std::string tree = dir.Join("t");
  RunToolOk({"mkdir", "-p", tree + "/D", tree + "/EDIR", tree + "/X"});
  orvik_test::WriteSeededFile(tree + "/KEEP.BIN", 7000, 1);
  orvik_test::WriteSeededFile(tree + "/DROP.BIN", 3000, 2);
  orvik_test::WriteSeededFile(tree + "/D/IN.BIN", 9000, 3);
  orvik_test::WriteSeededFile(tree + "/D/OUT.BIN", 100, 4);
  for (const char* empty : {"EMPTY.TXT", "KEPT0.TXT", "D/GONE0.TXT", "D/KEEP0.TXT", "D/A long empty name.txt",
                            "D/Kept long empty name.txt", "X/E.TXT"})
    orvik_test::WriteSeededFile(tree + "/" + empty, 0, 5);
  const std::vector<std::string> selection = {"/KEEP.BIN", "/KEPT0.TXT", "/D/IN.BIN", "/D/KEEP0.TXT",
                                              "/D/Kept long empty name.txt"};
  const std::set<std::string> expected = {"/D", "/D/IN.BIN", "/D/KEEP0.TXT", "/D/Kept long empty name.txt",
                                          "/KEEP.BIN", "/KEPT0.TXT"};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.verb) + " FAT" + c.fat);
    const std::string image = dir.Join("v.img"), out = dir.Join("o.img");
    std::remove(image.c_str());
    std::remove(out.c_str());
    RunToolOk({"mkfs.fat", "-C", "-i", "12345678", "-F", c.fat, "-s", c.cluster_sectors, image, std::to_string(c.kib)});
    RunToolOk({"mcopy", "-s", "-m", "-i", image, tree + "/KEEP.BIN", tree + "/EMPTY.TXT", tree + "/D", tree + "/EDIR",
               tree + "/DROP.BIN", tree + "/KEPT0.TXT", tree + "/X", "::/"});
    const std::map<std::string, std::string> source = fat_test::VolumeManifest(image, dir.Join("source"));
    if (std::string(c.verb) == "copy") orvik_test::MakeImage(out, c.kib << 10);
    std::vector<std::string> argv = {orvik_test::BuildPath("orvik"), c.verb, image, out};
    for (const std::string& s : selection) argv.insert(argv.end(), {"--select", s});
    const orvik_test::ToolResult r = RunTool(argv);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const orvik_test::ToolResult checked = RunTool({"fsck.fat", "-n", out});
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    EXPECT_EQ(Listed(out), expected);
    // The contents of every kept path equal the source's.
    std::map<std::string, std::string> kept;
    for (const std::string& path : expected) {
      const auto it = source.find(path);
      ASSERT_NE(it, source.end()) << path;
      kept.insert(*it);
    }
    EXPECT_EQ(fat_test::VolumeManifest(out, dir.Join("back")), kept);
  }
}

}  // namespace
