// The shared fixture helpers themselves: the seeded file, the tree manifest's parts, the memory disk as a legacy
// image and the fuzz edits.
#include "support/fuzz_edits.h"
#include "support/image_files.h"
#include "support/memory_disk.h"
#include "support/scratch.h"
#include "support/tree_manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace {

TEST(SharedHelpers, SeededFilesAreFixedPrefixesOfTheirSeed) {
  orvik_test::ScratchDir dir;
  orvik_test::WriteSeededFile(dir.Join("a"), 5000, 7);
  orvik_test::WriteSeededFile(dir.Join("b"), 100, 7);
  const std::vector<uint8_t> a = orvik_test::ReadBytes(dir.Join("a"), 0, 5000);
  EXPECT_EQ(a, orvik_test::RandomBytes(5000, 7));
  EXPECT_EQ(orvik_test::ReadBytes(dir.Join("b"), 0, 100), std::vector<uint8_t>(a.begin(), a.begin() + 100));
  EXPECT_NE(orvik_test::RandomBytes(100, 8), orvik_test::RandomBytes(100, 7));
}

TEST(SharedHelpers, ManifestLinesHoldTheChosenPartsOnly) {
  orvik_test::ScratchDir dir;
  const std::string root = dir.Join("t");
  std::filesystem::create_directories(root + "/d");
  orvik_test::WriteSeededFile(root + "/d/f", 10, 1);
  ASSERT_EQ(link((root + "/d/f").c_str(), (root + "/g").c_str()), 0);
  ASSERT_EQ(symlink("d/f", (root + "/l").c_str()), 0);
  ASSERT_EQ(chmod((root + "/d").c_str(), 0750), 0);
  const orvik_test::TreeManifest m = orvik_test::TakeTreeManifest(root);
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m.at("/d").kind, 'd');
  EXPECT_EQ(m.at("/d").mode & 07777, 0750u);
  EXPECT_EQ(m.at("/l").contents, "d/f");
  EXPECT_EQ(m.at("/g").links, 2u);
  EXPECT_EQ(m.at("/g").first_path, "/d/f");
  EXPECT_EQ(m.at("/g").contents, orvik_test::Md5OfFile(root + "/d/f"));
  const auto files = orvik_test::ManifestLines(m, orvik_test::kManifestContents, "f");
  const std::string md5 = "md5 " + m.at("/g").contents;
  EXPECT_EQ(files, (std::map<std::string, std::string>{{"/d/f", md5}, {"/g", md5}}));
  const auto kinds = orvik_test::ManifestLines(m, orvik_test::kManifestKind | orvik_test::kManifestHardLinks);
  EXPECT_EQ(kinds.at("/g"), "f as /d/f");
  EXPECT_EQ(kinds.at("/l"), "l");
  EXPECT_EQ(orvik_test::ManifestLines(m, orvik_test::kManifestContents | orvik_test::kManifestLinks).at("/l"),
            "n1 -> d/f");
  // A changed mode shows only where the mode is a part.
  ASSERT_EQ(chmod((root + "/d").c_str(), 0700), 0);
  EXPECT_EQ(orvik_test::TreeLines(root, orvik_test::kManifestKind | orvik_test::kManifestContents),
            orvik_test::ManifestLines(m, orvik_test::kManifestKind | orvik_test::kManifestContents));
  EXPECT_NE(orvik_test::TreeLines(root, orvik_test::kManifestMode),
            orvik_test::ManifestLines(m, orvik_test::kManifestMode));
}

TEST(SharedHelpers, RangedReadsOnlyServesRangesAndRefusesSectors) {
  std::vector<uint8_t> bytes(4 * 512);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  orvik_test::MemoryDisk disk(512, bytes);
  disk.SetLegacyChunkSize(1024);
  disk.SetRangedReadsOnly();
  uint8_t buffer[512] = {};
  EXPECT_NE(disk.Op(Fdisk::DiskOp::Read, 0, buffer, 1).GetCode(), 0);
  EXPECT_NE(disk.Op(Fdisk::DiskOp::Write, 0, buffer, 1).GetCode(), 0);
  std::vector<uint8_t> range(600);
  ASSERT_EQ(disk.ReadRange(1, 100, 600, range.data()).GetCode(), 0);
  EXPECT_EQ(range, std::vector<uint8_t>(bytes.begin() + 612, bytes.begin() + 1212));
  EXPECT_NE(disk.ReadRange(3, 0, 513, range.data()).GetCode(), 0);
  EXPECT_NE(disk.ReadRange(5, 0, 1, range.data()).GetCode(), 0);
  EXPECT_EQ(disk.GetLegacyChunkSize(), 1024u);
}

TEST(SharedHelpers, FuzzEditsStoreInsideTheirRegions) {
  std::vector<uint8_t> bytes(100, 0);
  const std::vector<orvik_test::FuzzRegion> regions = {{10, 4}, {96, 8}, {50, 0}};
  const uint8_t input[] = {0xFF, 0, 6, 0, 0xA1, 1, 2, 0, 0xB2, 1, 7, 0, 0xC3, 2, 0, 0, 0xD4, 0};
  orvik_test::ApplyFuzzEdits(input, sizeof input, 1, regions, bytes);
  EXPECT_EQ(bytes[12], 0xA1);  // offset 6 modulo 4
  EXPECT_EQ(bytes[98], 0xB2);
  std::vector<uint8_t> expected(100, 0);
  expected[12] = 0xA1;
  expected[98] = 0xB2;
  EXPECT_EQ(bytes, expected) << "past the bytes and into an empty region nothing is stored";
}

}  // namespace
