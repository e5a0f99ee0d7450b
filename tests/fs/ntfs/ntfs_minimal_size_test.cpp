// The NTFS minimal size on volumes made by mkntfs and filled through ntfs-3g: near ntfsresize's own figure, refused one cluster below, and reached by a resize in place that ntfsfix finds clean with every file kept.
#include "ntfs_resize_support.h"
#include "ntfs_test_support.h"
#include "support/build_paths.h"

#include <orvik/engine.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

// The size ntfsresize -i says the volume might be resized at, in 512-byte
// sectors (0 when it says none).
uint64_t PeerMinimum(const std::string& image) {
  const orvik_test::ToolResult info = orvik_test::RunTool({"ntfsresize", "-i", "-f", image});
  const std::string key = "You might resize at ";
  const size_t at = info.out.find(key);
  if (at == std::string::npos) return 0;
  return std::stoull(info.out.substr(at + key.size())) / 512;
}

// Figures seen when this was written (sectors: ours / ntfsresize's, and
// ours before, when it was the used clusters plus those in use above their
// count):
//   64 MiB, 4 KiB clusters         17,921 / 17,928   before 33,544
//   64 MiB, 512-byte clusters       8,492 /  8,521   before 16,265
//   256 MiB, 1 KiB clusters        13,983 / 12,570   before 23,368
//   128 MiB, 64 KiB clusters      182,657 / 182,784  before 238,336
// The 1 KiB case: mkntfs made a $LogFile of 1.28 MiB, which ntfsresize keeps
// and ours rebuilds at 2 MiB. Ours is the room check's own rule (the data,
// the smallest $LogFile, the $MFT bitmap and the $Bitmap), so a resize to it
// succeeds and one a cluster below is refused.
TEST(NtfsMinimalSize, ReportedMinimumIsNearThePeersAndAResizeReachesIt) {
  SKIP_WITHOUT_NTFS_TOOLS();
  if (!ntfs_test::HaveFuse()) GTEST_SKIP() << "no FUSE for ntfs-3g";
  const struct Case {
    const char* what;
    uint64_t bytes;
    uint32_t cluster;
    uint32_t files;
  } cases[] = {
      {"64 MiB, 4 KiB clusters", 64 << 20, 4096, 300},
      {"64 MiB, 512-byte clusters", 64 << 20, 512, 300},
      {"256 MiB, 1 KiB clusters, more files", 256 << 20, 1024, 800},
      {"128 MiB, 64 KiB clusters", 128 << 20, 65536, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ntfs_resize_test::Volume v(c.bytes, c.cluster, c.files);
    ASSERT_TRUE(v.ok);
    orvik::VolumeSummary summary;
    ASSERT_EQ(orvik::CheckVolume({v.image, 0, 0, 0}, summary).GetCode(), 0);
    const uint64_t minimum = summary.minimal_size;
    const uint64_t peer = PeerMinimum(v.image);
    ASSERT_NE(peer, 0u);
    ASSERT_NE(minimum, 0u);
    // ntfsresize keeps the $LogFile as it is; ours is rebuilt at 2 MiB at
    // least, so a volume whose log mkntfs made smaller needs up to 2 MiB more.
    EXPECT_LE(minimum, peer + (2 << 20) / 512) << "peer " << peer;

    // A cluster less is refused before any write, naming the minimum.
    const uint32_t cluster_sectors = c.cluster / 512;
    const std::string below = v.Copy("below.img", c.bytes);
    const std::string before = orvik_test::Md5OfFile(below);
    const orvik_test::ToolResult refused = orvik_test::RunTool(
        {orvik_test::BuildPath("orvik"), "resize", below, "--size", std::to_string(minimum - cluster_sectors)});
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.err.find("minimal size of " + std::to_string(minimum) + " sectors"), std::string::npos)
        << refused.err;
    EXPECT_EQ(orvik_test::Md5OfFile(below), before);

    // The minimum itself: clean, every file kept.
    const std::string image = v.Copy("minimal.img", c.bytes);
    const Common::Error resized = orvik::ResizeVolume({image, 0, 0, 0}, minimum, {});
    ASSERT_EQ(resized.GetCode(), 0);
    std::filesystem::resize_file(image, minimum * 512);
    ntfs_resize_test::CheckVolume(image, v.manifest, v.listing, v.dir.Join("check"), true);
  }
}

}  // namespace
