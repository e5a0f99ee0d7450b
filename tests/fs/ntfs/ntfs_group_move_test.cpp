// Boot code of a resize to larger clusters: mkntfs boot code stays as it is, this library's own image is installed again around the volume's parameter block, and a partial match installs nothing.
#include "fs/ntfs/ntfs_group_move.h"

#include "fs/ntfs/ntfs_boot_image.h"
#include "ntfs_test_support.h"
#include "orvik/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using resizer::BootCodeChoice;
using resizer::BootCodeVolume;
using resizer::ChooseBootCode;
using resizer::InstallBootCode;

std::vector<uint8_t> ReadBytes(const std::string& path, size_t count) {
  std::vector<uint8_t> out(count);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(count));
  return in ? out : std::vector<uint8_t>();
}

// A volume of 512-byte clusters with 4 KiB root index records and an 8 KiB
// boot file, going to `destination_cluster` bytes.
BootCodeVolume Volume(uint32_t destination_cluster) {
  BootCodeVolume v;
  v.bytes_per_sector = 512;
  v.index_record_bytes = 4096;
  v.source_sectors_per_cluster = 1;
  v.source_boot_clusters = 16;
  v.destination_sectors_per_cluster = destination_cluster / 512;
  v.destination_boot_clusters = (8192 + destination_cluster - 1) / destination_cluster;
  return v;
}

TEST(NtfsBootCodeTest, ForeignBootCodeIsCopiedAndOurOwnIsInstalledAgain) {
  if (!orvik_test::HaveTool("mkntfs")) GTEST_SKIP() << "mkntfs is not installed";
  orvik_test::ScratchDir dir;
  const std::string theirs = dir.Join("mkntfs.img"), ours = dir.Join("ours.img");
  ntfs_test::MakeNtfs(theirs, 64 << 20, 512, 512);
  orvik_test::MakeImage(ours, 64 << 20);
  orvik::FormatOptions options;
  options.block_size = 512;
  ASSERT_EQ(orvik::FormatVolume(10, orvik::VolumeLocation{ours, 0, 0, 512}, "Ours", options, {}).GetCode(), 0);
  const std::vector<uint8_t> foreign = ReadBytes(theirs, 8192), own = ReadBytes(ours, 8192);
  ASSERT_EQ(own.size(), 8192u);
  ASSERT_EQ(foreign.size(), 8192u);

  struct Case {
    uint32_t destination_cluster;
    bool ours;
    bool installs;
  };
  for (const Case& c : {Case{8192, false, false}, Case{65536, false, false}, Case{8192, true, true},
                        Case{65536, true, true},
                        // Index records as large as the new cluster: the boot code stays.
                        Case{4096, true, false}}) {
    SCOPED_TRACE(testing::Message() << c.destination_cluster << (c.ours ? " ours" : " mkntfs"));
    const std::vector<uint8_t>& area = c.ours ? own : foreign;
    BootCodeChoice choice = ChooseBootCode(Volume(c.destination_cluster), area.data(), area.size());
    EXPECT_EQ(choice.boot_limit != 0, c.installs);
    if (!c.installs) continue;
    EXPECT_EQ(choice.image.length, resizer::ntfs::LoaderBootImage().length);
    // The moved boot cluster: the volume's bytes with garbage after the image.
    std::vector<uint8_t> cluster(c.destination_cluster, 0xEE);
    std::copy(area.begin(), area.end(), cluster.begin());
    for (size_t i = 11; i < 84; ++i) cluster[i] = static_cast<uint8_t>(i * 7);  // a parameter block of its own
    std::vector<uint8_t> before = cluster;
    InstallBootCode(choice, cluster.data(), 0, 1, cluster.size());
    const auto& image = choice.image;
    for (size_t i = 0; i < cluster.size(); ++i) {
      uint8_t want = i < 11 || (i >= 84 && i < image.length) ? image.bytes[i] : i < 84 ? before[i] : 0;
      ASSERT_EQ(cluster[i], want) << i;
    }
  }

  // A source boot file of one sector keeps its boot code.
  BootCodeVolume one = Volume(8192);
  one.source_boot_clusters = 1;
  EXPECT_EQ(ChooseBootCode(one, own.data(), own.size()).boot_limit, 0u);
}

TEST(NtfsBootCodeTest, APartialMatchInstallsNothing) {
  // Boot code that agrees with the image in the bytes after the first sector
  // (the loader name) but not elsewhere is someone else's: copied unchanged.
  const auto image = resizer::ntfs::LoaderBootImage();
  std::vector<uint8_t> area(8192, 0);
  std::copy(image.bytes, image.bytes + image.length, area.begin());
  std::mt19937 rng(5);
  for (size_t i = 600; i < 1000; ++i) area[i] = static_cast<uint8_t>(rng());
  EXPECT_EQ(ChooseBootCode(Volume(8192), area.data(), area.size()).boot_limit, 0u);
  // A boot area shorter than the image never matches.
  std::vector<uint8_t> whole(image.bytes, image.bytes + image.length);
  EXPECT_EQ(ChooseBootCode(Volume(8192), whole.data(), whole.size() - 1).boot_limit, 0u);
  EXPECT_NE(ChooseBootCode(Volume(8192), whole.data(), whole.size()).boot_limit, 0u);
}

TEST(NtfsBootCodeTest, LaterBootGroupsGetTheImageTailAndZeros) {
  const auto image = resizer::ntfs::ManagerBootImage();
  BootCodeChoice choice{image, 2};
  const size_t C = 2048;  // the image spans groups 0 to 1
  std::vector<uint8_t> data(C, 0xAB);
  InstallBootCode(choice, data.data(), 1, 1, C);
  for (size_t i = 0; i < C; ++i) {
    uint8_t want = C + i < image.length ? image.bytes[C + i] : 0;
    ASSERT_EQ(data[i], want) << i;
  }
  std::vector<uint8_t> beyond(C, 0xAB);
  InstallBootCode(choice, beyond.data(), 3, 1, C);
  EXPECT_EQ(beyond, std::vector<uint8_t>(C, 0));
}

}  // namespace

namespace {

using resizer::ClusterGroupGeometry;
using resizer::ClusterGroups;
using resizer::GroupPlacement;
using resizer::GroupPlacementInput;
using resizer::RelocationRun;

// A source disk of 512-byte clusters and a separate destination disk.
struct TwoDisks : resizer::GroupMoveIo {
  std::vector<uint8_t> source, destination;
  uint32_t cluster = 1024;
  std::vector<uint32_t> writes;
  void ReadClusters(const uint32_t* clusters, uint32_t count, uint8_t* data) override {
    for (uint32_t i = 0; i < count; ++i, data += 512) {
      if (clusters[i] == 0xFFFFFFFFu) {
        std::fill(data, data + 512, 0);
      } else {
        std::memcpy(data, source.data() + size_t{clusters[i]} * 512, 512);
      }
    }
  }
  void WriteGroups(const uint32_t* destinations, uint32_t count, const uint8_t* data) override {
    writes.push_back(count);
    for (uint32_t i = 0; i < count; ++i, data += cluster)
      std::memcpy(destination.data() + size_t{destinations[i]} * cluster, data, cluster);
  }
};

TEST(NtfsGroupMoveTest, ASpanAtTheEndOfABatchMovesWholeToTheNextAndIsDecompressed) {
  // 60 plain groups, then a unit of 15 data clusters (LZNT1) as 8 groups of
  // r = 2: the 64-group batch would end inside the span, so it ends before.
  Bitmap used(200);
  used.MarkRange(0, 135, true);
  CountedBitmap<Bitmap> index(&used);
  ClusterGroupGeometry g;
  g.ratio = 2;
  g.source_sectors_per_cluster = 1;
  g.destination_sectors_per_cluster = 2;
  g.capacity_groups = 100;
  ClusterGroups groups(index, g);
  auto add = [&](const std::vector<RelocationRun>& runs, uint32_t unit) {
    auto cursor = groups.BeginAttribute(unit);
    uint64_t vcns = 0;
    for (const auto& run : runs) vcns += run.length;
    groups.AddExtentToSlots(cursor, 0, vcns - 1, runs);
    groups.CloseAttributeSlots(cursor);
  };
  add({{0, 120}}, 1);
  add({{120, 15}, {RelocationRun::kSparseRun, 1}}, groups.GetRelocationUnit(0x0001, 4));
  ASSERT_EQ(groups.Finish(), 68u);
  ASSERT_EQ(groups.MethodCode(60), 1u);
  ASSERT_EQ(groups.MethodCode(64), 2u);

  GroupPlacementInput in;
  in.source_clusters = 200;
  in.destination_clusters = 100;
  in.source_boot_clusters = 16;
  in.destination_boot_clusters = 8;
  in.gap_start = 8;
  in.gap_end = 12;
  GroupPlacement placement(groups, in);
  placement.BuildBlockMap();

  TwoDisks disks;
  disks.source.assign(200 * 512, 0);
  for (size_t i = 0; i < 120 * 512; ++i) disks.source[i] = static_cast<uint8_t>(i * 13 + 1);
  uint8_t* unit = disks.source.data() + 120 * 512;
  unit[0] = 0xFF;  // a raw chunk of 4096 'A'
  unit[1] = 0x3F;
  std::memset(unit + 2, 'A', 4096);
  const uint8_t tail[] = {0x02, 0xB0, 0x00, 'X', 'Y'};  // a compressed chunk of two literals
  std::memcpy(unit + 4098, tail, sizeof(tail));
  disks.destination.assign(100 * 1024, 0xEE);

  uint64_t written = resizer::MoveClusterGroups(groups, placement, disks, BootCodeChoice{}, 0, 512);
  EXPECT_EQ(written, 68u * 2);
  EXPECT_EQ(disks.writes, (std::vector<uint32_t>{60, 8}));
  for (uint32_t grp = 0; grp < 60; ++grp) {
    uint32_t d = placement.GroupDestination(grp);
    ASSERT_EQ(std::memcmp(disks.destination.data() + size_t{d} * 1024, disks.source.data() + size_t{grp} * 1024, 1024),
              0)
        << grp;
  }
  // The span's 8 destination clusters are consecutive and hold the unit decompressed.
  uint32_t first = placement.GroupDestination(60);
  for (uint32_t k = 1; k < 8; ++k) ASSERT_EQ(placement.GroupDestination(60 + k), first + k);
  const uint8_t* out = disks.destination.data() + size_t{first} * 1024;
  for (size_t i = 0; i < 4096; ++i) ASSERT_EQ(out[i], 'A') << i;
  EXPECT_EQ(out[4096], 'X');
  EXPECT_EQ(out[4097], 'Y');
  for (size_t i = 4098; i < 8192; ++i) ASSERT_EQ(out[i], 0) << i;

  // Damaged data in the unit: FullCopyingRequired, and the span is not written.
  unit[4100] = 0x01;  // the chunk's first item becomes a token
  TwoDisks again = disks;
  again.writes.clear();
  std::fill(again.destination.begin(), again.destination.end(), 0xEE);
  EXPECT_THROW(resizer::MoveClusterGroups(groups, placement, again, BootCodeChoice{}, 0, 512),
               resizer::FullCopyingRequired);
  EXPECT_EQ(again.writes, (std::vector<uint32_t>{60}));
  for (uint32_t k = 0; k < 8; ++k) {
    const uint8_t* c = again.destination.data() + size_t{first + k} * 1024;
    ASSERT_TRUE(std::all_of(c, c + 1024, [](uint8_t b) { return b == 0xEE; })) << k;
  }
}

}  // namespace
