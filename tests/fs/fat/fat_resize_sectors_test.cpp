// FAT resize positions: translation of cluster-start sectors through a block map, and the parameter block of a
// boot-sector copy, on volumes made by mkfs.fat and mcopy.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/number_array.h"
#include "foundation/common/byte_order.h"
#include "fs/fat/fat_resize_sectors.h"
#include "tests/fs/fat/fat_test_support.h"
#include "tests/fs/fat/fat_writer_support.h"

namespace {

using orvik_test::RunToolOk;
using orvik_test::ScratchDir;

TEST(FatResizeSectors, ClusterStartsFollowTheBlockMap) {
  ScratchDir dir;
  const std::string a = dir.Join("a.img"), b = dir.Join("b.img");
  RunToolOk({"mkfs.fat", "-C", "-F", "16", "-s", "2", "-i", "12345678", a, "20000"});
  RunToolOk({"mkfs.fat", "-C", "-F", "32", "-s", "2", "-i", "12345678", b, "70000"});
  orvik_test::WriteSeededFile(dir.Join("FIRST.BIN"), 3000, 1);
  orvik_test::WriteSeededFile(dir.Join("BOOTSECT.DOS"), 512, 2);
  RunToolOk({"mcopy", "-i", a, dir.Join("BOOTSECT.DOS"), dir.Join("FIRST.BIN"), "::/"});
  fat_test::OpenVolume r = fat_test::Open(a, 512, false), d = fat_test::Open(b, 512, true);
  r.processor->ReadSuperblock();
  r.processor->ReadControlStructures(0, nullptr);
  d.processor->ReadSuperblock();
  r.processor->SetCounterpart(*d.processor);
  r.processor->hand_out().Number();
  // Destination cluster index = table index + 40; the last block is not placed.
  const uint32_t blocks = r.processor->GetBlockCount();
  resizer::FatBlockPlaces map;
  map.Init(blocks, blocks + 41);
  for (uint32_t i = 0; i + 1 < blocks; ++i) map.SetCluster(i, i + 40);
  const auto& rg = r.processor->geometry();
  const auto& dg = d.processor->geometry();
  const uint64_t r_data = rg.data_start, d_data = dg.data_start;
  // The root entry of BOOTSECT.DOS names its cluster.
  const std::vector<uint8_t> root =
      orvik_test::ReadBytes(a, (rg.data_start - rg.root_sectors) * 512, size_t{rg.root_sectors} * 512);
  uint32_t boot_cluster = UINT32_MAX;
  for (size_t i = 0; i < root.size(); i += 32)
    if (std::memcmp(&root[i], "BOOTSECTDOS", 11) == 0) boot_cluster = Common::Le16(&root[i + 26]) - 2;
  ASSERT_NE(boot_cluster, UINT32_MAX);
  const uint32_t t = r.processor->table().IndexOf(boot_cluster);
  ASSERT_LT(t + 1, blocks);
  struct Case {
    const char* what;
    uint64_t sector;
    uint64_t expected;
  };
  const Case cases[] = {
      {"zero", 0, 0},
      {"boot-sector copy", r_data + uint64_t{boot_cluster} * 2, d_data + uint64_t{t + 40} * 2},
      {"middle of a cluster", r_data + uint64_t{boot_cluster} * 2 + 1, 0},
      {"reserved area", 1, 0},
      {"free cluster", r_data + 2 * 500, 0},
      {"block not placed", r_data + uint64_t{r.processor->table().ClusterOf(blocks - 1)} * 2, 0},
      {"beyond the clusters", r_data + uint64_t{rg.clusters} * 2, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(d.processor->TranslateSector(c.sector, *r.processor, map), c.expected) << c.what;
}

TEST(FatResizeSectors, BootSectorCopyTakesTheNewParameterBlockAndHiddenSectors) {
  struct Case {
    const char* fat_bits;
    bool fat32;
    size_t block_end;
    const char* old_kib;
    const char* new_kib;
  };
  for (const Case& c : {Case{"16", false, 62, "20000", "30000"}, Case{"32", true, 90, "70000", "90000"}}) {
    ScratchDir dir;
    const std::string old_image = dir.Join("old.img"), new_image = dir.Join("new.img");
    RunToolOk({"mkfs.fat", "-C", "-F", c.fat_bits, "-s", "1", "-h", "63", "-i", "11111111", old_image, c.old_kib});
    RunToolOk({"mkfs.fat", "-C", "-F", c.fat_bits, "-s", "2", "-h", "2048", "-i", "22222222", new_image, c.new_kib});
    std::vector<uint8_t> copy = orvik_test::ReadBytes(old_image, 0, 512);
    const std::vector<uint8_t> old_copy = copy, boot = orvik_test::ReadBytes(new_image, 0, 512);
    resizer::fat::PatchBootSectorCopy(copy.data(), boot.data(), c.fat32, 2048);
    EXPECT_EQ(Common::Le32(&copy[28]), 2048u) << c.fat_bits;
    for (size_t i = 0; i < 512; ++i) {
      if (i >= 28 && i < 32) continue;
      const bool in_block = i >= 11 && i < c.block_end;
      ASSERT_EQ(copy[i], in_block ? boot[i] : old_copy[i]) << c.fat_bits << " byte " << i;
    }
  }
}

}  // namespace

namespace {

// A new FAT16 volume placed at sector 4096 of a disk whose partition table
// counts from sector 2048: sector 0 carries hidden sectors 2048, and so must
// a BOOTSECT.DOS copy fixed after the move (not the absolute start 4096).
TEST(FatResizeSectors, FixedBootSectorCopyUsesSectorZerosHiddenSectors) {
  ScratchDir dir;
  const std::string image = dir.Join("disk.img"), old_image = dir.Join("old.img");
  orvik_test::MakeImage(image, 64ull << 20);
  RunToolOk({"mkfs.fat", "-C", "-F", "16", "-i", "11111111", old_image, "20000"});
  fat_test::OpenVolume d = fat_test::OpenWritable(image, 512, false, 4096, 100000);
  resizer::VolumeParameters p{};
  p.boot_base = 2048;
  d.processor->CalculateParameters(&p, nullptr);
  d.processor->Format();
  const std::vector<uint8_t> boot = orvik_test::ReadBytes(image, 4096 * 512, 512);
  ASSERT_EQ(Common::Le32(&boot[28]), 2048u);
  const uint64_t copy_sector = 4096 + d.processor->geometry().data_start + 3 * d.processor->sectors_per_block();
  orvik_test::WriteBytes(image, copy_sector * 512, orvik_test::ReadBytes(old_image, 0, 512));

  resizer::FatDestinationLayout destination = d.processor->OpenAsDestination();
  EXPECT_TRUE(destination.FixBootSectorCopy(copy_sector, *d.processor));
  const std::vector<uint8_t> copy = orvik_test::ReadBytes(image, copy_sector * 512, 512);
  EXPECT_EQ(Common::Le32(&copy[28]), 2048u);
  EXPECT_EQ(std::vector<uint8_t>(copy.begin() + 11, copy.begin() + 62),
            std::vector<uint8_t>(boot.begin() + 11, boot.begin() + 62));

  EXPECT_TRUE(destination.FixBootSectorCopy(4096, *d.processor));
  EXPECT_FALSE(destination.FixBootSectorCopy(4096 + 1, *d.processor));         // reserved area
  EXPECT_FALSE(destination.FixBootSectorCopy(copy_sector + 1, *d.processor));  // not a boot sector
}

}  // namespace
