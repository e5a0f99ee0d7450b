// New FAT volumes: layouts across the FAT12, FAT16 and FAT32 ranges and both sector sizes checked by fsck.fat, minfo
// and mtools; the width boundaries; FSInfo and the backup boot sector; refused layouts; the orvik format verb.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "engine/engine_errors.h"
#include "fs/fat/fat_boot_templates.h"
#include "support/build_paths.h"
#include "tests/fs/fat/fat_writer_support.h"

namespace {

using fat_test::FormatImage;
using fat_test::Formatted;
using orvik_test::RunTool;
using orvik_test::RunToolOk;
using orvik_test::ScratchDir;

struct FormatCase {
  const char* name;
  uint32_t bits;  // 12, 16 or 32 expected
  uint32_t wanted;  // fat_bits asked (FAT12/FAT16), 0: by size
  uint64_t bytes;
  uint32_t sector_size;
  uint32_t cluster_bytes;  // 0: chosen
};

const FormatCase kFormatCases[] = {
    {"fat12_1m", 12, 0, 1 << 20, 512, 0},
    {"fat12_asked_16m", 12, 12, 16 << 20, 512, 0},
    {"fat16_4m", 16, 16, 4 << 20, 512, 0},
    {"fat16_100m", 16, 0, 100 << 20, 512, 0},
    {"fat16_1g_c32k", 16, 0, 1ull << 30, 512, 32768},
    {"fat12_4096_4m", 12, 0, 4 << 20, 4096, 0},
    {"fat16_4096_200m", 16, 16, 200 << 20, 4096, 0},
    {"fat32_40m", 32, 0, 40 << 20, 512, 0},
    {"fat32_600m_c8k", 32, 0, 600 << 20, 512, 8192},
    {"fat32_4096_1g", 32, 0, 1ull << 30, 4096, 0},
    {"fat32_32g", 32, 0, 32ull << 30, 512, 0},
};

class FatFormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FatFormatTest, CheckerAndMtoolsAcceptTheVolume) {
  const FormatCase& c = GetParam();
  ScratchDir dir;
  const std::string image = dir.Join("v.img"), tree = dir.Join("tree"), out = dir.Join("out");
  resizer::VolumeParameters p;
  p.fat_bits = c.wanted;
  p.sectors_per_block = c.cluster_bytes / c.sector_size;
  p.label_present = true;
  const char16_t label[] = u"NEW VOL";
  std::copy(label, label + 7, p.label);
  const Formatted f = FormatImage(image, c.bytes, c.sector_size, c.bits == 32, p);
  ASSERT_TRUE(f.error.empty()) << f.error;
  // Progress: announced sectors equal written sectors.
  EXPECT_EQ(f.sectors_written, f.counted_sectors);
  EXPECT_EQ(f.sectors_written, f.data_start + (c.bits == 32 ? f.sectors_per_cluster : 0));

  const fat_test::FsckFigures fsck = fat_test::Fsck(image);
  EXPECT_EQ(fsck.fat_bits, c.bits);
  EXPECT_EQ(fsck.total, f.clusters);
  if (c.cluster_bytes != 0) {
    EXPECT_EQ(f.sectors_per_cluster * c.sector_size, c.cluster_bytes);
  }
  // Clear of the width boundaries.
  if (c.bits == 12) {
    EXPECT_LE(f.clusters, 4084u);
  } else if (c.bits == 16) {
    EXPECT_GE(f.clusters, 4087u);
    EXPECT_LE(f.clusters, 65518u);
  } else {
    EXPECT_GE(f.clusters, 65536u);
  }
  // Clusters of 4 KiB and more start on 4 KiB.
  if (f.sectors_per_cluster * c.sector_size >= 4096) {
    EXPECT_EQ(f.data_start * c.sector_size % 4096, 0u);
  }

  // minfo shows the parameter block as written.
  const std::string info = RunToolOk({"minfo", "-i", image, "::"});
  EXPECT_NE(info.find("sector size: " + std::to_string(c.sector_size) + " bytes"), std::string::npos) << info;
  EXPECT_NE(info.find("cluster size: " + std::to_string(f.sectors_per_cluster) + " sectors"), std::string::npos);
  EXPECT_NE(info.find("fats: 2"), std::string::npos);
  EXPECT_NE(info.find("disk label=\"NEW VOL    \""), std::string::npos);
  EXPECT_NE(info.find(c.bits == 32 ? "disk type=\"FAT32   \"" : c.bits == 16 ? "disk type=\"FAT16   \""
                                                                                : "disk type=\"FAT12   \""),
            std::string::npos);
  if (c.bits == 32) {
    EXPECT_NE(info.find("infoSector location=1"), std::string::npos);
    EXPECT_NE(info.find("backup boot sector=6"), std::string::npos);
    EXPECT_NE(info.find("free clusters=" + std::to_string(f.clusters - 1)), std::string::npos);
  }

  // A tree copied in and back out keeps its bytes; the checker still agrees.
  const uint32_t cluster = f.sectors_per_cluster * c.sector_size;
  fat_test::MakeSmallTree(tree, cluster, c.bytes < (8 << 20));
  RunToolOk({"mcopy", "-s", "-m", "-i", image, tree + "/A", tree + "/b.bin", "::/"});
  fat_test::Fsck(image);
  RunToolOk({"mkdir", "-p", out});
  RunToolOk({"mcopy", "-s", "-m", "-i", image, "::/A", "::/b.bin", out});
  EXPECT_EQ(RunTool({"diff", "-r", tree, out}).status, 0);

  // Our own reader takes the volume back with the kind of boot code written.
  fat_test::OpenVolume back = fat_test::Open(image, c.sector_size, c.bits == 32);
  back.processor->ReadSuperblock();
  back.processor->ReadControlStructures(0, nullptr);
  EXPECT_EQ(back.processor->block_count(), f.clusters);
  EXPECT_EQ(back.processor->boot().kind(), resizer::BootCodeKind::None);
  EXPECT_EQ(back.processor->flags() & 0x43u, 0u);
}

INSTANTIATE_TEST_SUITE_P(Layouts, FatFormatTest, ::testing::ValuesIn(kFormatCases),
                         [](const ::testing::TestParamInfo<FormatCase>& i) { return std::string(i.param.name); });

// Sizes around the FAT12/FAT16 boundary never give 4,085 or 4,086 clusters,
// and the checker reads the width the count implies.
TEST(FatFormat, CountsStayClearOfTheFat12Fat16Boundary) {
  ScratchDir dir;
  const std::string image = dir.Join("v.img");
  bool saw12 = false, saw16 = false;
  for (uint64_t sectors = 4130; sectors <= 4200; sectors += 5) {
    const Formatted f = FormatImage(image, sectors * 512, 512, false, resizer::VolumeParameters());
    ASSERT_TRUE(f.error.empty()) << sectors << ": " << f.error;
    EXPECT_TRUE(f.clusters <= 4084 || f.clusters >= 4087) << sectors << " sectors: " << f.clusters;
    const fat_test::FsckFigures fsck = fat_test::Fsck(image);
    EXPECT_EQ(fsck.fat_bits, f.clusters <= 4084 ? 12u : 16u) << sectors;
    (f.clusters <= 4084 ? saw12 : saw16) = true;
  }
  EXPECT_TRUE(saw12 && saw16);
}

// FAT32 near its floor: too few clusters is refused, else at least 65,536.
TEST(FatFormat, Fat32KeepsClearOfTheFat16Range) {
  ScratchDir dir;
  const std::string image = dir.Join("v.img");
  bool refused = false, made = false;
  for (uint64_t mib = 32; mib <= 36; ++mib) {
    const Formatted f = FormatImage(image, mib << 20, 512, true, resizer::VolumeParameters());
    if (!f.error.empty()) {
      EXPECT_EQ(f.code, resizer::kFormatImpossibleCode) << f.error;
      refused = true;
      continue;
    }
    made = true;
    EXPECT_GE(f.clusters, 65536u);
    EXPECT_EQ(fat_test::Fsck(image).fat_bits, 32u);
  }
  EXPECT_TRUE(refused && made);
}

// The reserved area: FSInfo with a real next-free hint, the backup boot
// sector and the FSInfo copy at 6 and 7 with 32 or 8 reserved sectors; no
// backup with 4 (which fsck.fat then offers to add).
TEST(FatFormat, Fat32ReservedAreaHoldsFSInfoAndBackup) {
  ScratchDir dir;
  const std::string image = dir.Join("v.img");
  for (uint32_t reserved : {32u, 8u, 4u}) {
    resizer::VolumeParameters p;
    p.fat_reserved_sectors = reserved;
    const Formatted f = FormatImage(image, 64 << 20, 512, true, p);
    ASSERT_TRUE(f.error.empty()) << f.error;
    const std::vector<uint8_t> area = orvik_test::ReadBytes(image, 0, 13 * 512);
    const uint32_t actual = Common::Le16(&area[14]);  // alignment may add sectors
    EXPECT_GE(actual, reserved);
    EXPECT_EQ(Common::Le32(&area[512]), 0x41615252u);
    EXPECT_EQ(Common::Le32(&area[512 + 484]), 0x61417272u);
    EXPECT_EQ(Common::Le32(&area[512 + 488]), f.clusters - 1);
    EXPECT_EQ(Common::Le32(&area[512 + 492]), 3u);  // cluster 2 is the root
    EXPECT_EQ(Common::Le16(&area[512 + 510]), 0xAA55u);
    // The boot code's continuation sectors.
    namespace fat = resizer::fat;
    const uint8_t* io_sys = fat::Fat32ContinuationSector(fat::ContinuationSector::IoSys);
    const uint8_t* ntldr = fat::Fat32ContinuationSector(fat::ContinuationSector::Ntldr);
    EXPECT_TRUE(std::equal(io_sys, io_sys + 512, area.begin() + 2 * 512));
    if (actual > 8) {
      EXPECT_TRUE(std::equal(io_sys, io_sys + 512, area.begin() + 8 * 512));
    }
    if (actual > 12) {
      EXPECT_TRUE(std::equal(ntldr, ntldr + 512, area.begin() + 12 * 512));
    }
    if (actual > 6) {
      EXPECT_EQ(Common::Le16(&area[50]), 6u);
      EXPECT_TRUE(std::equal(area.begin(), area.begin() + 1024, area.begin() + 6 * 512));
    } else {
      EXPECT_EQ(Common::Le16(&area[50]), 0u);
      continue;
    }
    // The root is cluster 2, one cluster, end of chain in both copies.
    const uint64_t fat0 = uint64_t{Common::Le16(&area[14])} * 512, spf = Common::Le32(&area[36]);
    for (uint64_t copy = 0; copy < 2; ++copy) {
      const std::vector<uint8_t> fat = orvik_test::ReadBytes(image, fat0 + copy * spf * 512, 16);
      EXPECT_EQ(Common::Le32(&fat[0]), 0x0FFFFFF8u);
      EXPECT_EQ(Common::Le32(&fat[8]), 0x0FFFFFFFu);
      EXPECT_EQ(Common::Le32(&fat[12]), 0u);
    }
    fat_test::Fsck(image);
  }
}

struct Refusal {
  const char* name;
  bool fat32;
  uint64_t bytes;
  uint32_t fat_bits;
  uint32_t sectors_per_cluster;
  bool allow_128;
  uint8_t fats;
};

TEST(FatFormat, ImpossibleLayoutsAreRefusedWithoutWriting) {
  const Refusal cases[] = {
      {"fat16 on 1 MiB", false, 1 << 20, 16, 0, false, 0},
      {"fat32 on 20 MiB", true, 20 << 20, 0, 0, false, 0},
      {"128 sectors per cluster not allowed", false, 600 << 20, 0, 128, false, 0},
      {"3 sectors per cluster", false, 16 << 20, 0, 3, false, 0},
      {"128 FATs", false, 16 << 20, 0, 0, false, 128},
  };
  ScratchDir dir;
  const std::string image = dir.Join("v.img");
  for (const Refusal& r : cases) {
    resizer::VolumeParameters p;
    p.fat_bits = r.fat_bits;
    p.sectors_per_block = r.sectors_per_cluster;
    p.fat_allow_128_sectors_per_cluster = r.allow_128;
    p.fat_count = r.fats;
    const Formatted f = FormatImage(image, r.bytes, 512, r.fat32, p);
    EXPECT_EQ(f.code, resizer::kFormatImpossibleCode) << r.name << ": " << f.error;
    EXPECT_EQ(f.sectors_written, 0u) << r.name;
  }
  // 128 sectors per cluster is taken when allowed.
  resizer::VolumeParameters p;
  p.sectors_per_block = 128;
  p.fat_allow_128_sectors_per_cluster = true;
  const Formatted f = FormatImage(image, 600 << 20, 512, false, p);
  ASSERT_TRUE(f.error.empty()) << f.error;
  EXPECT_EQ(f.sectors_per_cluster, 128u);
}

// orvik format fat12|fat16|fat32 with --label and --cluster-size.
TEST(FatFormat, OrvikFormatVerb) {
  ScratchDir dir;
  const std::string image = dir.Join("v.img");
  const std::string orvik = orvik_test::BuildPath("orvik");
  struct Verb {
    const char* type;
    uint64_t mib;
    const char* cluster;
    const char* fsck_bits;
  } verbs[] = {{"fat12", 8, "4096", "12 bit"}, {"fat16", 64, "2048", "16 bit"}, {"fat32", 300, "4096", "32 bit"}};
  for (const Verb& v : verbs) {
    std::remove(image.c_str());
    orvik_test::MakeImage(image, v.mib << 20);
    RunToolOk({orvik, "format", v.type, image, "--label", "Daten", "--cluster-size", v.cluster});
    const orvik_test::ToolResult r = RunTool({"fsck.fat", "-n", "-v", image});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(v.fsck_bits), std::string::npos) << v.type;
    EXPECT_NE(r.out.find(std::string(v.cluster) + " bytes per cluster"), std::string::npos) << r.out;
    EXPECT_EQ(RunToolOk({"fatlabel", image}), "Daten\n");
  }
  EXPECT_NE(RunTool({orvik, "format", "fat16", image, "--cluster-size", "3000"}).status, 0);
}

}  // namespace
