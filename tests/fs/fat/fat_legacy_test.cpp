// FAT volumes read from the legacy chunked image layout: the same listing and counts as the flat volume, the
// bitmap of the block starts (filtered when a selection is active), and the refusals of disks that are no such image.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/engine_errors.h"
#include "foundation/files/entry_info.h"
#include "support/legacy_image_disk.h"
#include "support/memory_disk.h"
#include "tests/fs/fat/fat_test_support.h"

namespace {

using namespace resizer;
using orvik_test::LegacyImageDisk;
using orvik_test::RunToolOk;
using orvik_test::ScratchDir;

std::string Narrow(const unsigned short* p) {
  std::string s;
  for (; p != nullptr && *p != 0; ++p) s += static_cast<char>(*p);
  return s;
}

// Every entry as "path/name size attributes mtime"; includes all, or leaves
// out the entry named `leave_out` (code 3).
class Lister final : public FileTraversalCallback {
 public:
  explicit Lister(std::string leave_out = "") : leave_out_(std::move(leave_out)) {}
  int Visit(const BackupFileInfo* info) override {
    auto* e = const_cast<BackupFileInfo*>(info);
    const std::string name = Narrow(e->get_name());
    lines.insert(Narrow(e->get_path()) + "/" + name + " " + std::to_string(e->get_size()) + " " +
                 std::to_string(e->get_attributes()) + " " + std::to_string(e->get_modification_time()));
    return name == leave_out_ ? 3 : 1;
  }
  std::set<std::string> lines;

 private:
  std::string leave_out_;
};

std::unique_ptr<FATProcessor> Processor(bool fat32) {
  if (fat32) return std::make_unique<FAT32Processor>();
  return std::make_unique<FAT16Processor>();
}

std::unique_ptr<FATProcessor> OnDisk(Fdisk::SimpleDisk& disk, bool fat32, bool legacy) {
  std::unique_ptr<FATProcessor> p = Processor(fat32);
  p->SetPlacement(&disk, disk.GetSectorSize(), 0, disk.GetSectorCount(), nullptr, nullptr, nullptr, nullptr);
  if (legacy) p->EnableLegacyImageFormat();
  p->ReadSuperblock();
  return p;
}

// The first cluster index of a file in the fixed root of a flat FAT12/FAT16 image.
int64_t RootFileCluster(const std::vector<uint8_t>& v, const char* name11) {
  auto le16 = [&v](size_t at) { return uint32_t{v[at]} | uint32_t{v[at + 1]} << 8; };
  const uint64_t ss = le16(11), root = (le16(14) + uint64_t{v[16]} * le16(22)) * ss;
  for (uint64_t at = root; at < root + uint64_t{le16(17)} * 32; at += 32)
    if (std::memcmp(&v[at], name11, 11) == 0) return int64_t{le16(at + 26)} - 2;
  return -1;
}

struct Volume {
  int bits;
  uint64_t kib;
  uint32_t sector;
  uint32_t cluster_sectors;
};

const Volume kVolumes[] = {{12, 3000, 512, 2}, {16, 20000, 512, 4}, {16, 40000, 4096, 1}, {32, 70000, 512, 1}};

std::string MakeImage(ScratchDir& dir, const Volume& v) {
  const std::string tree = dir.Join("tree" + std::to_string(v.bits) + "_" + std::to_string(v.sector));
  const std::string image = dir.Join("v" + std::to_string(v.bits) + "_" + std::to_string(v.sector) + ".img");
  fat_test::MakeTree(tree, v.sector * v.cluster_sectors, v.sector);
  fat_test::MakeVolume(image, v.kib,
                       {"-F", std::to_string(v.bits), "-S", std::to_string(v.sector), "-s",
                        std::to_string(v.cluster_sectors)},
                       tree);
  return image;
}

// Read through the chunks (the disk refuses every plain read), a legacy
// image lists exactly what the flat volume lists, with the same counts, in
// both reading modes; its used clusters are the block starts.
TEST(FatLegacyImage, ListsAndCountsLikeTheFlatVolume) {
  ScratchDir dir;
  for (const Volume& v : kVolumes) {
    const bool fat32 = v.bits == 32;
    const std::string image = MakeImage(dir, v);
    const std::vector<uint8_t> bytes = orvik_test::ReadWholeFile(image);
    for (uint32_t mode : {0u, 1u}) {
      fat_test::OpenVolume flat = fat_test::Open(image, v.sector, fat32);
      flat.processor->ReadSuperblock();
      flat.processor->ReadControlStructures(mode, nullptr);
      PartitionInformation flat_info{};
      flat.processor->GetPartitionInformation(flat_info);
      Lister flat_list;
      flat.processor->SetFileTraversal(&flat_list, 0, false);
      for (uint32_t k : {1u, 2u, 4u}) {
        SCOPED_TRACE("FAT" + std::to_string(v.bits) + " sector " + std::to_string(v.sector) + " k " +
                     std::to_string(k) + " mode " + std::to_string(mode));
        LegacyImageDisk disk(bytes, k);
        std::unique_ptr<FATProcessor> p = OnDisk(disk, fat32, true);
        EXPECT_EQ(p->sectors_per_block(), v.cluster_sectors * k);
        EXPECT_EQ(p->block_count(), flat.processor->block_count());
        p->ReadControlStructures(mode, nullptr);
        EXPECT_EQ(p->flags(), flat.processor->flags());
        EXPECT_EQ(p->table().used_count(), disk.block_starts().size());
        PartitionInformation info{};
        p->GetPartitionInformation(info);
        EXPECT_EQ(info.file_count, flat_info.file_count);
        EXPECT_EQ(info.directory_count, flat_info.directory_count);
        // Plain reading (mode bit 0) counts the chains of the directories it
        // does not read in whole clusters, here whole blocks; reading as a
        // source reads every directory.
        if (mode == 0) {
          EXPECT_EQ(info.file_bytes, flat_info.file_bytes);
        } else {
          EXPECT_GE(info.file_bytes, flat_info.file_bytes);
        }
        Bitmap used;
        p->GetBitmap(used);
        std::vector<uint32_t> set;
        for (uint32_t c = used.FindNextSet(0, used.End()); c != kBitNotFound; c = used.FindNextSet(c + 1, used.End()))
          set.push_back(c);
        EXPECT_EQ(set, disk.block_starts());
        Lister list;
        p->SetFileTraversal(&list, 0, false);
        EXPECT_EQ(list.lines, flat_list.lines);
        // The digest walk records the bytes of each file's last block that
        // hold no data: README.TXT has 100 bytes in its one block.
        if (!fat32) {
          const int64_t readme = RootFileCluster(bytes, "README  TXT");
          ASSERT_GE(readme, 0);
          EXPECT_EQ(p->walks().ClusterFill(p->table().IndexOf(static_cast<uint32_t>(readme))),
                    v.sector * v.cluster_sectors * k - 100);
        }
        EXPECT_GT(disk.range_reads(), 0u);
      }
    }
  }
}

// Clusters keep their numbers while they grow k times, so the blocks of
// directories near the volume's end lie far past it in the enlarged view:
// they are read all the same.
TEST(FatLegacyImage, DirectoriesNearTheVolumeEndAreRead) {
  ScratchDir dir;
  const std::string tree = dir.Join("tree"), image = dir.Join("late.img");
  RunToolOk({"mkdir", "-p", tree});
  orvik_test::WriteSeededFile(tree + "/FILLER.BIN", 17u << 20, 1);
  fat_test::MakeTree(tree + "/late", 2048, 512);
  std::remove(image.c_str());
  RunToolOk({"mkfs.fat", "-C", "-F", "16", "-s", "4", image, "20000"});
  RunToolOk({"mcopy", "-s", "-i", image, tree + "/FILLER.BIN", tree + "/late", "::/"});
  const std::vector<uint8_t> bytes = orvik_test::ReadWholeFile(image);
  fat_test::OpenVolume flat = fat_test::Open(image, 512, false);
  flat.processor->ReadSuperblock();
  flat.processor->ReadControlStructures(0, nullptr);
  Lister flat_list;
  flat.processor->SetFileTraversal(&flat_list, 0, false);
  for (uint32_t k : {4u, 16u}) {
    LegacyImageDisk disk(bytes, k);
    ASSERT_GT(uint64_t{disk.block_starts().back()} * 4 * k, disk.GetSectorCount()) << "fixture: no late block";
    std::unique_ptr<FATProcessor> p = OnDisk(disk, false, true);
    p->ReadControlStructures(0, nullptr);
    Lister list;
    p->SetFileTraversal(&list, 0, false);
    EXPECT_EQ(list.lines, flat_list.lines) << k;
  }
}

// With a selection active the bitmap of a legacy image is the filtered one:
// the left-out file's block starts are clear, every kept block start set.
TEST(FatLegacyImage, FilteredBitmapLeavesOutTheUnselectedFile) {
  ScratchDir dir;
  for (const Volume& v : {kVolumes[1], kVolumes[3]}) {
    const bool fat32 = v.bits == 32;
    const std::string image = MakeImage(dir, v);
    const std::vector<uint8_t> bytes = orvik_test::ReadWholeFile(image);
    fat_test::OpenVolume flat = fat_test::Open(image, v.sector, fat32);
    flat.processor->ReadSuperblock();
    flat.processor->ReadControlStructures(1, nullptr);
    Lister flat_list("nested.dat");
    flat.processor->SetFileTraversal(&flat_list, 0, false);
    Bitmap flat_used;
    flat.processor->GetBitmap(flat_used);

    LegacyImageDisk disk(bytes, 2);
    std::unique_ptr<FATProcessor> p = OnDisk(disk, fat32, true);
    p->ReadControlStructures(1, nullptr);
    Lister list("nested.dat");
    p->SetFileTraversal(&list, 0, false);
    Bitmap used;
    used.Reset(1);
    p->GetBitmap(used);
    ASSERT_EQ(used.End(), flat_used.End());
    uint32_t kept = 0;
    for (uint32_t c : disk.block_starts()) {
      EXPECT_EQ(used.Test(c), flat_used.Test(c)) << c;
      kept += used.Test(c) ? 1 : 0;
    }
    EXPECT_EQ(used.CountSet(0, used.End()), kept);
    // nested.dat (70,000 bytes) spans several blocks, all left out.
    EXPECT_LT(kept, disk.block_starts().size() - 2);
  }
}

// A disk that is no legacy image, or whose chunks are not whole clusters or
// exceed the bound, is refused before any listing or bitmap exists.
TEST(FatLegacyImage, DisksThatAreNoUsableLegacyImageAreRefused) {
  ScratchDir dir;
  const Volume v = kVolumes[1];  // 2 KiB clusters
  const std::string image = MakeImage(dir, v);
  const std::vector<uint8_t> bytes = orvik_test::ReadWholeFile(image);
  {
    orvik_test::MemoryDisk plain(512, bytes);
    EXPECT_THROW(OnDisk(plain, false, true), UnsupportedImageVersion);
    // The same disk read without the legacy format is an ordinary volume.
    std::unique_ptr<FATProcessor> p = OnDisk(plain, false, false);
    p->ReadControlStructures(1, nullptr);
    EXPECT_GT(p->table().used_count(), 0u);
  }
  for (uint32_t reported : {3072u, 2048u * 8192u, 1000u}) {
    LegacyImageDisk disk(bytes, 1, reported);
    EXPECT_THROW(OnDisk(disk, false, true), UnsupportedImageVersion) << reported;
  }
}

}  // namespace
