// NTFS resize and copy to larger clusters on mkntfs volumes of 512-byte and 1 KiB clusters filled through ntfs-3g (plain, sparse, fragmented and compressed files and a few thousand small ones): in place (with stay groups and an overlap) and to another image, shrinking, keeping and growing the size; checked after every write by ntfsfix, ntfsresize, ntfsinfo and a manifest of every file.
#include "fs/ntfs/ntfs_boot_image.h"
#include "fs/ntfs/ntfs_processor.h"
#include "fs/ntfs/ntfs_resize.h"
#include "ntfs_resize_support.h"
#include "ntfs_test_support.h"
#include "support/build_paths.h"

#include <orvik/engine.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace {

using namespace resizer;
using ntfs_test::CodeOf;
using ntfs_test::Place;

using ntfs_resize_test::Manifest;
using ntfs_resize_test::TakeManifest;

constexpr uint64_t kBytes = 48 << 20;

// A volume of `cluster`-byte clusters: 2000 small files, fragmented files,
// a sparse file and a directory of compressed files.
struct Source {
  orvik_test::ScratchDir dir;
  std::string image = dir.Join("source.img");
  Manifest manifest;
  bool ok = false;
  bool compressed;

  Source(uint32_t cluster, bool compressed) : compressed(compressed) {
    ntfs_test::MakeNtfs(image, kBytes, 512, cluster);
    const std::string mnt = dir.Join("mnt");
    std::filesystem::create_directories(mnt);
    orvik_test::Mount m(image, mnt, "ntfs-3g", "compression");
    if (!m.ok()) return;
    ntfs_test::Populate(mnt, 2000, cluster, true);
    std::filesystem::create_directories(mnt + "/z");
    if (compressed)
      orvik_test::RunToolOk({"setfattr", "-h", "-v", "0x00000800", "-n", "system.ntfs_attrib_be", mnt + "/z"});
    for (int f = 0; f < 4; ++f) {
      std::ofstream c(mnt + "/z/compressed" + std::to_string(f), std::ios::binary);
      for (int i = 0; i < 30000 * (f + 1); ++i) c << "line " << i % (17 + f * 30) << "\n";
      if (f == 3) orvik_test::WriteSeededFile(mnt + "/z/random", 300000, 7);  // does not compress
    }
    manifest = TakeManifest(mnt);
    ok = manifest.size() > 2000;
  }
};

// ntfsfix and ntfsresize accept the volume, the mount shows every file as
// before, and the volume has the new cluster size.
void CheckVolume(const Source& src, const std::string& image, uint32_t cluster, const std::string& what) {
  SCOPED_TRACE(what);
  const orvik_test::ToolResult fix = orvik_test::RunTool({"ntfsfix", "-n", image});
  EXPECT_EQ(fix.status, 0) << fix.out << fix.err;
  const orvik_test::ToolResult info = orvik_test::RunTool({"ntfsresize", "-i", "-f", "-P", image});
  EXPECT_EQ(info.status, 0) << info.out << info.err;
  EXPECT_EQ(ntfs_test::NumberAfter(info.out, "Cluster size"), cluster) << info.out;
  // $BadClus: one sparse run over the whole volume.
  const orvik_test::ToolResult bad = orvik_test::RunTool({"ntfsinfo", "-v", "-i", "8", image});
  EXPECT_NE(bad.out.find("<HOLE>"), std::string::npos) << bad.out;
  EXPECT_NE(bad.out.find("Total runs: 1 "), std::string::npos) << bad.out;
  // Compressed files: from 16 source clusters a cluster on, every unit was
  // decompressed and the data is no longer compressed.
  for (const auto& entry : src.manifest) {
    if (entry.first.rfind("/z/", 0) != 0) continue;
    const orvik_test::ToolResult f = orvik_test::RunTool({"ntfsinfo", "-F", entry.first, image});
    EXPECT_EQ(f.out.find("Attribute flags:\t 0x0001"), std::string::npos) << entry.first << f.out;
  }
  const std::string mnt = src.dir.Join("check");
  std::filesystem::create_directories(mnt);
  orvik_test::Mount m(image, mnt, "ntfs-3g", "ro");
  ASSERT_TRUE(m.ok());
  const Manifest now = TakeManifest(mnt);
  EXPECT_EQ(now.size(), src.manifest.size());
  for (const auto& [path, md5] : src.manifest) {
    const auto it = now.find(path);
    if (it == now.end() || it->second != md5) ADD_FAILURE() << "differs: " << path;
  }
}

// What a resize into larger clusters gave: the plan's refusal (the data
// does not fit), the resize's code (0: done).
struct Outcome {
  int plan = 0;
  int resize = 0;
  NTFSProcessor::RelocationSummary relocation;
};

// Resizes `image` (the source at sector 0, `source_sectors` long) into
// `to_sectors` sectors at `to_start` of `target` (the same file: in place,
// one disk object) with `cluster`-byte clusters.
Outcome ResizeTo(const std::string& image, uint64_t source_sectors, const std::string& target, uint64_t to_start,
                 uint64_t to_sectors, uint32_t cluster) {
  Outcome o;
  ntfs_test::Opened src = Place(image, 512, true);
  ntfs_test::Opened other;
  Fdisk::SimpleDisk* disk = src.disk.get();
  if (target != image) {
    other = Place(target, 512, true);
    disk = other.disk.get();
  }
  src.processor->SetPlacement(src.disk.get(), 512, 0, source_sectors, nullptr, nullptr, nullptr, nullptr);
  NTFSProcessor d;
  d.SetPlacement(disk, 512, to_start, to_sectors, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(CodeOf([&] { src.processor->ReadSuperblock(); }), 0);
  VolumeParameters p;
  p.sectors_per_block = cluster / 512;
  o.plan = CodeOf([&] { d.CalculateParameters(&p, src.processor.get()); });
  if (o.plan != 0) return o;
  try {
    d.Resize(*src.processor);
    o.relocation = d.relocation_summary();
  } catch (const Common::Error& e) {
    o.resize = e.GetCode();
    if (o.resize != static_cast<int>(kResizeImpossibleCode)) {
      Common::Utf16String text;
      e.GetText(text);
      std::string narrow(text.begin(), text.end());
      ADD_FAILURE() << "site " << std::hex << e.SiteId() << ": " << narrow;
    }
  }
  return o;
}

// Every copy and in-place resize of a source, to each larger cluster size;
// `refused`: the cluster sizes the source must be copied in full for
// (FullCopyingRequired with nothing written). Returns the runs done.
int RunAll(const Source& src, const std::vector<uint32_t>& clusters, const std::vector<uint32_t>& refused) {
  const uint64_t n = kBytes / 512;
  struct Case {
    const char* what;
    bool in_place;
    uint64_t sectors;
  };
  const Case cases[] = {{"copy, shrink", false, n * 3 / 4},      {"copy, same size", false, n},
                        {"copy, grow", false, n * 3},            {"in place, shrink", true, n * 3 / 4},
                        {"in place, same size", true, n},        {"in place, grow", true, n * 3},
                        {"in place, grow by a part of a cluster", true, n * 3 + 5}};
  int done = 0, with_stays = 0, with_overlap = 0, in_place = 0;
  for (uint32_t cluster : clusters) {
    const bool refuse = std::find(refused.begin(), refused.end(), cluster) != refused.end();
    for (const Case& c : cases) {
      const std::string what = std::string(c.what) + ", " + std::to_string(cluster);
      SCOPED_TRACE(what);
      const std::string work = src.dir.Join("work.img");
      std::filesystem::copy_file(src.image, work, std::filesystem::copy_options::overwrite_existing);
      std::string out = work;
      if (c.in_place) {
        std::filesystem::resize_file(work, std::max(kBytes, c.sectors * 512));
      } else {
        out = src.dir.Join("copy.img");
        std::filesystem::remove(out);
        orvik_test::MakeImage(out, c.sectors * 512);
      }
      const std::string before = orvik_test::Md5OfFile(out);
      const Outcome o = ResizeTo(work, n, out, 0, c.sectors, cluster);
      if (o.plan != 0 || refuse) {
        // Refused before anything was written: the data does not fit, or
        // compressed files would keep units readers refuse.
        if (o.plan == 0) {
          EXPECT_EQ(o.resize, static_cast<int>(kResizeImpossibleCode));
        } else {
          EXPECT_TRUE(c.sectors < 2 * n) << "a grown volume must take the data";
        }
        EXPECT_EQ(orvik_test::Md5OfFile(out), before);
        continue;
      }
      EXPECT_EQ(o.resize, 0);
      if (o.resize != 0) continue;
      std::filesystem::resize_file(out, c.sectors * 512);
      CheckVolume(src, out, cluster, what);
      ++done;
      if (c.in_place) {
        ++in_place;
        if (o.relocation.stay_groups != 0) ++with_stays;
        if (o.relocation.overlap) ++with_overlap;
        EXPECT_TRUE(o.relocation.overlap);
      } else {
        EXPECT_EQ(o.relocation.stay_groups, 0u);
      }
      // Announced and written sectors agree (the resize checks it), and
      // every moving group was written once.
      EXPECT_EQ(o.relocation.written, o.relocation.announced);
    }
  }
  // In place, groups keep their clusters.
  if (in_place != 0) {
    EXPECT_GT(with_stays, 0);
  }
  EXPECT_EQ(with_overlap, in_place);
  return done;
}

class NtfsLargerClusters : public ::testing::TestWithParam<uint32_t> {};

TEST_P(NtfsLargerClusters, CopiesAndResizesInPlace) {
  if (!orvik_test::HaveTool("mkntfs")) GTEST_SKIP() << "mkntfs (ntfs-3g) is not installed";
  if (!ntfs_test::HaveFuse()) GTEST_SKIP() << "/dev/fuse or ntfs-3g is absent: no FUSE mount";
  // With compressed files: 4 KiB clusters would leave units of fewer than
  // 16 clusters; from 16 KiB on every unit is decompressed.
  {
    const Source src(GetParam(), true);
    ASSERT_TRUE(src.ok);
    EXPECT_GE(RunAll(src, {4096, 16384, 65536}, {4096}), 6);
  }
  const Source plain(GetParam(), false);
  ASSERT_TRUE(plain.ok);
  EXPECT_GE(RunAll(plain, {4096}, {}), 6);
}

// A compressed unit whose LZNT1 data is damaged: the resize to 16 KiB
// clusters, which would decompress it, refuses (FullCopyingRequired) before
// anything is written, in place and to another image.
TEST(NtfsLargerClustersDamage, DamagedCompressedUnitRefusesBeforeAnyWrite) {
  if (!orvik_test::HaveTool("mkntfs")) GTEST_SKIP() << "mkntfs (ntfs-3g) is not installed";
  if (!ntfs_test::HaveFuse()) GTEST_SKIP() << "/dev/fuse or ntfs-3g is absent: no FUSE mount";
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("damaged.img"), mnt = dir.Join("mnt");
  ntfs_test::MakeNtfs(image, 16 << 20, 512, 512);
  std::filesystem::create_directories(mnt);
  {
    orvik_test::Mount m(image, mnt, "ntfs-3g", "compression");
    ASSERT_TRUE(m.ok());
    std::filesystem::create_directories(mnt + "/z");
    orvik_test::RunToolOk({"setfattr", "-h", "-v", "0x00000800", "-n", "system.ntfs_attrib_be", mnt + "/z"});
    std::ofstream c(mnt + "/z/compressed", std::ios::binary);
    for (int i = 0; i < 20000; ++i) c << "line " << i % 13 << "\n";
  }
  // The first run of the file's data: a unit's compressed chunks.
  const orvik_test::ToolResult info = orvik_test::RunTool({"ntfsinfo", "-v", "-F", "/z/compressed", image});
  const size_t at = info.out.find("Runlist:");
  ASSERT_NE(at, std::string::npos) << info.out;
  const size_t line = info.out.find('\n', info.out.find('\n', at) + 1);
  std::istringstream first(info.out.substr(info.out.find('\n', at) + 1, line));
  std::string vcn, lcn;
  first >> vcn >> lcn;
  const uint64_t cluster = std::stoull(lcn, nullptr, 16);
  ASSERT_GT(cluster, 0u);
  {
    // A chunk header that claims more bytes than the unit holds.
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(cluster * 512));
    const char header[2] = {'\xFF', '\xBF'};
    f.write(header, 2);
  }
  const uint64_t n = (16 << 20) / 512;
  const std::string before = orvik_test::Md5OfFile(image);
  Outcome o = ResizeTo(image, n, image, 0, n, 16384);
  EXPECT_EQ(o.plan, 0);
  EXPECT_EQ(o.resize, static_cast<int>(kResizeImpossibleCode));
  EXPECT_EQ(orvik_test::Md5OfFile(image), before);
  const std::string out = dir.Join("copy.img");
  orvik_test::MakeImage(out, n * 512);
  const std::string empty = orvik_test::Md5OfFile(out);
  o = ResizeTo(image, n, out, 0, n, 16384);
  EXPECT_EQ(o.resize, static_cast<int>(kResizeImpossibleCode));
  EXPECT_EQ(orvik_test::Md5OfFile(out), empty);
}

// The verbs: orvik copy and orvik resize with --cluster-size; a cluster size
// that is no multiple of the sector is refused.
TEST(NtfsLargerClustersVerbs, CopyAndResizeTakeAClusterSize) {
  if (!orvik_test::HaveTool("mkntfs")) GTEST_SKIP() << "mkntfs (ntfs-3g) is not installed";
  if (!ntfs_test::HaveFuse()) GTEST_SKIP() << "/dev/fuse or ntfs-3g is absent: no FUSE mount";
  const Source src(512, false);
  ASSERT_TRUE(src.ok);
  const std::string orvik = orvik_test::BuildPath("orvik");
  const uint64_t n = kBytes / 512;
  const std::string out = src.dir.Join("verb-copy.img");
  orvik_test::MakeImage(out, kBytes * 2);
  orvik_test::RunToolOk({orvik, "copy", src.image, out, "--cluster-size", "16384"});
  CheckVolume(src, out, 16384, "orvik copy");
  const std::string work = src.dir.Join("verb-resize.img");
  std::filesystem::copy_file(src.image, work, std::filesystem::copy_options::overwrite_existing);
  orvik_test::RunToolOk({orvik, "resize", work, "--size", std::to_string(n - 64), "--cluster-size", "4096"});
  std::filesystem::resize_file(work, (n - 64) * 512);
  CheckVolume(src, work, 4096, "orvik resize");
  const std::string before = orvik_test::Md5OfFile(work);
  EXPECT_NE(orvik_test::RunTool({orvik, "resize", work, "--size", std::to_string(n - 64), "--cluster-size", "5000"})
                .status,
            0);
  EXPECT_EQ(orvik_test::Md5OfFile(work), before);
}

// The boot code through a whole copy to 16 KiB clusters: mkntfs boot code is
// copied unchanged; this library's own image is installed again around the
// new parameter block, the rest of the boot clusters zeroed.
TEST(NtfsLargerClustersBoot, OwnBootCodeIsInstalledAndForeignIsCopied) {
  if (!orvik_test::HaveTool("mkntfs")) GTEST_SKIP() << "mkntfs (ntfs-3g) is not installed";
  orvik_test::ScratchDir dir;
  const std::string theirs = dir.Join("mkntfs.img"), ours = dir.Join("ours.img");
  ntfs_test::MakeNtfs(theirs, 32 << 20, 512, 512);
  orvik_test::MakeImage(ours, 32 << 20);
  orvik::FormatOptions options;
  options.block_size = 512;
  ASSERT_EQ(orvik::FormatVolume(10, orvik::VolumeLocation{ours, 0, 0, 512}, "Ours", options, {}).GetCode(), 0);
  const ntfs::BootImage image = ntfs::LoaderBootImage();
  const uint64_t n = (32 << 20) / 512;
  for (const std::string& source : {theirs, ours}) {
    SCOPED_TRACE(source);
    const std::string out = dir.Join("out.img");
    std::filesystem::remove(out);
    orvik_test::MakeImage(out, 32 << 20);
    const std::vector<uint8_t> before = orvik_test::ReadBytes(source, 0, 16384);
    const Outcome o = ResizeTo(source, n, out, 0, n, 16384);
    ASSERT_EQ(o.plan, 0);
    ASSERT_EQ(o.resize, 0);
    const orvik_test::ToolResult fix = orvik_test::RunTool({"ntfsfix", "-n", out});
    EXPECT_EQ(fix.status, 0) << fix.out << fix.err;
    const std::vector<uint8_t> after = orvik_test::ReadBytes(out, 0, 16384);
    ASSERT_EQ(after.size(), 16384u);
    EXPECT_EQ(after[13], 32);  // the new sectors per cluster
    EXPECT_EQ(o.relocation.boot_code, source == ours);
    if (source == theirs) {
      // Their code, beyond the parameter block, as it was (the boot file's 8 KiB).
      EXPECT_TRUE(std::equal(after.begin() + 84, after.begin() + 8192, before.begin() + 84));
      continue;
    }
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + 11, image.bytes));
    EXPECT_TRUE(std::equal(after.begin() + 84, after.begin() + image.length, image.bytes + 84));
    EXPECT_TRUE(std::all_of(after.begin() + image.length, after.end(), [](uint8_t b) { return b == 0; }));
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, NtfsLargerClusters, ::testing::Values(512u, 1024u));

}  // namespace
