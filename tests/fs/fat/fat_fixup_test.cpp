// The fix-up of a restored FAT volume: geometry and hidden sectors of its new place, FAT copies mirrored, lost and
// left-out clusters written free (never bad); checked by fsck.fat and a manifest of every file taken out by mcopy.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/fs/fat/fat_writer_support.h"

namespace {

using orvik_test::RunTool;
using orvik_test::RunToolOk;
using orvik_test::ScratchDir;

const char* const kTreeTop[] = {"README.TXT", "Docs", "empty dir", "PAGEFILE.SYS", "WIN386.SWP", "BOOTSECT.DOS"};

void ExpectSameFiles(const std::string& image, const std::string& tree, const std::string& out,
                     const char* skip = nullptr) {
  RunToolOk({"rm", "-rf", out});
  RunToolOk({"mkdir", "-p", out});
  std::vector<std::string> copy = {"mcopy", "-s", "-m", "-i", image};
  for (const char* name : kTreeTop)
    if (skip == nullptr || std::strcmp(name, skip) != 0) copy.push_back(std::string("::/") + name);
  copy.push_back(out);
  RunToolOk(copy);
  std::vector<std::string> diff = {"diff", "-r", tree, out};
  if (skip != nullptr) diff.insert(diff.begin() + 1, {"-x", skip});
  const orvik_test::ToolResult r = RunTool(diff);
  EXPECT_EQ(r.status, 0) << r.out;
}

// The sectors of `image` from `first`, `count` of them.
std::vector<uint8_t> Sectors(const std::string& image, uint64_t first, uint64_t count) {
  return orvik_test::ReadBytes(image, first * 512, count * 512);
}

// The volume of `sectors` sectors at `start` of `disk` as a file of its own.
void Extract(const std::string& disk, uint64_t start, uint64_t sectors, const std::string& out) {
  std::remove(out.c_str());
  orvik_test::MakeImage(out, 0);
  orvik_test::WriteBytes(out, 0, Sectors(disk, start, sectors));
}

struct FixupCase {
  const char* name;
  bool fat32;
  std::vector<std::string> mkfs;
  uint64_t kib;
};

class FatFixupTest : public ::testing::TestWithParam<FixupCase> {};

// A volume restored at sector 63 of a disk, with its second FAT copy
// damaged: the fix-up writes the new hidden sectors and geometry (unless
// kept) and copies the FAT in use over the other.
TEST_P(FatFixupTest, RestoredVolumeGetsItsPlaceAndMirroredFats) {
  const FixupCase& c = GetParam();
  ScratchDir dir;
  const std::string tree = dir.Join("t"), volume = dir.Join("v.img"), disk = dir.Join("disk.img");
  fat_test::MakeTree(tree, 2048, 512);
  fat_test::MakeVolume(volume, c.kib, c.mkfs, tree);
  const uint64_t sectors = c.kib * 2, start = 63;
  for (bool keep : {false, true}) {
    std::remove(disk.c_str());
    orvik_test::MakeImage(disk, (start + sectors + 100) * 512);
    orvik_test::WriteBytes(disk, start * 512, Sectors(volume, 0, sectors));
    const std::vector<uint8_t> boot = Sectors(disk, start, 1);
    const uint32_t reserved = Common::Le16(&boot[14]);
    const uint32_t spf = c.fat32 ? Common::Le32(&boot[36]) : Common::Le16(&boot[22]);
    orvik_test::WriteBytes(disk, (start + reserved + spf) * 512, std::vector<uint8_t>(3 * 512, 0x5A));

    fat_test::OpenVolume v = fat_test::OpenWritable(disk, 512, c.fat32, start, sectors);
    v.processor->ReadSuperblock();
    v.processor->ReadControlStructures(0, nullptr);
    resizer::VolumeParameters p;
    p.keep_boot_sectors = keep;
    v.processor->ReplayJournal(&p);

    const std::vector<uint8_t> after = Sectors(disk, start, 1);
    EXPECT_EQ(Common::Le32(&after[28]), keep ? Common::Le32(&boot[28]) : start);
    EXPECT_EQ(Common::Le32(&after[24]), keep ? Common::Le32(&boot[24]) : v.processor->GetDiskGeometry());
    if (c.fat32) {
      EXPECT_TRUE(Sectors(disk, start + 6, 1) == after);
    }
    EXPECT_TRUE(Sectors(disk, start + reserved, spf) == Sectors(disk, start + reserved + spf, spf));
    const std::string back = dir.Join("back.img");
    Extract(disk, start, sectors, back);
    fat_test::Fsck(back);
    ExpectSameFiles(back, tree, dir.Join("out"));
  }
}

INSTANTIATE_TEST_SUITE_P(Volumes, FatFixupTest,
                         ::testing::Values(FixupCase{"fat16", false, {"-F", "16", "-s", "4"}, 20000},
                                           FixupCase{"fat32", true, {"-F", "32", "-s", "1"}, 70000},
                                           FixupCase{"fat12", false, {"-F", "12", "-s", "16"}, 20000}),
                         [](const ::testing::TestParamInfo<FixupCase>& i) { return std::string(i.param.name); });

// With a file filter the fix-up writes every FAT copy from the table: the
// clusters no directory reaches any more (a lost chain) become free, not bad
// (0xFFF7 / 0x0FFFFFF7), and FAT32's FSInfo counts them as free.
TEST(FatFixup, FilteredFixupFreesLostClustersInsteadOfMarkingThemBad) {
  for (bool fat32 : {false, true}) {
    ScratchDir dir;
    const std::string tree = dir.Join("t"), image = dir.Join("v.img");
    fat_test::MakeTree(tree, 2048, 512);
    fat_test::MakeVolume(image, fat32 ? 70000 : 20000,
                         {"-F", fat32 ? "32" : "16", "-s", fat32 ? "1" : "4"}, tree);
    // Drop README.TXT's entry by hand, leaving its chain allocated.
    uint64_t entry = 0;
    uint32_t first = 0, cluster_entries_end = 0;
    {
      fat_test::OpenVolume v = fat_test::Open(image, 512, fat32);
      v.processor->ReadSuperblock();
      const uint64_t root =
          fat32 ? v.processor->geometry().data_start +
                      uint64_t{v.processor->sectors_per_block()} * v.processor->geometry().root.EntryCode()
                : v.processor->geometry().data_start - static_cast<resizer::FAT16Processor*>(v.processor.get())->root_sectors();
      const std::vector<uint8_t> dirbytes = orvik_test::ReadBytes(image, root * 512, 512 * 4);
      for (size_t at = 0; at + 32 <= dirbytes.size(); at += 32)
        if (std::memcmp(&dirbytes[at], "README  TXT", 11) == 0) {
          entry = root * 512 + at;
          first = Common::Le16(&dirbytes[at + 26]) | uint32_t{Common::Le16(&dirbytes[at + 20])} << 16;
        }
      cluster_entries_end = v.processor->block_count() + 2;
    }
    ASSERT_NE(entry, 0u);
    ASSERT_GE(first, 2u);
    ASSERT_LT(first, cluster_entries_end);
    orvik_test::WriteBytes(image, entry, {0xE5});
    EXPECT_NE(RunTool({"fsck.fat", "-n", image}).status, 0);  // the lost chain is reported

    fat_test::OpenVolume v = fat_test::OpenWritable(image, 512, fat32);
    v.processor->ReadSuperblock();
    v.processor->ReadControlStructures(0, nullptr);
    Bitmap keep(v.processor->block_count());
    keep.MarkRange(0, v.processor->block_count(), true);
    v.processor->SetFileFilter(&keep);
    v.processor->ReplayJournal(nullptr);

    const uint32_t reserved = v.processor->geometry().reserved_sectors, spf = v.processor->geometry().sectors_per_fat;
    for (uint32_t copy = 0; copy < 2; ++copy) {
      const uint64_t fat = uint64_t{reserved + copy * spf} * 512;
      const std::vector<uint8_t> e = orvik_test::ReadBytes(image, fat + first * (fat32 ? 4 : 2), fat32 ? 4 : 2);
      EXPECT_EQ(fat32 ? Common::Le32(&e[0]) : Common::Le16(&e[0]), 0u) << "copy " << copy;
    }
    const orvik_test::ToolResult r = RunTool({"fsck.fat", "-n", "-v", image});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("bad"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Free cluster summary wrong"), std::string::npos) << r.out;
    ExpectSameFiles(image, tree, dir.Join("out"), "README.TXT");
  }
}

// The first cluster of a file as mshowfat prints it ("<3-37>").
uint32_t FirstCluster(const std::string& image, const std::string& path) {
  const std::string out = RunToolOk({"mshowfat", "-i", image, "::" + path});
  const size_t at = out.find('<');
  return at == std::string::npos ? 0 : static_cast<uint32_t>(std::strtoul(out.c_str() + at + 1, nullptr, 10));
}

// A filtered fix-up drops the entries of the files left out (a long-named
// file deep in a folder and a root file) and frees their chains: the volume
// is clean and every other file is as it was.
TEST(FatFixup, FilteredFixupDeletesTheEntriesOfLeftOutFiles) {
  for (bool fat32 : {false, true}) {
    SCOPED_TRACE(fat32 ? "FAT32" : "FAT16");
    ScratchDir dir;
    const std::string tree = dir.Join("t"), image = dir.Join("v.img");
    fat_test::MakeTree(tree, 2048, 512);
    fat_test::MakeVolume(image, fat32 ? 70000 : 20000, {"-F", fat32 ? "32" : "16", "-s", fat32 ? "1" : "4"}, tree);
    const uint32_t nested = FirstCluster(image, "/Docs/Deep Folder/leaf/nested.dat");
    const uint32_t readme = FirstCluster(image, "/README.TXT");
    ASSERT_GE(nested, 2u);
    ASSERT_GE(readme, 2u);
    {
      fat_test::OpenVolume v = fat_test::OpenWritable(image, 512, fat32);
      v.processor->ReadSuperblock();
      v.processor->ReadControlStructures(0, nullptr);
      Bitmap keep(v.processor->block_count());
      keep.MarkRange(0, v.processor->block_count(), true);
      keep.Set(nested - 2, false);
      keep.Set(readme - 2, false);
      v.processor->SetFileFilter(&keep);
      v.processor->ReplayJournal(nullptr);
    }
    const orvik_test::ToolResult r = RunTool({"fsck.fat", "-n", "-v", image});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("Free cluster summary wrong"), std::string::npos) << r.out;
    const std::string leaf = RunToolOk({"mdir", "-b", "-i", image, "::/Docs/Deep Folder/leaf"});
    EXPECT_EQ(leaf.find("nested.dat"), std::string::npos) << leaf;
    EXPECT_NE(RunTool({"mtype", "-i", image, "::/README.TXT"}).status, 0);
    RunToolOk({"rm", "-f", tree + "/Docs/Deep Folder/leaf/nested.dat"});
    ExpectSameFiles(image, tree, dir.Join("out"), "README.TXT");
  }
}

}  // namespace
