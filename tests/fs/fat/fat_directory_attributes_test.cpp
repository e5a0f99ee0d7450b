// FAT folders whose entries carry other attribute bits beside the directory bit (archive 0x30, hidden 0x12): listed
// with their children, copied to new clusters and resized with every file equal, fsck.fat -n clean.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include <orvik/engine.h>

#include "foundation/common/byte_order.h"
#include "support/build_paths.h"
#include "tests/fs/fat/fat_test_support.h"

namespace {

using orvik_test::RunToolOk;
using orvik_test::ScratchDir;

// Two folders of 8.3 upper-case names (no long-name entries), each with files
// and a folder of its own; HIDDIR spans several clusters.
void MakeFolders(const std::string& root) {
  RunToolOk({"mkdir", "-p", root + "/ARCHDIR/SUB", root + "/HIDDIR/INNER"});
  orvik_test::WriteSeededFile(root + "/ARCHDIR/A.TXT", 5000, 1);
  orvik_test::WriteSeededFile(root + "/ARCHDIR/SUB/B.BIN", 70000, 2);
  orvik_test::WriteSeededFile(root + "/HIDDIR/INNER/C.DAT", 9000, 3);
  for (int i = 0; i < 150; ++i)
    orvik_test::WriteSeededFile(root + "/HIDDIR/F" + std::to_string(i) + ".TXT", 40 + i * 13, 10 + i);
  orvik_test::WriteSeededFile(root + "/TOP.TXT", 300, 4);
}

// Sets the attribute byte of the root entry named `name11` (8.3, space padded).
void PatchRootAttribute(const std::string& image, const char* name11, uint8_t attributes) {
  const std::vector<uint8_t> b = orvik_test::ReadBytes(image, 0, 512);
  const uint32_t sector = Common::Le16(&b[11]), spc = b[13], reserved = Common::Le16(&b[14]), fats = b[16];
  const uint32_t spf16 = Common::Le16(&b[22]);
  uint64_t at = 0, bytes = 0;
  if (spf16 != 0) {  // fixed root after the FATs
    at = (uint64_t{reserved} + uint64_t{fats} * spf16) * sector;
    bytes = uint64_t{Common::Le16(&b[17])} * 32;
  } else {  // FAT32: the root's first cluster
    const uint64_t data = uint64_t{reserved} + uint64_t{fats} * Common::Le32(&b[36]);
    at = (data + uint64_t{Common::Le32(&b[44]) - 2} * spc) * sector;
    bytes = uint64_t{spc} * sector;
  }
  const std::vector<uint8_t> root = orvik_test::ReadBytes(image, at, bytes);
  for (uint64_t e = 0; e + 32 <= root.size(); e += 32) {
    if (std::memcmp(&root[e], name11, 11) != 0) continue;
    orvik_test::WriteBytes(image, at + e + 11, {attributes});
    return;
  }
  ADD_FAILURE() << "no root entry " << name11;
}

// Path -> attributes (hex) of every line of `orvik list`.
std::map<std::string, std::string> Listing(const std::string& image) {
  std::map<std::string, std::string> out;
  std::istringstream in(RunToolOk({orvik_test::BuildPath("orvik"), "list", image}));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string path, size, attributes;
    std::getline(f, path, '\t');
    std::getline(f, size, '\t');
    std::getline(f, attributes, '\t');
    out[path] = attributes;
  }
  return out;
}

// Every path below `root` as the listing names it (folders end with '/').
std::set<std::string> TreePaths(const std::string& root) {
  std::set<std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    out.insert(entry.path().string().substr(root.size()) + (entry.is_directory() ? "/" : ""));
  return out;
}

void ExpectFoldersListed(const std::string& image, const std::set<std::string>& paths) {
  const std::map<std::string, std::string> listed = Listing(image);
  std::set<std::string> got;
  for (const auto& l : listed) got.insert(l.first);
  EXPECT_EQ(got, paths);
  EXPECT_EQ(listed.count("/ARCHDIR/") ? listed.at("/ARCHDIR/") : "", "30");
  EXPECT_EQ(listed.count("/HIDDIR/") ? listed.at("/HIDDIR/") : "", "12");
}

struct Case {
  const char* name;
  const char* fat_bits;
  uint32_t spc;
  uint64_t kib;
  uint32_t new_cluster_bytes;
};

class FatDirectoryAttributes : public ::testing::TestWithParam<Case> {};

TEST_P(FatDirectoryAttributes, FolderWithOtherBitsIsListedCopiedAndResizedWhole) {
  const Case c = GetParam();
  ScratchDir dir;
  const std::string tree = dir.Join("tree"), image = dir.Join("v.img");
  MakeFolders(tree);
  fat_test::MakeVolume(image, c.kib, {"-F", c.fat_bits, "-s", std::to_string(c.spc), "-n", "ORVIK TEST"}, "");
  RunToolOk({"mcopy", "-s", "-m", "-i", image, tree + "/ARCHDIR", tree + "/HIDDIR", tree + "/TOP.TXT", "::/"});
  PatchRootAttribute(image, "ARCHDIR    ", 0x30);
  PatchRootAttribute(image, "HIDDIR     ", 0x12);
  const fat_test::FsckFigures figures = fat_test::Fsck(image);
  const std::set<std::string> paths = TreePaths(tree);
  const auto before = fat_test::VolumeManifest(image, dir.Join("before"));
  ASSERT_EQ(before, fat_test::Manifest(tree));
  ExpectFoldersListed(image, paths);

  {  // A copy into a fresh image with another cluster size: every folder rebuilt.
    SCOPED_TRACE("copy");
    const std::string copy = dir.Join("copy.img");
    orvik_test::MakeImage(copy, c.kib * 1024);
    orvik::CopyOptions options;
    options.cluster_size = c.new_cluster_bytes;
    const Common::Error e = orvik::CopyVolume({image, 0, 0, 0}, {copy, 0, 0, 0}, options, {});
    ASSERT_EQ(e.GetCode(), 0) << std::hex << e.GetCode();
    EXPECT_EQ(fat_test::Fsck(copy).files, figures.files);
    EXPECT_EQ(fat_test::VolumeManifest(copy, dir.Join("copied")), before);
    ExpectFoldersListed(copy, paths);
  }
  {  // A shrink in place to 60 %.
    SCOPED_TRACE("resize");
    const std::string resized = dir.Join("resized.img");
    RunToolOk({"cp", image, resized});
    const Common::Error e = orvik::ResizeVolume({resized, 0, 0, 0}, c.kib * 2 * 60 / 100, {});
    ASSERT_EQ(e.GetCode(), 0) << std::hex << e.GetCode();
    EXPECT_EQ(fat_test::Fsck(resized).files, figures.files);
    EXPECT_EQ(fat_test::VolumeManifest(resized, dir.Join("shrunk")), before);
    ExpectFoldersListed(resized, paths);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, FatDirectoryAttributes,
                         ::testing::Values(Case{"Fat16", "16", 4, 32768, 1024}, Case{"Fat32", "32", 1, 131072, 1024}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
