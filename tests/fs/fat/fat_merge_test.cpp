// orvik merge on volumes made by mkfs.fat and filled by mcopy: fsck.fat -n accepts the result, the second volume's
// tree lies under the new folder with every file's contents, the first volume's tree is intact, the folder's name
// is unique and safe whatever the caller gave.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>

#include "support/build_paths.h"
#include "tests/fs/fat/fat_test_support.h"

namespace {

using orvik_test::RunTool;
using orvik_test::RunToolOk;
using orvik_test::ScratchDir;

// Kind and contents of every path below `root`.
std::map<std::string, std::string> Manifest(const std::string& root) {
  return orvik_test::TreeLines(root, orvik_test::kManifestKind | orvik_test::kManifestContents);
}

// A tree of nested folders with long names, empty and multi-cluster files.
void MakeTree(const std::string& root, uint32_t seed) {
  RunToolOk({"mkdir", "-p", root + "/Deep/Er Folder/leaf", root + "/Data", root + "/empty"});
  orvik_test::WriteSeededFile(root + "/top.txt", 100 + seed, seed);
  orvik_test::WriteSeededFile(root + "/Deep/A long file name.text", 9000 + seed, seed + 1);
  orvik_test::WriteSeededFile(root + "/Deep/Er Folder/leaf/big.bin", 200000 + seed * 7, seed + 2);
  orvik_test::WriteSeededFile(root + "/Deep/Er Folder/zero.txt", 0, seed + 3);
  orvik_test::WriteSeededFile(root + "/Data/in.dat", 33000, seed + 4);
  for (int i = 0; i < 20; ++i)
    orvik_test::WriteSeededFile(root + "/Deep/f" + std::to_string(i) + ".txt", 10 + i * 97, seed + 10 + i);
}

void MakeVolume(const std::string& image, const std::string& tree, std::vector<std::string> options, uint64_t kib) {
  std::vector<std::string> argv = {"mkfs.fat", "-C", "-i", "12345678"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(image);
  argv.push_back(std::to_string(kib));
  RunToolOk(argv);
  std::vector<std::string> copy = {"mcopy", "-s", "-m", "-i", image};
  for (const char* name : {"top.txt", "Deep", "Data", "empty"}) copy.push_back(tree + "/" + name);
  copy.push_back("::/");
  RunToolOk(copy);
}

orvik_test::ToolResult Merge(const std::string& first, const std::string& second, const std::string& out,
                             const std::string& folder, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {orvik_test::BuildPath("orvik"), "merge", first, second, out, "--folder", folder};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return RunTool(argv);
}

// The names in the root directory of `image` (mdir -b).
std::vector<std::string> RootNames(const std::string& image) {
  std::vector<std::string> names;
  std::istringstream in(RunToolOk({"mdir", "-b", "-i", image, "::/"}));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("::/", 0) != 0) continue;
    std::string name = line.substr(3);
    if (!name.empty() && name.back() == '/') name.pop_back();
    names.push_back(name);
  }
  return names;
}

struct MergeCase {
  const char* what;
  std::vector<std::string> first_options, second_options;
  uint64_t first_kib, second_kib;
  std::vector<std::string> merge_options;
  uint64_t out_mib;
};

TEST(FatMerge, SecondTreeUnderTheFolderAndFirstTreeIntact) {
  const MergeCase cases[] = {
      {"FAT32 of 32 KiB clusters + FAT16 of 4 KiB into 32 KiB clusters",
       {"-F", "32", "-s", "64"}, {"-F", "16", "-s", "8"}, 2300000, 60000, {"--cluster-size", "32768"}, 2300},
      {"FAT16 + FAT16, both with a fixed root, into 2 KiB clusters",
       {"-F", "16", "-s", "8"}, {"-F", "16", "-s", "4"}, 60000, 40000, {"--cluster-size", "2048"}, 120},
      {"FAT16 of 16 KiB clusters + FAT32 of 1 KiB, the layout's choice",
       {"-F", "16", "-s", "32"}, {"-F", "32", "-s", "2"}, 200000, 80000, {}, 300},
      {"FAT12 + FAT32 into FAT32", {"-F", "12", "-s", "4"}, {"-F", "32", "-s", "1"}, 8000, 40000,
       {"--fat-type", "fat32"}, 300},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    MakeTree(dir.Join("one"), 1);
    MakeTree(dir.Join("two"), 50);
    const std::string a = dir.Join("a.img"), b = dir.Join("b.img"), out = dir.Join("out.img");
    MakeVolume(a, dir.Join("one"), c.first_options, c.first_kib);
    MakeVolume(b, dir.Join("two"), c.second_options, c.second_kib);
    const std::string a_md5 = RunToolOk({"md5sum", a}), b_md5 = RunToolOk({"md5sum", b});
    RunToolOk({"truncate", "-s", std::to_string(c.out_mib) + "M", out});
    const orvik_test::ToolResult r = Merge(a, b, out, "Data", c.merge_options);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    fat_test::Fsck(out);
    // The sources are only read.
    EXPECT_EQ(RunToolOk({"md5sum", a}).substr(0, 32), a_md5.substr(0, 32));
    EXPECT_EQ(RunToolOk({"md5sum", b}).substr(0, 32), b_md5.substr(0, 32));
    // "Data" exists in the first root: the folder is "Data (2)".
    const std::vector<std::string> names = RootNames(out);
    EXPECT_EQ(names, (std::vector<std::string>{"top.txt", "Deep", "Data", "empty", "Data (2)"}));
    const std::string listing = RunToolOk({"mdir", "-a", "-i", out, "::/"});
    EXPECT_NE(listing.find("DATA(2~1"), std::string::npos) << listing;
    const std::string folder = RunToolOk({"mdir", "-a", "-i", out, "::/Data (2)"});
    EXPECT_NE(folder.find(".            <DIR>"), std::string::npos) << folder;
    EXPECT_NE(folder.find("..           <DIR>"), std::string::npos) << folder;
    // Every file of both trees, byte for byte.
    RunToolOk({"mkdir", "-p", dir.Join("x1"), dir.Join("x2")});
    RunToolOk({"mcopy", "-s", "-n", "-i", out, "::/top.txt", "::/Deep", "::/Data", "::/empty", dir.Join("x1")});
    RunToolOk({"mcopy", "-s", "-n", "-i", out, "::/Data (2)", dir.Join("x2")});
    EXPECT_TRUE(Manifest(dir.Join("x1")) == Manifest(dir.Join("one")));
    EXPECT_TRUE(Manifest(dir.Join("x2/Data (2)")) == Manifest(dir.Join("two")));
    EXPECT_EQ(Manifest(dir.Join("x2/Data (2)")).size(), Manifest(dir.Join("two")).size());
  }
}

TEST(FatMerge, HostileFolderNamesAreMadeSafe) {
  ScratchDir dir;
  MakeTree(dir.Join("one"), 1);
  MakeTree(dir.Join("two"), 2);
  const std::string a = dir.Join("a.img"), b = dir.Join("b.img"), out = dir.Join("out.img");
  MakeVolume(a, dir.Join("one"), {"-F", "16", "-s", "4"}, 40000);
  MakeVolume(b, dir.Join("two"), {"-F", "16", "-s", "4"}, 40000);
  const std::string long_name(300, 'n');
  struct Case {
    std::string given, expected;
  };
  const Case cases[] = {
      {"a/b", "a_b"},
      {"..", "_"},
      {"CON", "_CON"},
      {"lpt1.txt", "_lpt1.txt"},
      {std::string("x\x01y\x1f"), "x_y_"},
      {"back\\slash:*?", "back_slash___"},
      {"trailing. . ", "trailing"},
      {long_name, std::string(255, 'n')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    RunToolOk({"rm", "-f", out});
    RunToolOk({"truncate", "-s", "100M", out});
    const orvik_test::ToolResult r = Merge(a, b, out, c.given);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    fat_test::Fsck(out);
    const std::vector<std::string> names = RootNames(out);
    ASSERT_EQ(names.size(), 5u);
    EXPECT_EQ(names.back(), c.expected);
    RunToolOk({"rm", "-rf", dir.Join("x")});
    RunToolOk({"mkdir", "-p", dir.Join("x")});
    RunToolOk({"mcopy", "-s", "-n", "-i", out, "::/" + names.back(), dir.Join("x")});
    EXPECT_TRUE(Manifest(dir.Join("x/" + names.back())) == Manifest(dir.Join("two")));
  }
}

TEST(FatMerge, AFullRootDirectoryGrowsAndOtherVolumesAreRefused) {
  ScratchDir dir;
  MakeTree(dir.Join("two"), 3);
  const std::string a = dir.Join("a.img"), b = dir.Join("b.img"), out = dir.Join("out.img");
  // A FAT16 root of 512 entries, every one in use.
  RunToolOk({"mkfs.fat", "-C", "-F", "16", "-s", "4", "-r", "512", "-i", "12345678", a, "40000"});
  std::vector<std::string> copy = {"mcopy", "-i", a};
  for (int i = 0; i < 512; ++i) {
    const std::string f = dir.Join("F" + std::to_string(i));
    orvik_test::WriteSeededFile(f, 10 + i, i);
    copy.push_back(f);
  }
  copy.push_back("::/");
  RunToolOk(copy);
  MakeVolume(b, dir.Join("two"), {"-F", "32", "-s", "1"}, 40000);
  RunToolOk({"truncate", "-s", "100M", out});
  const orvik_test::ToolResult r = Merge(a, b, out, "Merged Volume");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  fat_test::Fsck(out);
  const std::vector<std::string> names = RootNames(out);
  ASSERT_EQ(names.size(), 513u);
  EXPECT_EQ(names.back(), "Merged Volume");
  // The other way round that root of 16 KiB becomes a folder of two 8-KiB
  // clusters, numbered after its volume's blocks.
  RunToolOk({"rm", "-f", out});
  RunToolOk({"truncate", "-s", "100M", out});
  const orvik_test::ToolResult back = Merge(b, a, out, "Full", {"--cluster-size", "8192", "--fat-type", "fat16"});
  ASSERT_EQ(back.status, 0) << back.out << back.err;
  fat_test::Fsck(out);
  RunToolOk({"mkdir", "-p", dir.Join("x")});
  RunToolOk({"mcopy", "-s", "-n", "-i", out, "::/Full", dir.Join("x")});
  EXPECT_EQ(Manifest(dir.Join("x/Full")).size(), 512u);
  // An ext2 volume is not merged, and the destination may not be a source.
  const std::string ext = dir.Join("e.img");
  RunToolOk({"mke2fs", "-q", "-F", ext, "4096"});
  const orvik_test::ToolResult refused = Merge(a, ext, out, "x");
  EXPECT_NE(refused.status, 0);
  const orvik_test::ToolResult itself = Merge(a, b, b, "x");
  EXPECT_NE(itself.status, 0);
  EXPECT_NE(itself.err.find("storage of the source"), std::string::npos) << itself.err;
}

TEST(FatMerge, AFullRootClusterGetsAnotherCluster) {
  // FAT32 with 1-sector clusters: 16 entries per root cluster.
  struct Case {
    int files;
    const char* cluster_size;
  };
  for (const Case c : {Case{15, "512"}, Case{16, "512"}, Case{15, "1024"}, Case{32, "1024"}}) {
    // Both ways: as the second volume (its root becomes the folder), and as
    // the first (its root receives the folder's entries).
    SCOPED_TRACE(std::to_string(c.files) + " files, " + c.cluster_size);
    ScratchDir dir;
    MakeTree(dir.Join("one"), 1);
    const std::string a = dir.Join("a.img"), b = dir.Join("b.img"), out = dir.Join("out.img");
    MakeVolume(a, dir.Join("one"), {"-F", "16", "-s", "4"}, 40000);
    RunToolOk({"mkfs.fat", "-C", "-F", "32", "-s", "1", "-i", "12345678", b, "40000"});
    RunToolOk({"mkdir", "-p", dir.Join("two")});
    std::vector<std::string> copy = {"mcopy", "-i", b};
    for (int i = 0; i < c.files; ++i) {
      const std::string f = dir.Join("two/F" + std::to_string(i));
      orvik_test::WriteSeededFile(f, 100 + i, i);
      copy.push_back(f);
    }
    copy.push_back("::/");
    RunToolOk(copy);
    // The output's FAT16 (the first volume's variant) with 512-byte clusters
    // holds at most 65,518 clusters: the place stays within what it reaches.
    RunToolOk({"truncate", "-s", "30M", out});
    const orvik_test::ToolResult r = Merge(a, b, out, "Second", {"--cluster-size", c.cluster_size});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    fat_test::Fsck(out);
    RunToolOk({"mkdir", "-p", dir.Join("x")});
    RunToolOk({"mcopy", "-s", "-n", "-i", out, "::/Second", dir.Join("x")});
    EXPECT_TRUE(Manifest(dir.Join("x/Second")) == Manifest(dir.Join("two")));
    RunToolOk({"rm", "-f", out});
    RunToolOk({"truncate", "-s", "100M", out});
    const orvik_test::ToolResult back = Merge(b, a, out, "A long folder name", {"--cluster-size", c.cluster_size});
    ASSERT_EQ(back.status, 0) << back.out << back.err;
    fat_test::Fsck(out);
    EXPECT_EQ(RootNames(out).size(), static_cast<size_t>(c.files) + 1);
  }
}

}  // namespace
