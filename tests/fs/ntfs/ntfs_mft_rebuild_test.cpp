// NTFS resizes whose $MFT no longer fits its base record: $MFT rebuilt with its first $DATA extent reaching its extension records, on volumes whose $MFT ntfs-3g fragmented.
#include "ntfs_fragment_support.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using ntfs_fragment_test::FragmentedMft;

// Source volumes: a $MFT that fills its record (no list yet; its directories
// of thousands of entries have $I30 allocations in several extents, which
// the rebuild re-cuts), and one that ntfs-3g itself gave a non-resident
// attribute list and extension records 15 to 17.
struct Source {
  const char* what;
  uint64_t bytes;
  uint32_t small;
  bool list;  // the source $MFT has an attribute list
};
const Source kSources[] = {{"$MFT filling record 0", 48u << 20, 3000, false},
                           {"$MFT with its own attribute list", 32u << 20, 12000, true}};

class NtfsMftRebuild : public ::testing::TestWithParam<Source> {};

// Copies to 512-byte clusters (same size and the smallest) and an in-place
// shrink to the smallest: $MFT is rebuilt, every checker accepts the result,
// every file reads back unchanged and ntfsinfo reads the whole $MFT.
TEST_P(NtfsMftRebuild, SmallerClustersRebuildMft) {
  SKIP_WITHOUT_NTFS_TOOLS();
  const Source& source = GetParam();
  FragmentedMft fx(source.bytes, source.small);
  ASSERT_TRUE(fx.ok);
  const ntfs_fragment_test::MftExtents before = ntfs_fragment_test::ReadMftExtents(fx.image);
  EXPECT_EQ(before.has_list, source.list);
  EXPECT_EQ(before.in_record_15, source.list);
  struct Case {
    const char* what;
    bool in_place;
    bool smallest;
  };
  const Case cases[] = {{"copy to another image", false, false},
                        {"copy to the smallest volume", false, true},
                        {"shrink in place to the smallest", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = fx.dir.Join("rebuilt.img");
    std::filesystem::remove(out);
    if (c.in_place)
      std::filesystem::copy_file(fx.image, out);
    else
      orvik_test::MakeImage(out, source.bytes);
    uint64_t sectors = source.bytes / 512;
    ASSERT_EQ(ntfs_fragment_test::ResizeTo512(c.in_place ? out : fx.image, out, c.in_place, c.smallest, sectors), 0);
    std::filesystem::resize_file(out, sectors * 512);
    ntfs_resize_test::CheckVolume(out, fx.manifest, fx.listing, fx.dir.Join("check"), c.smallest);
    // A $MFT with a list keeps record 15 as its first extension, and the
    // base record's first extent reaches it.
    const ntfs_fragment_test::MftExtents after = ntfs_fragment_test::ReadMftExtents(out);
    if (source.list) {
      EXPECT_TRUE(after.has_list);
      EXPECT_TRUE(after.in_record_15);
      EXPECT_GT(after.extents, 1u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, NtfsMftRebuild, ::testing::ValuesIn(kSources),
                         [](const ::testing::TestParamInfo<Source>& i) { return i.param.list ? "WithList" : "NoList"; });

}  // namespace

namespace {

// A 128 MiB 4 KiB-cluster volume with large files in every other place and
// a $MFT of some 700 records whose clusters from VCN 8 on are scattered one
// by one between the two halves of the volume: record 0 still holds the
// runlist (no attribute list), which no longer fits at 512-byte clusters.
TEST(NtfsMftScattered, SmallerClustersTakeRecord15) {
  SKIP_WITHOUT_NTFS_TOOLS();
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("source.img");
  const uint64_t bytes = 128u << 20;
  ntfs_test::MakeNtfs(image, bytes, 512, 4096, "Scattered");
  const std::string mnt = dir.Join("mnt");
  std::filesystem::create_directories(mnt);
  {
    orvik_test::Mount m(image, mnt, "ntfs-3g", "");
    ASSERT_TRUE(m.ok());
    for (int i = 0; i < 36; ++i) orvik_test::WriteSeededFile(mnt + "/big" + std::to_string(i), 2u << 20, 100 + i);
    for (int i = 0; i < 36; i += 2) std::filesystem::remove(mnt + "/big" + std::to_string(i));
    std::filesystem::create_directories(mnt + "/small");
    for (int i = 0; i < 700; ++i) std::ofstream(mnt + "/small/" + std::to_string(i)) << "small file " << i << '\n';
  }
  ASSERT_TRUE(ntfs_fragment_test::ScatterMftClusters(image, 8, 130));
  const orvik_test::ToolResult fix = orvik_test::RunTool({"ntfsfix", "-n", image});
  ASSERT_EQ(fix.status, 0) << fix.out << fix.err;
  ntfs_resize_test::Manifest manifest;
  {
    orvik_test::Mount m(image, mnt, "ntfs-3g", "ro");
    ASSERT_TRUE(m.ok());
    manifest = ntfs_resize_test::TakeManifest(mnt);
  }
  ASSERT_EQ(manifest.size(), 718u);
  const ntfs_test::Listing listing = ntfs_test::CountListing(image);
  const ntfs_fragment_test::MftExtents before = ntfs_fragment_test::ReadMftExtents(image);
  ASSERT_FALSE(before.has_list);
  ASSERT_EQ(before.extents, 1u);
  struct Case {
    const char* what;
    bool in_place;
    bool smallest;
  };
  const Case cases[] = {{"copy to another image", false, false},
                        {"copy to the smallest volume", false, true},
                        {"shrink in place to the smallest", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = dir.Join("rebuilt.img");
    std::filesystem::remove(out);
    if (c.in_place)
      std::filesystem::copy_file(image, out);
    else
      orvik_test::MakeImage(out, bytes);
    uint64_t sectors = bytes / 512;
    ASSERT_EQ(ntfs_fragment_test::ResizeTo512(c.in_place ? out : image, out, c.in_place, c.smallest, sectors), 0);
    std::filesystem::resize_file(out, sectors * 512);
    ntfs_resize_test::CheckVolume(out, manifest, listing, dir.Join("check"), c.smallest);
    // Record 15 became $MFT's first extension, reached by the base record's first extent.
    const ntfs_fragment_test::MftExtents after = ntfs_fragment_test::ReadMftExtents(out);
    EXPECT_TRUE(after.has_list);
    EXPECT_TRUE(after.in_record_15);
    EXPECT_GT(after.extents, 1u);
  }
}

}  // namespace

namespace {

// A $LogFile whose data lies in two extents, the second in an extension
// record: its runs cannot be rebuilt in its own record, and every resize
// is refused with FullCopyingRequired before anything is written.
TEST(NtfsLogFileOverflow, RefusedBeforeAnyWrite) {
  SKIP_WITHOUT_NTFS_TOOLS();
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("source.img");
  const uint64_t bytes = 64u << 20;
  ntfs_test::MakeNtfs(image, bytes, 512, 4096, "LogFile");
  const std::string mnt = dir.Join("mnt");
  std::filesystem::create_directories(mnt);
  {
    orvik_test::Mount m(image, mnt, "ntfs-3g", "");
    ASSERT_TRUE(m.ok());
    ntfs_test::Populate(mnt, 20, 4096, false);
  }
  ASSERT_TRUE(ntfs_fragment_test::SplitLogFileData(image));
  const orvik_test::ToolResult fix = orvik_test::RunTool({"ntfsfix", "-n", image});
  ASSERT_EQ(fix.status, 0) << fix.out << fix.err;
  const orvik_test::ToolResult info = orvik_test::RunTool({"ntfsinfo", "-v", "-f", "-i", "2", image});
  ASSERT_NE(info.out.find("Dumping attribute $ATTRIBUTE_LIST"), std::string::npos) << info.out;
  const size_t first = info.out.find("Dumping attribute $DATA (0x80) from mft record 2 ");
  ASSERT_NE(first, std::string::npos) << info.out;
  ASSERT_NE(info.out.find("Dumping attribute $DATA (0x80) from mft record ", first + 1), std::string::npos) << info.out;
  const std::string digest = orvik_test::Md5OfFile(image);
  struct Case {
    const char* what;
    bool in_place;
    uint64_t sectors;
  };
  const Case cases[] = {{"copy to another image", false, bytes / 512}, {"shrink in place to 80 %", true, bytes / 512 * 8 / 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = dir.Join("target.img");
    orvik_test::MakeImage(out, bytes);
    const std::string target_digest = orvik_test::Md5OfFile(out);
    uint64_t sectors = c.sectors;
    EXPECT_EQ(ntfs_fragment_test::ResizeTo512(image, c.in_place ? image : out, c.in_place, false, sectors, false),
              0x70008);
    EXPECT_EQ(orvik_test::Md5OfFile(image), digest);
    EXPECT_EQ(orvik_test::Md5OfFile(out), target_digest);
  }
}

}  // namespace
