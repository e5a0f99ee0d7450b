// NTFS format: the layout table, the boot images, and new volumes checked by ntfsfix, ntfsinfo, ntfsls, ntfsresize, the library's full check and an ntfs-3g mount.
#include "fs/ntfs/ntfs_boot_image.h"
#include "ntfs_listing_support.h"
#include "orvik/engine.h"

#include <gtest/gtest.h>

#include <climits>
#include <unistd.h>

namespace {

using namespace resizer;
using namespace resizer::ntfs;
using ntfs_test::CodeOf;

// A processor placed on an in-memory plan only: sector size and size in sectors.
struct Plan {
  NTFSProcessor p;
  Plan(uint32_t sector, uint64_t sectors) { p.SetPlacement(nullptr, sector, 0, sectors, nullptr, nullptr, nullptr, nullptr); }
};

struct LayoutCase {
  uint32_t sector;
  uint64_t sectors;
  uint32_t requested;  // sectors per cluster, 0: choose
  uint32_t spc, spr, index_sectors, records, boot_clusters, mft, mirror;
};

TEST(NtfsLayout, TableOfGeometries) {
  const LayoutCase cases[] = {
      // 4 KiB clusters on 512-byte sectors: $MFTMirr at 3 + 4 + 32 + 9 + 1.
      {512, 1u << 22, 8, 8, 2, 8, 16, 2, 3, 49},
      // Chosen: under 2^19 sectors per cluster sector the 4 KiB start halves.
      {512, 3u << 19, 0, 2, 2, 8, 16, 8, 9, 9 + 16 + 128 + 36 + 4},
      {512, 1u << 25, 0, 8, 2, 8, 16, 2, 3, 49},
      // 4096-byte sectors: records and index blocks of one sector, boot of 2 clusters.
      {4096, 1u << 16, 0, 1, 1, 1, 16, 2, 3, 3 + 16 + 32 + 9 + 1},
      // 64 KiB clusters: one whole cluster of 64 records.
      {512, 1u << 22, 128, 128, 2, 8, 64, 1, 2, 2 + 1 + 2 + 1 + 1},
      {512, 1u << 22, 1, 1, 2, 8, 16, 16, 17, 17 + 32 + 256 + 71 + 8},
  };
  for (const LayoutCase& c : cases) {
    Plan plan(c.sector, c.sectors);
    VolumeParameters v;
    v.sectors_per_block = c.requested;
    ASSERT_EQ(CodeOf([&] { plan.p.CalculateParameters(&v, nullptr); }), 0) << c.sector << " " << c.requested;
    EXPECT_EQ(plan.p.sectors_per_block(), c.spc) << c.sectors;
    EXPECT_EQ(plan.p.geometry().sectors_per_record, c.spr);
    EXPECT_EQ(plan.p.geometry().sectors_per_index_block, c.index_sectors);
    EXPECT_EQ(plan.p.records().record_count(), c.records);
    EXPECT_EQ(plan.p.geometry().boot_clusters, c.boot_clusters);
    EXPECT_EQ(plan.p.geometry().mft_cluster, c.mft);
    EXPECT_EQ(plan.p.geometry().mft_mirror_cluster, c.mirror) << c.sector << " " << c.spc;
    EXPECT_EQ(plan.p.tally().req_blocks[0], c.mirror + (4 * c.spr - 1) / c.spc);
    // ReqBlocks k: the end of the fixed area with clusters 2^k times larger
    // (the same records), where a layout of that cluster size keeps them.
    for (uint32_t k = 1; (c.spc << k) <= 128; ++k) {
      Plan larger(c.sector, c.sectors);
      VolumeParameters w;
      w.sectors_per_block = c.spc << k;
      larger.p.CalculateParameters(&w, nullptr);
      if (larger.p.records().record_count() == c.records) {
        EXPECT_EQ(plan.p.tally().req_blocks[k], larger.p.tally().req_blocks[0]) << c.spc << " k " << k;
      }
    }
  }
  // The smallest-cluster preference and the minimum unit.
  {
    Plan plan(512, 1u << 22);
    VolumeParameters v;
    v.smallest = true;
    plan.p.CalculateParameters(&v, nullptr);
    EXPECT_EQ(plan.p.sectors_per_block(), 1u);
    v.alignment = 16;
    plan.p.CalculateParameters(&v, nullptr);
    EXPECT_EQ(plan.p.sectors_per_block(), 16u);
    EXPECT_EQ(plan.p.geometry().sectors_per_index_block, 16u);
  }
}

TEST(NtfsLayout, RefusesWhatCannotBeFormatted) {
  struct Refusal {
    uint32_t sector;
    uint64_t sectors;
    uint32_t requested;
  } cases[] = {{256, 1u << 20, 0}, {512, 1u << 20, 3}, {512, 1u << 20, 256}, {512, 2000, 8}, {512, 8, 8}};
  for (const Refusal& r : cases) {
    Plan plan(r.sector, r.sectors);
    VolumeParameters v;
    v.sectors_per_block = r.requested;
    EXPECT_EQ(CodeOf([&] { plan.p.CalculateParameters(&v, nullptr); }), kFormatImpossibleCode)
        << r.sector << " " << r.requested;
  }
  // A label longer than $VOLUME_NAME holds is refused, not cut.
  Plan plan(512, 1u << 20);
  VolumeParameters v;
  v.label_present = true;
  for (int i = 0; i < 40; ++i) v.label[i] = 'L';
  EXPECT_EQ(CodeOf([&] { plan.p.CalculateParameters(&v, nullptr); }), kUnableToSetVolumeLabelCode);
}

TEST(NtfsLayout, PlanGrowsTheLogTowardsOnePercentAndKeepsTheLastSector) {
  Plan plan(512, (uint64_t{1} << 31) / 512);  // 2 GiB
  VolumeParameters v;
  v.sectors_per_block = 8;
  ASSERT_EQ(CodeOf([&] { plan.p.CalculateParameters(&v, nullptr); }), 0);
  EXPECT_EQ(plan.p.block_count(), ((uint64_t{1} << 22) - 1) / 8);
  // 1 % of 524,287 clusters is 5,243, less than 64 MiB; the step is at most
  // half a percent (2,622) over the 2 MiB floor of 512, rounded up to
  // 4-cluster granules.
  EXPECT_EQ(plan.p.geometry().logfile_clusters, 512u + 2624u);
  PartitionInformation info{};
  plan.p.GetPartitionInformation(info);
  EXPECT_EQ(info.block_count - info.free_blocks,
            plan.p.tally().req_blocks[0] + 1u + plan.p.geometry().logfile_clusters + (plan.p.block_count() - 1) / 32768 + 1);
}

TEST(NtfsBootImages, CarryTheHeaderTheFormatExpects) {
  const BootImage images[] = {LoaderBootImage(), ManagerBootImage()};
  EXPECT_EQ(images[0].length, 3362u);
  EXPECT_EQ(images[1].length, 4037u);
  for (const BootImage& i : images) {
    EXPECT_EQ(std::memcmp(i.bytes, "\xEB\x52\x90NTFS    ", 11), 0);
    EXPECT_EQ(i.bytes[21], 0xF8);
    EXPECT_EQ(i.bytes[36], 0x80);
    EXPECT_EQ(i.bytes[38], 0x80);
    EXPECT_EQ(Le16(i.bytes + 510), 0xAA55);
    const std::string sector(reinterpret_cast<const char*>(i.bytes), 512);
    EXPECT_NE(sector.find("Disk read error"), std::string::npos);
    EXPECT_NE(sector.find("Press Ctrl+Alt+Del to restart"), std::string::npos);
    // The two message addresses the code loads point at zero-terminated texts in the sector.
    for (uint32_t at : {0x60u, 0x66u}) {
      const uint32_t offset = Le16(i.bytes + at) - 0x7C00u;
      ASSERT_LT(offset, 510u);
      EXPECT_EQ(i.bytes[offset], '\r');
    }
  }
  const std::string b(reinterpret_cast<const char*>(images[1].bytes), 512);
  EXPECT_NE(b.find("BOOTMGR missing"), std::string::npos);
}

// ---- formatted volumes, read by the real tools ----

std::string Orvik() {
  char self[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  const std::string path(self, n > 0 ? static_cast<size_t>(n) : 0);
  return path.substr(0, path.rfind('/') + 1) + "orvik";
}

std::string Bytes(const std::string& path, uint64_t offset, uint32_t count) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string out(count, '\0');
  in.read(&out[0], count);
  return in ? out : std::string();
}

struct FormatCase {
  uint64_t bytes;
  uint32_t sector;
  uint32_t cluster;  // 0: chosen
};

class NtfsFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(NtfsFormat, NewVolumePassesTheToolsAndHoldsFiles) {
  SKIP_WITHOUT_NTFS_TOOLS();
  const FormatCase c = GetParam();
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("v.img"), mnt = dir.Join("mnt");
  orvik_test::MakeImage(image, c.bytes);
  std::filesystem::create_directories(mnt);
  orvik::FormatOptions options;
  options.block_size = c.cluster;
  orvik::VolumeLocation where{image, 0, 0, c.sector};
  const Common::Error e = orvik::FormatVolume(10, where, "NewVol", options, {});
  ASSERT_EQ(e.GetCode(), 0);

  const orvik_test::ToolResult fix = orvik_test::RunTool({"ntfsfix", "-n", image});
  EXPECT_EQ(fix.status, 0) << fix.out << fix.err;
  EXPECT_NE(fix.out.find("processed successfully"), std::string::npos) << fix.out;
  const std::string info = orvik_test::RunToolOk({"ntfsinfo", "-f", "-m", image});
  EXPECT_NE(info.find("Volume Version: 1.2"), std::string::npos) << info;
  EXPECT_NE(info.find("Volume Name: NewVol"), std::string::npos) << info;
  EXPECT_EQ(ntfs_test::NumberAfter(info, "Sector Size:"), c.sector);
  if (c.cluster != 0) {
    EXPECT_EQ(ntfs_test::NumberAfter(info, "Cluster Size:"), c.cluster);
  }
  // The 16 system records are in use; the first free one follows them.
  for (int n : {0, 5, 11, 15}) {
    const std::string r = orvik_test::RunToolOk({"ntfsinfo", "-f", "-i", std::to_string(n), image});
    EXPECT_NE(r.find("IN_USE"), std::string::npos) << n << r;
  }
  const std::string system = orvik_test::RunToolOk({"ntfsls", "-f", "-a", "-s", image});
  for (const char* name : {"$AttrDef", "$BadClus", "$Bitmap", "$Boot", "$LogFile", "$MFT", "$MFTMirr", "$Quota",
                           "$UpCase", "$Volume"})
    EXPECT_NE(system.find(std::string(name) + "\n"), std::string::npos) << name << "\n" << system;
  const orvik_test::ToolResult resize = orvik_test::RunTool({"ntfsresize", "-i", "-f", image});
  EXPECT_EQ(resize.status, 0) << resize.out << resize.err;
  // Sector 0 and the partition's last sector are the same boot sector.
  EXPECT_EQ(Bytes(image, 0, c.sector), Bytes(image, c.bytes - c.sector, c.sector));
  // The library's own full check agrees with what the format wrote.
  {
    ntfs_test::Opened o = ntfs_test::Place(image, c.sector);
    ASSERT_EQ(CodeOf([&] { o.processor->ReadSuperblock(); o.processor->ReadControlStructures(0, nullptr); }), 0);
    EXPECT_EQ(o.processor->volume_flags() & 0x8, 0u);
    EXPECT_EQ(o.processor->block_count(), (c.bytes / c.sector - 1) / o.processor->sectors_per_block());
  }
  // Files written through a mount read back after a clean check.
  std::map<std::string, std::string> manifest;
  {
    orvik_test::Mount m(image, mnt, "ntfs-3g");
    ASSERT_TRUE(m.ok());
    std::filesystem::create_directories(mnt + "/dir/sub");
    orvik_test::WriteSeededFile(mnt + "/dir/sub/big", 1 << 20, 3);
    orvik_test::WriteSeededFile(mnt + "/small", 700, 4);
    for (int i = 0; i < 60; ++i) orvik_test::WriteSeededFile(mnt + "/dir/file_" + std::to_string(i), 100 + i, i);
    for (const char* f : {"/dir/sub/big", "/small", "/dir/file_59"}) manifest[f] = orvik_test::Md5OfFile(mnt + f);
  }
  const orvik_test::ToolResult again = orvik_test::RunTool({"ntfsfix", "-n", image});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  orvik_test::Mount m(image, mnt, "ntfs-3g", "ro");
  ASSERT_TRUE(m.ok());
  for (const auto& f : manifest) EXPECT_EQ(orvik_test::Md5OfFile(mnt + f.first), f.second) << f.first;
}

INSTANTIATE_TEST_SUITE_P(
    SizesAndClusters, NtfsFormat,
    ::testing::Values(FormatCase{16u << 20, 512, 512}, FormatCase{16u << 20, 512, 0},
                      FormatCase{(64u << 20) + 7 * 512, 512, 4096}, FormatCase{64u << 20, 512, 65536},
                      FormatCase{256u << 20, 4096, 4096}, FormatCase{64u << 20, 4096, 65536},
                      FormatCase{1ull << 30, 512, 2048}, FormatCase{16ull << 30, 512, 0}),
    [](const ::testing::TestParamInfo<FormatCase>& i) {
      return std::to_string(i.param.bytes >> 20) + "MiB_" + std::to_string(i.param.sector) + "_" +
             std::to_string(i.param.cluster);
    });

// Every cluster size on partitions whose sector count is odd, even, or not a
// multiple of the cluster: the boot sector counts every sector but the
// partition's last, that last sector holds the backup boot sector, and both
// the driver's check and ntfsfix call the new volume sound.
TEST(NtfsFormatOrvik, EveryClusterSizeGivesAVolumeTheCheckCallsSound) {
  SKIP_WITHOUT_NTFS_TOOLS();
  if (access(Orvik().c_str(), X_OK) != 0) GTEST_SKIP() << "the orvik driver is not built";
  struct Size {
    uint64_t bytes;
    uint32_t sector;
  };
  const Size sizes[] = {{64u << 20, 512}, {(64u << 20) + 7 * 512, 512}, {(40u << 20) - 512, 512},
                        {(64u << 20) + 3 * 4096, 4096}};
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("v.img");
  for (const Size& size : sizes) {
    for (uint32_t cluster = 512; cluster <= 65536; cluster *= 2) {
      if (cluster < size.sector) continue;
      const std::string what = std::to_string(size.bytes) + " bytes, " + std::to_string(size.sector) +
                               "-byte sectors, " + std::to_string(cluster) + "-byte clusters";
      std::filesystem::remove(image);
      orvik_test::MakeImage(image, size.bytes);
      const std::string sector = std::to_string(size.sector);
      const orvik_test::ToolResult format = orvik_test::RunTool(
          {Orvik(), "format", "ntfs", image, "--cluster-size", std::to_string(cluster), "--sector-size", sector});
      ASSERT_EQ(format.status, 0) << what << "\n" << format.out << format.err;
      const uint64_t sectors = size.bytes / size.sector;
      const std::string boot = Bytes(image, 0, size.sector);
      uint64_t total = 0;
      for (int i = 7; i >= 0; --i) total = total << 8 | static_cast<uint8_t>(boot[40 + i]);
      EXPECT_EQ(total, sectors - 1) << what;
      EXPECT_EQ(Bytes(image, (sectors - 1) * size.sector, size.sector), boot) << what;
      const orvik_test::ToolResult check = orvik_test::RunTool({Orvik(), "check", image, "--sector-size", sector});
      EXPECT_EQ(check.status, 0) << what << "\n" << check.out << check.err;
      const orvik_test::ToolResult fix = orvik_test::RunTool({"ntfsfix", "-n", image});
      EXPECT_EQ(fix.status, 0) << what << "\n" << fix.out << fix.err;
    }
  }
}

TEST(NtfsFormatOrvik, LabelAndClusterSizeRoundTrip) {
  SKIP_WITHOUT_NTFS_TOOLS();
  if (access(Orvik().c_str(), X_OK) != 0) GTEST_SKIP() << "the orvik driver is not built";
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("v.img");
  orvik_test::MakeImage(image, 32u << 20);
  orvik_test::RunToolOk({Orvik(), "format", "ntfs", image, "--label", "Día uno", "--cluster-size", "8192"});
  EXPECT_EQ(orvik_test::RunToolOk({"ntfslabel", "-f", image}), "Día uno\n");
  const std::string info = orvik_test::RunToolOk({"ntfsinfo", "-f", "-m", image});
  EXPECT_EQ(ntfs_test::NumberAfter(info, "Cluster Size:"), 8192);
  // The label verb changes it on the new volume; ntfslabel sees it.
  orvik_test::RunToolOk({Orvik(), "label", image, "Second"});
  EXPECT_EQ(orvik_test::RunToolOk({"ntfslabel", "-f", image}), "Second\n");
  EXPECT_EQ(orvik_test::RunTool({"ntfsfix", "-n", image}).status, 0);
  // Both size options at once are a usage error.
  EXPECT_NE(orvik_test::RunTool({Orvik(), "format", "ntfs", image, "--block-size", "4096", "--cluster-size", "4096"})
                .status,
            0);
}

}  // namespace
