// FAT volumes made by mkfs.fat and mcopy: detection, counts and used clusters against fsck.fat, swap-file exclusion,
// images copied back out.
#include <gtest/gtest.h>
#include <orvik/engine.h>

#include "engine/engine_errors.h"
#include "foundation/files/entry_info.h"
#include "fs/fat/fat_boot_sector.h"
#include "tests/fs/fat/fat_test_support.h"

namespace {

namespace fat = resizer::fat;
using fat_test::Fsck;
using fat_test::MakeTree;
using fat_test::MakeVolume;
using fat_test::Open;
using orvik_test::RunTool;
using orvik_test::RunToolOk;
using orvik_test::ScratchDir;

struct Layout {
  const char* name;
  int fat;
  uint32_t sector_size;
  uint32_t sectors_per_cluster;
  uint32_t reserved;
  uint32_t fats;
  uint64_t kib;
};

const Layout kLayouts[] = {
    {"fat12_s1", 12, 512, 1, 1, 2, 1440},
    {"fat12_s4_f1", 12, 512, 4, 4, 1, 8000},
    {"fat16_s2", 16, 512, 2, 1, 2, 20000},
    {"fat16_S1024_s8_R8", 16, 1024, 8, 8, 2, 60000},
    {"fat16_s128", 16, 512, 128, 1, 2, 300000},
    {"fat32_s1", 32, 512, 1, 32, 2, 70000},
    {"fat32_S4096_s1_f1", 32, 4096, 1, 16, 1, 300000},
    {"fat32_S2048_s8_R40", 32, 2048, 8, 40, 2, 1200000},
};

class FatLayoutTest : public ::testing::TestWithParam<Layout> {};

TEST_P(FatLayoutTest, CountsUsedClustersAndImageMatchTheTools) {
  const Layout& l = GetParam();
  ScratchDir dir;
  const std::string tree = dir.Join("tree"), image = dir.Join("v.img");
  MakeTree(tree, l.sector_size * l.sectors_per_cluster, l.sector_size);
  MakeVolume(image, l.kib,
             {"-F", std::to_string(l.fat), "-S", std::to_string(l.sector_size), "-s",
              std::to_string(l.sectors_per_cluster), "-R", std::to_string(l.reserved), "-f", std::to_string(l.fats)},
             tree);
  const fat_test::FsckFigures fsck = Fsck(image);

  // Detection through the library's own entry.
  orvik::VolumeLocation where;
  where.path = image;
  where.file_sector_size = l.sector_size;
  orvik::VolumeSummary summary;
  ASSERT_EQ(orvik::CheckVolume(where, summary).GetCode(), 0);
  EXPECT_EQ(summary.type, l.fat == 32 ? 13u : 12u);

  fat_test::OpenVolume v = Open(image, l.sector_size, l.fat == 32);
  v.processor->ReadSuperblock();
  v.processor->ReadControlStructures(0, nullptr);
  EXPECT_EQ(v.processor->flags() & 0x7, 0u);
  EXPECT_EQ(v.processor->geometry().fat12, l.fat == 12);
  EXPECT_EQ(v.processor->table().used_count(), fsck.used);
  EXPECT_EQ(v.processor->block_count(), fsck.total);
  resizer::PartitionInformation info;
  v.processor->GetPartitionInformation(info);
  // fsck.fat counts files and directories below the root together.
  EXPECT_EQ(info.file_count + info.directory_count - 1, fsck.files);
  EXPECT_EQ(info.file_count, 9u + 40u);
  EXPECT_EQ(info.directory_count, 5u);

  // A second scan reports the same counts.
  v.processor->ReadControlStructures(0, nullptr);
  resizer::PartitionInformation again;
  v.processor->GetPartitionInformation(again);
  EXPECT_EQ(again.file_count, info.file_count);
  EXPECT_EQ(again.file_bytes, info.file_bytes);
  EXPECT_EQ(again.directory_count, info.directory_count);

  Bitmap used;
  v.processor->GetBitmap(used);
  EXPECT_EQ(used.CountSet(0, used.End()), fsck.used);
  // partclone.fat counts the used bytes of FAT16 and FAT32 volumes: the areas
  // before the data, the used clusters and the sectors after the last whole
  // cluster. (Its FAT12 counts follow another rule and are not compared.)
  if (l.fat != 12) {
    const orvik_test::ToolResult pc = RunTool({"partclone.fat", "-c", "-s", image, "-o", dir.Join("pc.img")});
    unsigned long long pc_used = 0, pc_block = 0;
    const size_t in_use = pc.err.find("Space in use:"), block = pc.err.find("Block size:");
    ASSERT_NE(in_use, std::string::npos) << pc.out << pc.err;
    ASSERT_NE(block, std::string::npos);
    ASSERT_EQ(std::sscanf(pc.err.c_str() + pc.err.find("= ", in_use) + 2, "%llu", &pc_used), 1);
    ASSERT_EQ(std::sscanf(pc.err.c_str() + block + 11, "%llu", &pc_block), 1);
    const fat::FatGeometry& g = v.processor->geometry();
    EXPECT_EQ(pc_used * pc_block, (g.data_start + uint64_t{v.processor->table().used_count()} * l.sectors_per_cluster +
                                   (g.total_sectors - g.volume_sectors)) *
                                      l.sector_size);
    std::remove(dir.Join("pc.img").c_str());
  }
  EXPECT_NE(v.processor->walks().boot_sector_copy(), 0u);

  // With the swap files left out their clusters are clear.
  fat_test::OpenVolume w = Open(image, l.sector_size, l.fat == 32);
  w.processor->ReadSuperblock();
  w.processor->SetExcludeSwapFiles(true);
  w.processor->ReadControlStructures(0, nullptr);
  Bitmap without;
  w.processor->GetBitmap(without);
  const uint32_t cluster_bytes = l.sector_size * l.sectors_per_cluster;
  EXPECT_EQ(without.CountSet(0, without.End()),
            fsck.used - 3 - (2 * cluster_bytes + 1 + cluster_bytes - 1) / cluster_bytes);

  // The image holds the same files and is clean.
  const std::string out = dir.Join("out.img");
  ASSERT_EQ(orvik::ImageVolume(where, out, orvik::OperationControl()).GetCode(), 0);
  EXPECT_EQ(RunTool({"fsck.fat", "-n", out}).status, 0);
  const std::string back = dir.Join("back");
  RunToolOk({"mkdir", back});
  RunToolOk({"mcopy", "-s", "-n", "-i", out, "::/README.TXT", "::/Docs", "::/empty dir", "::/PAGEFILE.SYS",
             "::/WIN386.SWP", "::/BOOTSECT.DOS", back + "/"});
  EXPECT_EQ(RunTool({"diff", "-r", tree, back}).status, 0);
}

INSTANTIATE_TEST_SUITE_P(Layouts, FatLayoutTest, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout>& i) { return std::string(i.param.name); });

// Volumes around the FAT12/FAT16 limit are read with the width fsck.fat uses.
TEST(FatWidth, ClusterCountsAroundTheFat12LimitMatchFsck) {
  ScratchDir dir;
  // One-sector clusters, 1 reserved sector, 1 FAT, 512 root entries (32
  // sectors): the data area starts after 1 + spf + 32 sectors.
  for (uint32_t clusters : {4084u, 4085u, 4086u}) {
    const uint32_t bits = clusters < 4085 ? 12 : 16;
    const uint32_t spf = bits == 12 ? ((clusters + 2) * 3 + 1023) / 1024 : ((clusters + 2) * 2 + 511) / 512;
    const uint32_t total = 1 + spf + 32 + clusters;
    const std::string image = dir.Join("w" + std::to_string(clusters) + ".img");
    std::vector<uint8_t> bytes(uint64_t{total} * 512, 0);
    uint8_t* b = bytes.data();
    b[0] = 0xEB, b[1] = 0x3C, b[2] = 0x90;
    std::memcpy(b + 3, "TESTFAT ", 8);
    Common::PutLe16(b + 11, 512);
    b[13] = 1;
    Common::PutLe16(b + 14, 1);
    b[16] = 1;
    Common::PutLe16(b + 17, 512);
    Common::PutLe16(b + 19, static_cast<uint16_t>(total));
    b[21] = 0xF8;
    Common::PutLe16(b + 22, static_cast<uint16_t>(spf));
    b[38] = 0x29;
    std::memcpy(b + 43, "NO NAME    FAT     ", 19);
    Common::PutLe16(b + 510, 0xAA55);
    uint8_t* f = b + 512;
    f[0] = 0xF8, f[1] = 0xFF, f[2] = 0xFF;
    if (bits == 16) f[3] = 0xFF;
    orvik_test::MakeImage(image, bytes.size());
    orvik_test::WriteBytes(image, 0, bytes);
    const fat_test::FsckFigures fsck = Fsck(image);
    fat_test::OpenVolume v = Open(image, 512, false);
    v.processor->ReadSuperblock();
    v.processor->ReadControlStructures(0, nullptr);
    EXPECT_EQ(v.processor->block_count(), clusters);
    EXPECT_EQ(fsck.fat_bits, bits) << clusters;
    EXPECT_EQ(v.processor->geometry().fat12, bits == 12) << clusters;
    EXPECT_EQ(v.processor->flags() & 0x41, 0u) << clusters;
  }
}

}  // namespace

namespace {

// Finds the byte position of one entry's 8.3 record through the listing.
class FindPosition final : public resizer::FileTraversalCallback {
 public:
  explicit FindPosition(std::string path) : path_(std::move(path)) {}
  int Visit(const BackupFileInfo* info) override {
    auto* e = const_cast<BackupFileInfo*>(info);
    std::string path;
    for (const unsigned short* p = e->get_path(); *p != 0; ++p) path += static_cast<char>(*p);
    if (path == path_) position = e->get_file_id();
    return 1;
  }
  uint64_t position = 0;

 private:
  std::string path_;
};

// The excluded entry (slot of SetExcludeRange) leaves its file's clusters out
// of a plain read, in the root, in a directory of the root and deeper.
TEST(FatExcludedEntry, ItsFileIsLeftOutWhereverItLies) {
  ScratchDir dir;
  const std::string tree = dir.Join("tree"), image = dir.Join("v.img");
  MakeTree(tree, 4096, 512);
  MakeVolume(image, 300000, {"-F", "32", "-s", "8"}, tree);
  struct Case {
    const char* path;
    uint32_t clusters;
  };
  const Case cases[] = {{"/README.TXT", 1}, {"/Docs/two.bin", 2}, {"/Docs/Deep Folder/leaf/nested.dat", 18}};
  for (const Case& c : cases) {
    FindPosition find(c.path);
    {
      fat_test::OpenVolume v = Open(image, 512, true);
      v.processor->ReadSuperblock();
      v.processor->SetFileTraversal(&find, 0, false);
    }
    ASSERT_NE(find.position, 0u) << c.path;
    fat_test::OpenVolume v = Open(image, 512, true);
    v.processor->ReadSuperblock();
    v.processor->SetExcludeRange(static_cast<uint32_t>(find.position), static_cast<uint32_t>(find.position >> 32));
    v.processor->ReadControlStructures(1, nullptr);
    Bitmap used;
    v.processor->GetBitmap(used);
    EXPECT_EQ(used.CountSet(0, used.End()), v.processor->table().used_count() - c.clusters) << c.path;
    // A position off the entry grid is refused.
    fat_test::OpenVolume w = Open(image, 512, true);
    w.processor->ReadSuperblock();
    w.processor->SetExcludeRange(static_cast<uint32_t>(find.position + 4), static_cast<uint32_t>(find.position >> 32));
    EXPECT_THROW(w.processor->ReadControlStructures(1, nullptr), resizer::InvalidFileReference);
  }
}

// Asking for the legacy image format on a disk that is no legacy image (a plain image file) is refused before
// anything is read, so no bitmap or listing is ever produced from a misread layout; a processor placed without
// that request reads the same file as an ordinary volume.
TEST(FatLegacyImage, LegacyFormatOnAPlainImageIsRefused) {
  ScratchDir dir;
  const std::string tree = dir.Join("tree"), image16 = dir.Join("v16.img"), image32 = dir.Join("v32.img");
  MakeTree(tree, 2048, 512);
  MakeVolume(image16, 20000, {"-F", "16", "-s", "4"}, tree);
  MakeVolume(image32, 70000, {"-F", "32", "-s", "1"}, tree);
  for (const auto& [image, fat32] : {std::pair<std::string, bool>{image16, false}, {image32, true}}) {
    fat_test::OpenVolume legacy = Open(image, 512, fat32);
    legacy.processor->EnableLegacyImageFormat();
    EXPECT_THROW(legacy.processor->ReadSuperblock(), resizer::UnsupportedImageVersion) << image;
    fat_test::OpenVolume v = Open(image, 512, fat32);
    v.processor->ReadSuperblock();
    v.processor->ReadControlStructures(1, nullptr);
    Bitmap used;
    v.processor->GetBitmap(used);
    EXPECT_EQ(used.CountSet(0, used.End()), v.processor->table().used_count()) << image;
  }
}

}  // namespace
