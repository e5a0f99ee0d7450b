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
