// The gathering pass over real volumes: mkntfs images with small clusters holding plain, sparse, fragmented and compressed files, grouped for 4, 16 and 64 KiB clusters.
#include "fs/ntfs/ntfs_relocation.h"

#include "fs/ntfs/ntfs_cluster_groups.h"
#include "fs/ntfs/ntfs_cluster_groups_order.h"
#include "fs/ntfs/ntfs_group_move.h"
#include "fs/ntfs/ntfs_processor.h"
#include "ntfs_test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace {

using resizer::ClusterGroupGeometry;
using resizer::ClusterGroups;
using resizer::ClusterSlotArray;

// Text that compresses, with an incompressible block now and then.
std::string Compressible(uint32_t seed, size_t bytes) {
  std::mt19937 rng(seed);
  const char* words[] = {"alpha ", "beta ", "gamma\n", "orvik ", "0123456789 "};
  std::string out;
  while (out.size() < bytes) {
    if (rng() % 2000 == 0) {
      for (int i = 0; i < 8192; ++i) out.push_back(static_cast<char>(rng()));
    } else {
      out += words[rng() % 5];
    }
  }
  out.resize(bytes);
  return out;
}

void MakeVolume(const std::string& image, const std::string& mnt, uint32_t cluster) {
  ntfs_test::MakeNtfs(image, 48 << 20, 512, cluster);
  mkdir(mnt.c_str(), 0755);
  orvik_test::Mount m(image, mnt, "ntfs-3g", "compression");
  ASSERT_TRUE(m.ok());
  ntfs_test::Populate(mnt, 80, cluster, true);
  mkdir((mnt + "/c").c_str(), 0755);
  const char flag[4] = {0x00, 0x00, 0x08, 0x00};  // compressed, big-endian
  ASSERT_EQ(setxattr((mnt + "/c").c_str(), "system.ntfs_attrib_be", flag, 4, 0), 0);
  for (int i = 0; i < 3; ++i)
    std::ofstream(mnt + "/c/text" + std::to_string(i), std::ios::binary) << Compressible(i, 300 * 1024 + i * 777);
}

TEST(NtfsGatheringTest, EveryUsedClusterOfARealVolumeLandsInExactlyOneGroup) {
  if (!ntfs_test::HaveFuse()) GTEST_SKIP() << "needs FUSE and ntfs-3g";
  for (uint32_t cluster : {512u, 1024u}) {
    orvik_test::ScratchDir dir;
    const std::string image = dir.Join("v.img"), mnt = dir.Join("m");
    MakeVolume(image, mnt, cluster);
    if (HasFatalFailure()) return;
    ntfs_test::Opened o = ntfs_test::Place(image);
    ASSERT_NE(o.processor, nullptr);
    resizer::NTFSProcessor& p = *o.processor;
    ASSERT_EQ(ntfs_test::CodeOf([&] { p.ReadSuperblock(); }), 0);
    ASSERT_EQ(ntfs_test::CodeOf([&] { p.ReadControlStructures(0, nullptr); }), 0);
    const uint32_t spc = cluster / 512;
    CountedBitmap<Bitmap> used(&p.used_clusters());

    for (uint32_t target : {4096u, 16384u, 65536u}) {
      SCOPED_TRACE(testing::Message() << cluster << " -> " << target);
      const uint32_t r = target / cluster;
      ClusterGroupGeometry g;
      g.ratio = r;
      g.source_sectors_per_cluster = spc;
      g.destination_sectors_per_cluster = target / 512;
      g.capacity_groups = used.CountSet(0, used.End());
      ClusterGroups groups(used, g);
      Bitmap pending(p.hashed_records());
      uint32_t count = 0;
      ASSERT_EQ(ntfs_test::CodeOf([&] { count = resizer::CollectClusterGroups(p.records(), pending, groups); }), 0);
      ASSERT_GT(count, 0u);
      ASSERT_LE(count, groups.UsedCount());
      EXPECT_LE(pending.CountSet(0, pending.End()), p.hashed_records().CountSet(0, pending.End()));
      // Every group holds a rank, and each rank appears once.
      Bitmap seen(groups.UsedCount());
      for (uint32_t grp = 0; grp < count; ++grp) {
        bool any = false;
        for (uint32_t k = 0; k < r; ++k) {
          uint32_t v = groups.Slot(grp * r + k);
          if (!ClusterSlotArray::IsRank(v)) continue;
          ASSERT_FALSE(seen.Test(v)) << v;
          seen.Set(v);
          any = true;
        }
        ASSERT_TRUE(any) << grp;
      }
      EXPECT_EQ(seen.CountSet(0, seen.End()), groups.UsedCount());
      // Groups are at least the used clusters over r, and no more than the
      // used clusters themselves.
      EXPECT_GE(uint64_t{count} * r, groups.UsedCount());

      // The compressed files' units: with a unit of 16 source clusters no
      // larger than r every compressed unit is decompressed.
      ASSERT_TRUE(groups.HasDecompressionMap());
      uint32_t marked = 0;
      for (uint32_t grp = 0; grp < count; ++grp) marked += groups.MethodCode(grp) != 0;
      if (r >= 16) {
        EXPECT_GT(marked, 0u);
      }

      // In place on the image's own bytes: plan, copy, and find every
      // unchanged group's clusters at its destination; the boot file first.
      std::ifstream in(image, std::ios::binary);
      std::vector<uint8_t> original((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::vector<uint8_t> disk = original;
      resizer::GroupPlacementInput place;
      place.same_disk = true;
      place.source_clusters = p.block_count();
      place.destination_clusters = static_cast<uint32_t>((disk.size() / 512 - 1) / (target / 512));
      place.source_boot_clusters = p.geometry().boot_clusters;
      place.destination_boot_clusters = (p.geometry().boot_clusters + r - 1) / r;
      place.gap_start = place.destination_boot_clusters;
      place.gap_end = place.gap_start + 32;
      resizer::GroupPlacement placement(groups, place);
      ASSERT_EQ(ntfs_test::CodeOf([&] { placement.BuildBlockMap(); }), 0);
      struct InPlace : resizer::GroupMoveIo {
        std::vector<uint8_t>* disk;
        size_t source_cluster, destination_cluster;
        void ReadClusters(const uint32_t* clusters, uint32_t count, uint8_t* data) override {
          for (uint32_t i = 0; i < count; ++i, data += source_cluster) {
            if (clusters[i] == 0xFFFFFFFFu) {
              std::memset(data, 0, source_cluster);
            } else {
              std::memcpy(data, disk->data() + size_t{clusters[i]} * source_cluster, source_cluster);
            }
          }
        }
        void WriteGroups(const uint32_t* destinations, uint32_t n, const uint8_t* data) override {
          for (uint32_t i = 0; i < n; ++i, data += destination_cluster)
            std::memcpy(disk->data() + size_t{destinations[i]} * destination_cluster, data, destination_cluster);
        }
      } io;
      io.disk = &disk;
      io.source_cluster = cluster;
      io.destination_cluster = target;
      ASSERT_EQ(ntfs_test::CodeOf([&] {
                  resizer::MoveClusterGroups(groups, placement, io, resizer::BootCodeChoice{}, 1 << 20, 512);
                }),
                0);
      for (uint32_t b = 0; b < place.destination_boot_clusters; ++b) ASSERT_EQ(placement.GroupDestination(b), b);
      uint32_t compared = 0;
      for (uint32_t grp = 0; grp < count; ++grp) {
        if (groups.MethodCode(grp) != 0) continue;
        const uint8_t* at = disk.data() + size_t{placement.GroupDestination(grp)} * target;
        for (uint32_t k = 0; k < r; ++k, at += cluster) {
          uint32_t v = groups.Slot(grp * r + k);
          if (!ClusterSlotArray::IsRank(v)) {
            ASSERT_TRUE(std::all_of(at, at + cluster, [](uint8_t x) { return x == 0; })) << grp << " hole " << k;
            continue;
          }
          uint32_t c = groups.GetClusterOfRank(v);
          ASSERT_EQ(std::memcmp(at, original.data() + size_t{c} * cluster, cluster), 0) << grp << " slot " << k;
          ++compared;
        }
      }
      EXPECT_GT(compared, groups.UsedCount() / 2);
    }
  }
}

}  // namespace
