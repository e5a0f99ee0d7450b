// CopyVolume with a file selection on FAT volumes made by mkfs.fat and mcopy (fsck.fat -n clean, mcopy reads back exactly the selection), and the refusal of a family whose copy cannot leave files out, with nothing written.
#include <orvik/engine.h>
#include <orvik/file_listing.h>

#include "engine/bitmap.h"
#include "engine/file_disk.h"
#include "engine/fs_processor.h"
#include "engine/operation.h"
#include "support/image_files.h"
#include "support/scratch.h"
#include "support/tree_manifest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using orvik_test::RunTool;
using orvik_test::RunToolOk;

using Manifest = std::map<std::string, std::string>;

// A tree of two folders, one nested, long names and files of several clusters.
void MakeTree(const std::string& root) {
  std::filesystem::create_directories(root + "/Docs/Deep Folder");
  std::filesystem::create_directories(root + "/Other");
  orvik_test::WriteSeededFile(root + "/README.TXT", 100, 1);
  orvik_test::WriteSeededFile(root + "/Docs/A long file name.text", 5000, 2);
  orvik_test::WriteSeededFile(root + "/Docs/Deep Folder/nested.dat", 70000, 3);
  orvik_test::WriteSeededFile(root + "/Other/big.bin", 300000, 4);
  for (int i = 0; i < 30; ++i)
    orvik_test::WriteSeededFile(root + "/Docs/f" + std::to_string(i) + ".txt", 10 + i * 997, 10 + i);
}

// Kind and contents of every path below `root`, kept when `keep` says so.
template <class Keep>
Manifest Take(const std::string& root, Keep keep) {
  Manifest out;
  for (const auto& [path, line] :
       orvik_test::TreeLines(root, orvik_test::kManifestKind | orvik_test::kManifestContents))
    if (keep(path)) out[path] = line;
  return out;
}

// Every file of a FAT volume, copied out by mcopy.
Manifest FatManifest(const std::string& image, const std::string& folder) {
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  RunToolOk({"mcopy", "-s", "-n", "-i", image, "::/", folder + "/"});
  return Take(folder, [](const std::string&) { return true; });
}

orvik::VolumeLocation At(const std::string& path) {
  orvik::VolumeLocation where;
  where.path = path;
  return where;
}

TEST(CopySelection, FatDestinationHoldsExactlyTheSelection) {
  if (!orvik_test::HaveTool("mkfs.fat") || !orvik_test::HaveTool("mcopy")) GTEST_SKIP() << "needs dosfstools and mtools";
  orvik_test::ScratchDir dir;
  const std::string tree = dir.Join("tree");
  MakeTree(tree);
  const Manifest expected = Take(tree, [](const std::string& p) {
    return p == "/Docs" || (p.rfind("/Docs/", 0) == 0 && p.rfind("/Docs/Deep Folder", 0) != 0) || p == "/README.TXT";
  });
  ASSERT_EQ(expected.size(), 33u);
  orvik::FileSelection selection;
  selection.select = {"/Docs", "/README.TXT"};
  selection.exclude = {"/Docs/Deep Folder"};

  struct Case {
    const char* what;
    const char* fat;       // mkfs.fat -F
    uint64_t kib;          // source size
    uint64_t target_kib;
    uint32_t fs_type;      // CopyOptions::fs_type
    uint32_t cluster;      // CopyOptions::cluster_size
  };
  const uint32_t same = orvik::CopyOptions::kSameType;
  const Case cases[] = {{"FAT16, same size", "16", 32768, 32768, same, 0},
                        {"FAT16 to a smaller FAT16", "16", 32768, 8192, same, 0},
                        {"FAT32 to 512-byte clusters", "32", 98304, 98304, same, 512},
                        {"FAT16 to FAT32", "16", 65536, 65536, orvik::FSTypeIdFromName("fat32"), 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = dir.Join("fat.img"), out = dir.Join("out.img");
    std::filesystem::remove(image);
    RunToolOk({"mkfs.fat", "-C", "-i", "12345678", "-F", c.fat, "-s", "2", image, std::to_string(c.kib)});
    RunToolOk({"mcopy", "-s", "-m", "-i", image, tree + "/README.TXT", tree + "/Docs", tree + "/Other", "::/"});
    const std::string md5 = orvik_test::Md5OfFile(image);
    std::filesystem::remove(out);
    orvik_test::MakeImage(out, c.target_kib * 1024);
    orvik::CopyOptions options;
    options.fs_type = c.fs_type;
    options.cluster_size = c.cluster;
    options.selection = &selection;
    ASSERT_EQ(orvik::CopyVolume(At(image), At(out), options, orvik::OperationControl()).GetCode(), 0);
    EXPECT_EQ(orvik_test::Md5OfFile(image), md5);
    const orvik_test::ToolResult fsck = RunTool({"fsck.fat", "-n", out});
    EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
    EXPECT_EQ(FatManifest(out, dir.Join("read")), expected);
  }
}

// Ext copies cannot leave files out: refused before the destination is
// written, the source unchanged.
TEST(CopySelection, ExtCopyWithASelectionIsRefused) {
  if (!orvik_test::HaveTool("mke2fs")) GTEST_SKIP() << "needs e2fsprogs";
  orvik_test::ScratchDir dir;
  const std::string tree = dir.Join("tree"), image = dir.Join("ext.img"), out = dir.Join("out.img");
  MakeTree(tree);
  orvik_test::MakeImage(image, 16 << 20);
  RunToolOk({"mke2fs", "-q", "-F", "-t", "ext4", "-O", "^metadata_csum,^metadata_csum_seed,^orphan_file", "-d", tree,
             image});
  orvik_test::MakeImage(out, 16 << 20);
  const std::string md5 = orvik_test::Md5OfFile(image), out_md5 = orvik_test::Md5OfFile(out);
  orvik::FileSelection selection;
  selection.select = {"/Docs"};
  orvik::CopyOptions options;
  options.selection = &selection;
  EXPECT_EQ(orvik::CopyVolume(At(image), At(out), options, orvik::OperationControl()).GetCode(), 0x70010);
  EXPECT_EQ(orvik_test::Md5OfFile(image), md5);
  EXPECT_EQ(orvik_test::Md5OfFile(out), out_md5);
  // The driver refuses the file filter on an Ext copy before the destination is made.
  {
    Common::Error error;
    std::unique_ptr<resizer::FileDisk> from(resizer::FileDisk::Open(image, false, 512, error));
    std::unique_ptr<resizer::FileDisk> to(resizer::FileDisk::Open(out, true, 512, error));
    ASSERT_TRUE(from != nullptr && to != nullptr);
    resizer::PartitionInformation source, output;
    source.disk = from.get();
    source.sector_size = 512;
    source.partition_size = source.fs_size = from->GetSectorCount();
    source.candidate_types = 0xFFFFFFFFu;
    output.disk = to.get();
    output.sector_size = 512;
    output.partition_size = to->GetSectorCount();
    resizer::VolumeParameters parameters;
    parameters.fs_type = resizer::kFSExt4;
    Bitmap filter(4096);
    filter.MarkRange(0, 4096, true);
    resizer::OperationSettings settings;
    settings.options =
        resizer::kOptOpenFromDisk | resizer::kOptDestination | resizer::kOptResize | resizer::kOptFileFilter;
    settings.parameters = &parameters;
    settings.source = &source;
    settings.output = &output;
    settings.filter = &filter;
    EXPECT_EQ(resizer::RunOperationGuarded(settings).GetCode(), 0x70008);
  }
  EXPECT_EQ(orvik_test::Md5OfFile(image), md5);
  EXPECT_EQ(orvik_test::Md5OfFile(out), out_md5);
  // Without a selection the same copy runs.
  EXPECT_EQ(orvik::CopyVolume(At(image), At(out), orvik::CopyOptions(), orvik::OperationControl()).GetCode(), 0);
  EXPECT_EQ(RunTool({"e2fsck", "-fn", out}).status, 0);
}

}  // namespace
