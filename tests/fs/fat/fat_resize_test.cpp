// FAT copy and resize on volumes made by mkfs.fat and filled by mcopy: in-place shrink and grow, overlapping moves,
// new cluster sizes, FAT16 <-> FAT32 conversion and FAT12; each result checked by fsck.fat -n and by every file's
// contents against the source tree.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <orvik/engine.h>

#include "foundation/common/byte_order.h"
#include "support/build_paths.h"
#include "tests/fs/fat/fat_test_support.h"

namespace {

using orvik_test::RunTool;
using orvik_test::RunToolOk;
using orvik_test::ScratchDir;

constexpr uint64_t kSector = 512;

// Path -> MD5 ("dir" for a folder) of everything below `root`.
std::map<std::string, std::string> Manifest(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string rel = entry.path().string().substr(root.size());
    out[rel] = entry.is_directory() ? "dir" : orvik_test::Md5OfFile(entry.path().string());
  }
  return out;
}

// The volume `sectors` long at sector `start` of `image` as a file of its own.
std::string Extract(const std::string& image, uint64_t start, uint64_t sectors, const std::string& out) {
  if (start == 0 && sectors == 0) return image;
  RunToolOk({"dd", "if=" + image, "of=" + out, "bs=512", "skip=" + std::to_string(start),
             "count=" + std::to_string(sectors), std::string("status=none")});
  return out;
}

// Every file of the volume copied out by mcopy.
std::map<std::string, std::string> VolumeManifest(const std::string& image, const std::string& folder) {
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  RunToolOk({"mcopy", "-s", "-n", "-i", image, "::/", folder + "/"});
  return Manifest(folder);
}

std::string Label(const std::string& image) { return RunToolOk({"mlabel", "-s", "-i", image, "::"}); }

// The file-system size in sectors from the boot sector.
uint64_t VolumeSectors(const std::string& image) {
  const std::vector<uint8_t> b = orvik_test::ReadBytes(image, 0, 512);
  const uint32_t small = Common::Le16(&b[19]);
  return small != 0 ? small : Common::Le32(&b[32]);
}

// A tree with long names, nested folders, empty files, files of one and two
// clusters, and some bulk data of seeded sizes; `many` files in one folder.
void MakeSourceTree(const std::string& root, uint32_t cluster_bytes, uint32_t bulk_files, uint32_t many) {
  fat_test::MakeTree(root, cluster_bytes, kSector);
  for (uint32_t i = 0; i < bulk_files; ++i)
    fat_test::WriteFile(root + "/Docs/Deep Folder/bulk file number " + std::to_string(i) + ".bin",
                        1000 + (i * 7919u) % 90000, 100 + i);
  if (many != 0) {
    RunToolOk({"mkdir", "-p", root + "/empty dir/many"});
    // Names that differ in their first characters, so that each short name
    // is found at once (mtools searches its numbered tails one by one).
    for (uint32_t i = 0; i < many; ++i) {
      char name[48];
      std::snprintf(name, sizeof name, "%05u with a long name.text", i);
      fat_test::WriteFile(root + "/empty dir/many/" + name, i % 5 == 0 ? 0 : 30 + i % 700, 5000 + i);
    }
  }
}

enum class Kind {
  kResize,      // orvik resize in place
  kInPlace,     // a copy onto itself (new cluster size or variant)
  kOtherImage,  // a copy into a fresh image
  kMove,        // a copy within one image to another start
};

struct ResizeRun {
  const char* name;
  const char* fat_bits;       // mkfs.fat -F
  uint32_t source_spc;        // mkfs.fat -s
  uint64_t source_kib;
  Kind kind;
  uint64_t new_sectors;       // 0: near the minimum
  uint32_t cluster_size = 0;  // bytes, copy option
  uint32_t fs_type = orvik::CopyOptions::kSameType;
  uint64_t from = 0, to = 0;  // sectors, moves only
  uint32_t bulk = 200;
  uint32_t many = 0;
  uint32_t expect_bits = 0;   // FAT width after, when it must change
};

class FatResizeTest : public ::testing::TestWithParam<ResizeRun> {};

TEST_P(FatResizeTest, FilesAndCheckerAgreeAfterwards) {
  const ResizeRun r = GetParam();
  ScratchDir dir;
  const std::string tree = dir.Join("tree"), volume = dir.Join("v.img"), image = dir.Join("disk.img");
  const uint32_t cluster_bytes = r.source_spc * kSector;
  MakeSourceTree(tree, cluster_bytes, r.bulk, r.many);
  fat_test::MakeVolume(volume, r.source_kib,
                       {"-F", r.fat_bits, "-s", std::to_string(r.source_spc), "-n", "ORVIK TEST"}, tree);
  const fat_test::FsckFigures source_figures = fat_test::Fsck(volume);
  const auto before = VolumeManifest(volume, dir.Join("before"));
  ASSERT_GT(before.size(), 60u);
  const uint64_t source_sectors = r.source_kib * 1024 / kSector;
  uint64_t size = r.new_sectors;
  if (size == 0) {
    // Near the minimum: the used clusters, the FATs and the root, and 3 %.
    size = source_figures.used * r.source_spc * 103 / 100 + 2 * (source_figures.used * 4 / kSector + 1) + 160;
  }
  uint64_t start = 0;
  Common::Error e;
  switch (r.kind) {
    case Kind::kResize: {
      RunToolOk({"cp", volume, image});
      if (size > source_sectors) {
        ASSERT_EQ(truncate(image.c_str(), static_cast<off_t>(size * kSector)), 0);
      }
      e = orvik::ResizeVolume({image, 0, 0, 0}, size, {});
      break;
    }
    case Kind::kInPlace:
    case Kind::kOtherImage: {
      orvik::CopyOptions options;
      options.cluster_size = r.cluster_size;
      options.fs_type = r.fs_type;
      if (r.kind == Kind::kInPlace) {
        RunToolOk({"cp", volume, image});
        e = orvik::CopyVolume({image, 0, 0, 0}, {image, 0, size, 0}, options, {});
      } else {
        orvik_test::MakeImage(image, size * kSector);
        e = orvik::CopyVolume({volume, 0, 0, 0}, {image, 0, 0, 0}, options, {});
      }
      break;
    }
    case Kind::kMove: {
      orvik_test::MakeImage(image, (std::max(r.from, r.to) + std::max(size, source_sectors)) * kSector);
      RunToolOk({"dd", "if=" + volume, "of=" + image, "bs=512", "seek=" + std::to_string(r.from), "conv=notrunc",
                 std::string("status=none")});
      e = orvik::CopyVolume({image, r.from, source_sectors, 0}, {image, r.to, size, 0}, orvik::OperationControl());
      start = r.to;
      break;
    }
  }
  ASSERT_EQ(e.GetCode(), 0) << std::hex << e.GetCode() << " at " << e.SiteHigh() << ":" << std::dec << e.SiteLow();
  const uint64_t sectors = VolumeSectors(Extract(image, start, 1, dir.Join("boot.img")));
  EXPECT_LE(sectors, size) << "the volume must end inside its place";
  const std::string result = Extract(image, start, sectors, dir.Join("result.img"));
  const fat_test::FsckFigures figures = fat_test::Fsck(result);
  EXPECT_EQ(figures.files, source_figures.files);
  if (r.expect_bits != 0) {
    EXPECT_EQ(figures.fat_bits, r.expect_bits);
  }
  if (r.cluster_size != 0) {
    EXPECT_EQ(orvik_test::ReadBytes(result, 13, 1)[0] * kSector, r.cluster_size);
  }
  EXPECT_EQ(VolumeManifest(result, dir.Join("after")), before);
  EXPECT_NE(Label(result).find("ORVIK TEST"), std::string::npos) << Label(result);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, FatResizeTest,
    ::testing::Values(
        ResizeRun{"Fat16ShrinkTo60Percent", "16", 8, 65536, Kind::kResize, 65536 * 2 * 60 / 100},
        ResizeRun{"Fat16ShrinkNearMinimum", "16", 4, 65536, Kind::kResize, 0},
        ResizeRun{"Fat16Grow", "16", 4, 32768, Kind::kResize, 32768 * 2 * 2},
        ResizeRun{"Fat32ShrinkTo60Percent", "32", 1, 131072, Kind::kResize, 131072 * 2 * 60 / 100},
        ResizeRun{"Fat32ShrinkNearMinimum", "32", 1, 131072, Kind::kResize, 0, 0, orvik::CopyOptions::kSameType, 0, 0, 900, 3000},
        ResizeRun{"Fat32Grow", "32", 1, 80000, Kind::kResize, 80000 * 2 * 2},
        ResizeRun{"Fat12Shrink", "12", 4, 8192, Kind::kResize, 8192 * 2 * 70 / 100, 0, orvik::CopyOptions::kSameType, 0, 0, 20},
        ResizeRun{"Fat12Grow", "12", 4, 4096, Kind::kResize, 4096 * 2 * 3 / 2, 0, orvik::CopyOptions::kSameType, 0, 0, 20},
        ResizeRun{"MoveForwardOverlapping", "16", 4, 32768, Kind::kMove, 32768 * 2, 0, orvik::CopyOptions::kSameType, 2048,
            2048 + 20000},
        ResizeRun{"MoveBackwardOverlapping", "32", 1, 80000, Kind::kMove, 80000 * 2, 0, orvik::CopyOptions::kSameType, 30000,
            2048},
        ResizeRun{"ShrinkingMoveForward", "16", 4, 32768, Kind::kMove, 32768 * 2 * 70 / 100, 0,
            orvik::CopyOptions::kSameType, 2048, 2048 + 9000},
        ResizeRun{"CopyToLargerClusters", "16", 8, 65536, Kind::kOtherImage, 160 * 2048, 32768},
        ResizeRun{"CopyToSmallerClusters", "32", 4, 262144, Kind::kOtherImage, 100 * 2048, 1024},
        ResizeRun{"InPlaceToLargerClusters", "16", 2, 65536, Kind::kInPlace, 65536 * 2, 8192},
        ResizeRun{"InPlaceToSmallerClusters", "16", 16, 65536, Kind::kInPlace, 65536 * 2, 1024},
        ResizeRun{"Fat16ToFat32InPlace", "16", 4, 65536, Kind::kInPlace, 65536 * 2, 0, resizer::kFSFAT32, 0, 0, 200, 0, 32},
        ResizeRun{"Fat32ToFat16InPlace", "32", 1, 131072, Kind::kInPlace, 131072 * 2, 0, resizer::kFSFAT16, 0, 0, 200, 0, 16},
        ResizeRun{"Fat16ToFat32Copy", "16", 4, 65536, Kind::kOtherImage, 90 * 2048, 0, resizer::kFSFAT32, 0, 0, 200, 0, 32},
        ResizeRun{"Fat32ToFat16Copy", "32", 1, 131072, Kind::kOtherImage, 60 * 2048, 0, resizer::kFSFAT16, 0, 0, 200, 0, 16}),
    [](const ::testing::TestParamInfo<ResizeRun>& info) { return std::string(info.param.name); });

}  // namespace
