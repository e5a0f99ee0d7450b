// Detection with the families' quick refusals on images made by the real tools: the same winner as without them, and a refusal only where the family's own superblock reader refuses too.
#include "engine/engine_errors.h"
#include "engine/file_disk.h"
#include "engine/fs_processor.h"
#include "engine/fs_registry.h"
#include "engine/operation.h"
#include "support/build_paths.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace resizer;
using orvik_test::HaveTool;
using orvik_test::RunTool;
using orvik_test::ScratchDir;

constexpr uint64_t kMiB = 1 << 20;

struct Detected {
  int code;
  uint32_t type;
};

PartitionInformation AreaOf(Fdisk::SimpleDisk& disk) {
  PartitionInformation area;
  area.disk = &disk;
  area.sector_size = disk.GetSectorSize();
  area.start = 0;
  area.partition_size = disk.GetSectorCount();
  area.fs_size = area.partition_size;
  area.sectors_per_block = 1;
  area.candidate_types = 0xFFFFFFFFu;
  return area;
}

Detected Detect(Fdisk::SimpleDisk& disk) {
  PartitionInformation area = AreaOf(disk);
  const Common::Error e = DetectFileSystem(area);
  return {e.GetCode(), area.fs_type};
}

// Detection through the registry's own factories swapped in as a test table,
// under which no quick refusal is consulted: every type is opened in turn.
Detected DetectOpeningEveryType(Fdisk::SimpleDisk& disk) {
  ProcessorFactory table[kFSTypeCount];
  for (uint32_t id = 0; id < kFSTypeCount; ++id) table[id] = FSTypeRegistry::Instance().Factory(id);
  FSTypeRegistry::Instance().OverrideForTesting(table);
  const Detected d = Detect(disk);
  FSTypeRegistry::Instance().OverrideForTesting(nullptr);
  return d;
}

// True when opening the area as `type` throws InvalidFileSystem itself.
bool OpeningRefusesAsForeign(Fdisk::SimpleDisk& disk, uint32_t type) {
  PartitionInformation area = AreaOf(disk);
  try {
    CreateProcessorForDrive(kOptOpenFromDisk, area, type);
  } catch (const InvalidFileSystem&) {
    return true;
  } catch (...) {
  }
  return false;
}

struct Image {
  std::string name;
  // The type detection takes it for at 512-byte sectors; none for an area
  // that is refused or holds no volume (only the agreement counts there).
  std::optional<uint32_t> type;
};

class DetectionProbe : public ::testing::Test {
 protected:
  // A sparse image of `bytes` made by `argv` with the image's path last;
  // false (the case is left out) when the tool is missing or fails.
  bool Make(const std::string& name, uint64_t bytes, std::vector<std::string> argv, std::optional<uint32_t> type) {
    if (!HaveTool(argv[0])) return false;
    const std::string path = dir_.Join(name);
    orvik_test::MakeImage(path, bytes);
    argv.push_back(path);
    const orvik_test::ToolResult r = RunTool(argv);
    if (r.status != 0) {
      ADD_FAILURE() << name << ": " << r.out << r.err;
      return false;
    }
    images_.push_back({name, type});
    return true;
  }

  std::string Path(const std::string& name) const { return dir_.Join(name); }

  ScratchDir dir_;
  std::vector<Image> images_;
};

TEST_F(DetectionProbe, EveryImageGoesToTheSameTypeAndOnlyForeignTypesAreRuledOut) {
  const std::string orvik = orvik_test::BuildPath("orvik");
  const std::string ext4 = "^metadata_csum,^metadata_csum_seed,^orphan_file";
  Make("ext2.img", 16 * kMiB, {"mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024"}, kFSExt2);
  Make("ext3.img", 16 * kMiB, {"mke2fs", "-q", "-F", "-t", "ext3"}, kFSExt3);
  Make("ext4.img", 32 * kMiB, {"mke2fs", "-q", "-F", "-t", "ext4", "-O", ext4}, kFSExt4);
  Make("jfs.img", 32 * kMiB, {"mkfs.jfs", "-q"}, kFSJFS);
  Make("reiserfs.img", 64 * kMiB, {"mkreiserfs", "-q", "-f", "-f"}, kFSReiserFS);
  Make("reiser4.img", 32 * kMiB, {"mkfs.reiser4", "-y", "-f"}, kFSReiser4);
  Make("xfs.img", 320 * kMiB, {"mkfs.xfs", "-q", "-f", "-m", "crc=0"}, kFSXFS);
  // Refused with ErrorInSuperblock by its own type (version 5).
  Make("xfs-v5.img", 320 * kMiB, {"mkfs.xfs", "-q", "-f"}, std::nullopt);
  Make("ntfs.img", 16 * kMiB, {"mkntfs", "-q", "-F", "-f"}, kFSNTFS);
  Make("fat16.img", 32 * kMiB, {"mkfs.fat", "-F", "16"}, kFSFAT16);
  Make("fat32.img", 64 * kMiB, {"mkfs.fat", "-F", "32"}, kFSFAT32);
  Make("swap.img", 16 * kMiB, {"mkswap"}, kFSLinuxSwap);
  Make("hfsplus.img", 32 * kMiB, {orvik, "format", "hfsplus"}, kFSHFSPlus);
  Make("hfsx.img", 32 * kMiB, {orvik, "format", "hfsx"}, kFSHFSX);
  // Signatures of two families on one volume: the type tried first that
  // accepts it still wins (the FAT boot sector before an HFS+ header; an ext
  // superblock at 1 KiB inside the JFS volume's reserved first 32 KiB).
  if (Make("hfsplus-fat.img", 32 * kMiB, {orvik, "format", "hfsplus"}, kFSHFSPlus) &&
      HaveTool("mkfs.fat") && HaveTool("mke2fs") && HaveTool("mkfs.jfs")) {
    orvik_test::WriteBytes(Path("hfsplus-fat.img"), 0, orvik_test::ReadBytes(Path("fat16.img"), 0, 512));
    if (Make("jfs-ext.img", 32 * kMiB, {"mkfs.jfs", "-q"}, kFSJFS))
      orvik_test::WriteBytes(Path("jfs-ext.img"), 1024, orvik_test::ReadBytes(Path("ext2.img"), 1024, 1024));
  }
  orvik_test::MakeImage(Path("blank.img"), 8 * kMiB);
  orvik_test::MakeRandomImage(Path("random.img"), 8 * kMiB, 42);
  orvik_test::MakeImage(Path("tiny.img"), 4096);
  images_.push_back({"blank.img", kFSNone});
  images_.push_back({"random.img", kFSNone});
  images_.push_back({"tiny.img", std::nullopt});

  for (const uint32_t sector_size : {512u, 4096u}) {
    for (const Image& image : images_) {
      SCOPED_TRACE(image.name + " at sector size " + std::to_string(sector_size));
      Common::Error error;
      std::unique_ptr<FileDisk> disk(FileDisk::Open(Path(image.name), false, sector_size, error));
      ASSERT_NE(disk, nullptr) << error.GetCode();
      const Detected quick = Detect(*disk), full = DetectOpeningEveryType(*disk);
      EXPECT_EQ(quick.code, full.code);
      EXPECT_EQ(quick.type, full.type);
      if (sector_size == 512 && image.type) {
        EXPECT_EQ(quick.code, 0);
        EXPECT_EQ(quick.type, *image.type);
        EXPECT_FALSE(FSTypeRegistry::Instance().RulesOut(*image.type, AreaOf(*disk)));
      }
      for (uint32_t type = 1; type < kFSTypeCount; ++type) {
        if (!FSTypeRegistry::Instance().RulesOut(type, AreaOf(*disk))) continue;
        EXPECT_TRUE(OpeningRefusesAsForeign(*disk, type)) << "type " << type;
      }
      // An HFS+ volume is opened as none of the types tried before it.
      if (image.name == "hfsplus.img") {
        for (uint32_t type : {kFSReiser4, kFSReiserFS, kFSJFS, kFSExt4, kFSExt3, kFSExt2})
          EXPECT_TRUE(FSTypeRegistry::Instance().RulesOut(type, AreaOf(*disk))) << "type " << type;
      }
    }
  }
}

// An image too small to hold a family's superblock is refused by that family
// as not its own, as an absent magic is, and detection ends with no file
// system: a read past the end of the area is never an internal error.
TEST(DetectionOfSmallImages, EveryTypeRefusesAnAreaTooSmallForItsSuperblockAsForeign) {
  ScratchDir dir;
  const struct {
    uint64_t bytes;
    uint32_t sector_size;
  } cases[] = {{512, 512}, {4096, 512}, {33 * 1024, 512}, {63 * 1024, 512}, {4096, 4096}, {32 * 1024, 4096},
               {60 * 1024, 4096}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes at sector size " + std::to_string(c.sector_size));
    const std::string path = dir.Join("small-" + std::to_string(c.bytes) + "-" + std::to_string(c.sector_size));
    orvik_test::MakeImage(path, c.bytes);
    Common::Error error;
    std::unique_ptr<FileDisk> disk(FileDisk::Open(path, false, c.sector_size, error));
    ASSERT_NE(disk, nullptr) << error.GetCode();
    for (uint32_t type = 1; type < kFSTypeCount; ++type) {
      if (FSTypeRegistry::Instance().Factory(type) == nullptr) continue;
      PartitionInformation area = AreaOf(*disk);
      int code = 0;
      try {
        CreateProcessorForDrive(kOptOpenFromDisk, area, type);
      } catch (const Common::Error& e) {
        code = e.GetCode();
      }
      EXPECT_EQ(code, kInvalidFileSystemCode) << "type " << type;
    }
    const Detected d = Detect(*disk);
    EXPECT_EQ(d.code, 0);
    EXPECT_EQ(d.type, kFSNone);
  }
}

}  // namespace
