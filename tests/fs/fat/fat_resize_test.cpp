// FAT copy and resize on volumes made by mkfs.fat and filled by mcopy: in-place shrink and grow, overlapping moves,
// new cluster sizes, FAT16 <-> FAT32 conversion and FAT12; each result checked by fsck.fat -n and by every file's
// contents against the source tree.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>

#include <orvik/engine.h>

#include "foundation/common/byte_order.h"
#include "tests/fs/fat/fat_writer_support.h"
#include "support/build_paths.h"
#include "tests/fs/fat/fat_test_support.h"

namespace {

using orvik_test::RunTool;
using orvik_test::RunToolOk;
using orvik_test::ScratchDir;
using fat_test::Extract;
using fat_test::VolumeManifest;

constexpr uint64_t kSector = 512;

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
    orvik_test::WriteSeededFile(root + "/Docs/Deep Folder/bulk file number " + std::to_string(i) + ".bin",
                                1000 + (i * 7919u) % 90000, 100 + i);
  if (many != 0) {
    RunToolOk({"mkdir", "-p", root + "/empty dir/many"});
    // Names that differ in their first characters, so that each short name
    // is found at once (mtools searches its numbered tails one by one).
    for (uint32_t i = 0; i < many; ++i) {
      char name[48];
      std::snprintf(name, sizeof name, "%05u with a long name.text", i);
      orvik_test::WriteSeededFile(root + "/empty dir/many/" + name, i % 5 == 0 ? 0 : 30 + i % 700, 5000 + i);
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

// ---- the driver on one disk, processor by processor ----

// A resize of the volume in `image` into [start, start + sectors) of the same
// disk object, as the operation driver runs it.
struct InPlace {
  uint64_t written = 0;
  uint64_t counted = 0;
  uint64_t data_start = 0;
  uint32_t sectors_per_cluster = 0;
  int code = 0;
};

InPlace ResizeOnOneDisk(const std::string& image, bool fat32, bool to_fat32, uint64_t start, uint64_t sectors,
                        uint32_t spc) {
  InPlace out;
  fat_test::OpenVolume s = fat_test::OpenWritable(image, 512, fat32);
  std::unique_ptr<resizer::FATProcessor> d;
  if (to_fat32)
    d = std::make_unique<resizer::FAT32Processor>();
  else
    d = std::make_unique<resizer::FAT16Processor>();
  d->SetPlacement(s.disk.get(), 512, start, sectors, nullptr, nullptr, nullptr, nullptr);
  resizer::VolumeParameters p;
  p.fs_type = d->GetFSType();
  p.sectors_per_block = spc;
  try {
    s.processor->ReadSuperblock();
    s.processor->ReadControlStructures(0, nullptr);
    d->CalculateParameters(&p, s.processor.get());
    d->Resize(*s.processor);
  } catch (const Common::Error& e) {
    out.code = static_cast<int>(e.GetCode());
  }
  out.written = d->sectors_written();
  out.counted = d->counted_sectors();
  out.data_start = d->geometry().data_start;
  out.sectors_per_cluster = d->sectors_per_block();
  return out;
}

// A shrink that keeps the cluster size and finds every file cluster below the
// new end leaves the file data where it is: only the metadata and the
// directories (converted on the way) are written, as announced.
TEST(FatRelocation, ExactShrinkWritesOnlyMetadataAndDirectories) {
  ScratchDir dir;
  const std::string tree = dir.Join("tree"), image = dir.Join("v.img");
  MakeSourceTree(tree, 4096, 300, 0);
  fat_test::MakeVolume(image, 65536, {"-F", "16", "-s", "8"}, tree);
  const auto before = VolumeManifest(image, dir.Join("before"));
  const fat_test::FsckFigures figures = fat_test::Fsck(image);
  const InPlace r = ResizeOnOneDisk(image, false, false, 0, 65536 * 2 * 60 / 100, 8);
  ASSERT_EQ(r.code, 0) << std::hex << r.code;
  EXPECT_EQ(r.written, r.counted);
  // The folders' clusters: "Deep Folder" holds 300 long names in 8 clusters,
  // the other four folders one cluster each.
  EXPECT_LE(r.written, r.data_start + 16 * r.sectors_per_cluster) << figures.used << " clusters in use";
  fat_test::Fsck(image);
  EXPECT_EQ(VolumeManifest(image, dir.Join("after")), before);
}

// The sectors a resize announces are the sectors it writes.
TEST(FatRelocation, AnnouncedSectorsAreWritten) {
  struct Case {
    const char* name;
    const char* bits;
    uint32_t spc;
    bool to_fat32;
    uint64_t sectors;
    uint32_t new_spc;
  };
  for (const Case& c : {Case{"fat16 shrink, 2 KiB to 1 KiB clusters", "16", 4, false, 100000, 2},
                        Case{"fat16 to fat32", "16", 4, true, 131072, 1},
                        Case{"fat32 to fat16, 512 to 4 KiB clusters", "32", 1, false, 131072, 8}}) {
    ScratchDir dir;
    const std::string tree = dir.Join("tree"), image = dir.Join("v.img");
    MakeSourceTree(tree, c.spc * 512, 150, 0);
    fat_test::MakeVolume(image, 65536, {"-F", c.bits, "-s", std::to_string(c.spc)}, tree);
    const auto before = VolumeManifest(image, dir.Join("before"));
    const InPlace r = ResizeOnOneDisk(image, c.bits[0] == '3', c.to_fat32, 0, c.sectors, c.new_spc);
    ASSERT_EQ(r.code, 0) << c.name << std::hex << " " << r.code;
    EXPECT_EQ(r.written, r.counted) << c.name;
    fat_test::Fsck(image);
    EXPECT_EQ(VolumeManifest(image, dir.Join("after")), before) << c.name;
  }
}

// A bad cluster of the source under a cluster of the new layout stays out of
// use there: the new FAT marks the cluster at the same place bad.
TEST(FatRelocation, BadSourceClusterStaysBad) {
  ScratchDir dir;
  const std::string tree = dir.Join("tree"), image = dir.Join("v.img");
  MakeSourceTree(tree, 4096, 100, 0);
  fat_test::MakeVolume(image, 65536, {"-F", "16", "-s", "8"}, tree);
  const auto before = VolumeManifest(image, dir.Join("before"));
  std::vector<uint8_t> boot = orvik_test::ReadBytes(image, 0, 512);
  const uint32_t reserved = Common::Le16(&boot[14]), fat_sectors = Common::Le16(&boot[22]);
  const uint32_t root_sectors = Common::Le16(&boot[17]) * 32 / 512;
  const uint64_t old_data = reserved + 2ull * fat_sectors + root_sectors;
  const fat_test::FsckFigures figures = fat_test::Fsck(image);
  const uint32_t bad = static_cast<uint32_t>(figures.used) + 40;  // a free cluster number above the data
  for (uint32_t copy = 0; copy < 2; ++copy)
    orvik_test::WriteBytes(image, (reserved + uint64_t{copy} * fat_sectors) * 512 + 2ull * bad, {0xF7, 0xFF});
  const InPlace r = ResizeOnOneDisk(image, false, false, 0, 65536 * 2 * 70 / 100, 8);
  ASSERT_EQ(r.code, 0) << std::hex << r.code;
  const uint64_t sector = old_data + uint64_t{bad - 2} * 8;
  ASSERT_EQ((sector - r.data_start) % 8, 0u);
  const uint64_t now = (sector - r.data_start) / 8 + 2;
  boot = orvik_test::ReadBytes(image, 0, 512);
  const uint32_t new_reserved = Common::Le16(&boot[14]);
  EXPECT_EQ(Common::Le16(orvik_test::ReadBytes(image, new_reserved * 512ull + 2 * now, 2).data()), 0xFFF7u);
  fat_test::Fsck(image);
  EXPECT_EQ(VolumeManifest(image, dir.Join("after")), before);
}

// BOOTSECT.DOS holds a copy of a boot sector: after a move it carries the new
// parameter block and sector 0's hidden sectors; a boot code the library
// does not know stays as it was when the variant changes.
TEST(FatRelocation, BootSectorCopyFollowsTheNewLayout) {
  struct Case {
    const char* name;
    bool to_fat32;
    bool patched;
  };
  for (const Case& c : {Case{"same variant", false, true}, Case{"fat16 to fat32, unknown boot code", true, false}}) {
    ScratchDir dir;
    const std::string tree = dir.Join("tree"), image = dir.Join("v.img"), first = dir.Join("first.img");
    MakeSourceTree(tree, 2048, 50, 0);
    fat_test::MakeVolume(first, 65536, {"-F", "16", "-s", "4"}, "");
    const std::vector<uint8_t> old_copy = orvik_test::ReadBytes(first, 0, 512);
    orvik_test::WriteBytes(tree + "/BOOTSECT.DOS", 0, old_copy);
    fat_test::MakeVolume(image, 65536, {"-F", "16", "-s", "4"}, tree);
    const InPlace r = ResizeOnOneDisk(image, false, c.to_fat32, 0, c.to_fat32 ? 131072 : 90000, c.to_fat32 ? 1 : 4);
    ASSERT_EQ(r.code, 0) << c.name << std::hex << " " << r.code;
    fat_test::Fsck(image);
    RunToolOk({"mcopy", "-n", "-i", image, "::/BOOTSECT.DOS", dir.Join("copy.bin")});
    const std::vector<uint8_t> copy = orvik_test::ReadBytes(dir.Join("copy.bin"), 0, 512);
    const std::vector<uint8_t> boot = orvik_test::ReadBytes(image, 0, 512);
    if (!c.patched) {
      EXPECT_EQ(copy, old_copy) << c.name;
      continue;
    }
    EXPECT_EQ(std::vector<uint8_t>(copy.begin() + 11, copy.begin() + 62),
              std::vector<uint8_t>(boot.begin() + 11, boot.begin() + 62))
        << c.name;
    EXPECT_NE(Common::Le32(&copy[32]), Common::Le32(&old_copy[32])) << "the size changed";
    EXPECT_EQ(Common::Le32(&copy[28]), Common::Le32(&boot[28]));
    EXPECT_EQ(std::vector<uint8_t>(copy.begin() + 62, copy.end()),
              std::vector<uint8_t>(old_copy.begin() + 62, old_copy.end()))
        << c.name;
  }
}

// ---- refusals and bad sources ----

TEST(FatResizeErrors, TooSmallIsRefusedBeforeAnythingIsWritten) {
  ScratchDir dir;
  const std::string tree = dir.Join("tree"), image = dir.Join("v.img"), target = dir.Join("t.img");
  MakeSourceTree(tree, 2048, 200, 0);
  fat_test::MakeVolume(image, 32768, {"-F", "16", "-s", "4"}, tree);
  const std::string md5 = orvik_test::Md5OfFile(image);
  const fat_test::FsckFigures figures = fat_test::Fsck(image);
  const uint64_t too_small = figures.used * 4 * 9 / 10;
  Common::Error e = orvik::ResizeVolume({image, 0, 0, 0}, too_small, {});
  EXPECT_EQ(e.GetCode(), resizer::kResizeImpossibleCode) << std::hex << e.GetCode();
  EXPECT_EQ(orvik_test::Md5OfFile(image), md5);
  orvik_test::MakeImage(target, too_small * 512);
  e = orvik::CopyVolume({image, 0, 0, 0}, {target, 0, 0, 0}, orvik::OperationControl());
  EXPECT_EQ(e.GetCode(), resizer::kResizeImpossibleCode) << std::hex << e.GetCode();
  EXPECT_EQ(orvik_test::ReadBytes(target, 0, 512), std::vector<uint8_t>(512, 0));
}

// A truncated image and a FAT of garbage give an error value; the copy never crashes.
TEST(FatResizeErrors, DamagedSourcesGiveAnError) {
  struct Case {
    const char* name;
    bool truncate_image;
  };
  for (const Case& c : {Case{"truncated", true}, Case{"garbage FAT", false}}) {
    ScratchDir dir;
    const std::string tree = dir.Join("tree"), image = dir.Join("v.img"), target = dir.Join("t.img");
    MakeSourceTree(tree, 2048, 100, 0);
    fat_test::MakeVolume(image, 32768, {"-F", "16", "-s", "4"}, tree);
    const std::vector<uint8_t> boot = orvik_test::ReadBytes(image, 0, 512);
    if (c.truncate_image) {
      ASSERT_EQ(truncate(image.c_str(), 8 << 20), 0);
    } else {
      std::vector<uint8_t> garbage(Common::Le16(&boot[22]) * 512u);
      uint32_t x = 7;
      for (size_t i = 4; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16);
      garbage[0] = 0xF8;
      garbage[1] = garbage[2] = garbage[3] = 0xFF;
      for (uint32_t copy = 0; copy < 2; ++copy)
        orvik_test::WriteBytes(image, (Common::Le16(&boot[14]) + uint64_t{copy} * Common::Le16(&boot[22])) * 512, garbage);
    }
    orvik_test::MakeImage(target, 40 << 20);
    const Common::Error e = orvik::CopyVolume({image, 0, 0, 0}, {target, 0, 0, 0}, orvik::OperationControl());
    EXPECT_NE(e.GetCode(), 0) << c.name;
  }
}

// ---- progress and cancel ----

// Raises the cancel flag at the first report.
class CancelAtFirstReport : public resizer::ProgressSink {
 public:
  explicit CancelAtFirstReport(std::atomic<bool>* cancel) : cancel_(cancel) {}
  // Asks to cancel once something has been written (a move in place stops
  // before its first write, and only then).
  void Report(uint32_t, uint32_t, uint64_t bytes_done, uint64_t) override {
    if (bytes_done != 0) cancel_->store(true);
    reports_.fetch_add(1);
  }
  uint32_t reports() const { return reports_.load(); }

 private:
  std::atomic<bool>* cancel_;
  std::atomic<uint32_t> reports_{0};
};

// A copy to another image stops at the first report and leaves the source as
// it was; an overlapping move within one image cannot be stopped half-way
// (that would lose data) and completes.
TEST(FatResizeProgress, CancelAtTheFirstReport) {
  for (const bool overlapping : {false, true}) {
    ScratchDir dir;
    const std::string tree = dir.Join("tree"), image = dir.Join("v.img"), target = dir.Join("t.img");
    MakeSourceTree(tree, 2048, 200, 0);
    fat_test::MakeVolume(image, 32768, {"-F", "16", "-s", "4"}, tree);
    const auto before = VolumeManifest(image, dir.Join("before"));
    const std::string md5 = orvik_test::Md5OfFile(image);
    std::atomic<bool> cancel{false};
    CancelAtFirstReport sink(&cancel);
    orvik::OperationControl control;
    control.cancel = &cancel;
    control.progress = &sink;
    if (!overlapping) {
      orvik_test::MakeImage(target, 48 << 20);
      const Common::Error e = orvik::CopyVolume({image, 0, 0, 0}, {target, 0, 0, 0}, control);
      EXPECT_GT(sink.reports(), 0u);
      EXPECT_EQ(e.GetCode(), resizer::kCanceledCode) << std::hex << e.GetCode();
      EXPECT_EQ(orvik_test::Md5OfFile(image), md5);
      fat_test::Fsck(image);
      continue;
    }
    ASSERT_EQ(truncate(image.c_str(), 80 << 20), 0);
    const Common::Error e = orvik::CopyVolume({image, 0, 65536, 0}, {image, 20000, 65536, 0}, control);
    EXPECT_GT(sink.reports(), 0u);
    ASSERT_EQ(e.GetCode(), 0) << std::hex << e.GetCode();
    const std::string moved = Extract(image, 20000, 65536, dir.Join("moved.img"));
    fat_test::Fsck(moved);
    EXPECT_EQ(VolumeManifest(moved, dir.Join("after")), before);
  }
}

// ---- side by side with fatresize ----

// The same shrink and grow of a volume in partition 1 of a disk image, done by
// the library and by fatresize on a copy: the library's result is always
// sound and complete; what fatresize made is reported, not required.
TEST(FatResizeAgainstPeer, ShrinkAndGrowSideBySide) {
  if (!orvik_test::HaveTool("fatresize") || !orvik_test::HaveTool("sfdisk")) GTEST_SKIP() << "fatresize not installed";
  ScratchDir dir;
  const std::string tree = dir.Join("tree"), volume = dir.Join("v.img"), disk = dir.Join("disk.img");
  const std::string peer = dir.Join("peer.img");
  constexpr uint64_t kStart = 2048, kSectors = 262144;  // 128 MiB of FAT32, 512-byte clusters
  MakeSourceTree(tree, 512, 100, 0);
  fat_test::MakeVolume(volume, kSectors / 2, {"-F", "32", "-s", "1", "-h", std::to_string(kStart)}, tree);
  const auto before = VolumeManifest(volume, dir.Join("before"));
  struct Case {
    const char* name;
    uint64_t sectors;
  };
  for (const Case& c : {Case{"shrink to 70 %", kSectors * 7 / 10}, Case{"grow to 150 %", kSectors * 3 / 2}}) {
    orvik_test::MakeImage(disk, (kStart + kSectors * 2) * 512);
    RunToolOk({"sfdisk", "-q", disk},
              "label: dos\nstart=" + std::to_string(kStart) + ", size=" + std::to_string(std::max(kSectors, c.sectors)) +
                  ", type=c\n");
    RunToolOk({"dd", "if=" + volume, "of=" + disk, "bs=512", "seek=" + std::to_string(kStart), "conv=notrunc",
               std::string("status=none")});
    RunToolOk({"cp", "--sparse=always", disk, peer});
    const Common::Error e = orvik::ResizeVolume({disk, kStart, 0, 0}, c.sectors, {});
    ASSERT_EQ(e.GetCode(), 0) << c.name << std::hex << " " << e.GetCode();
    const std::string ours = Extract(disk, kStart, VolumeSectors(Extract(disk, kStart, 1, dir.Join("b.img"))),
                                     dir.Join("ours.img"));
    EXPECT_LE(VolumeSectors(ours), c.sectors) << c.name;
    fat_test::Fsck(ours);
    EXPECT_EQ(VolumeManifest(ours, dir.Join("ours")), before) << c.name;
    const orvik_test::ToolResult r =
        RunTool({"fatresize", "-f", "-q", "-n", "1", "-s", std::to_string(c.sectors * 512), peer});
    std::string verdict = "exit " + std::to_string(r.status);
    if (r.status == 0) {
      const std::string theirs = Extract(peer, kStart, VolumeSectors(Extract(peer, kStart, 1, dir.Join("pb.img"))),
                                         dir.Join("theirs.img"));
      const orvik_test::ToolResult check = RunTool({"fsck.fat", "-n", theirs});
      verdict += ", fsck.fat " + std::to_string(check.status);
    }
    std::printf("fatresize %s: %s\n", c.name, verdict.c_str());
  }
}

// ---- the command line ----

TEST(FatResizeCommands, CopyWithNewVariantAndClusterSizeAndResize) {
  ScratchDir dir;
  const std::string tree = dir.Join("tree"), image = dir.Join("v.img"), target = dir.Join("t.img");
  const std::string orvik = orvik_test::BuildPath("orvik");
  MakeSourceTree(tree, 2048, 100, 0);
  fat_test::MakeVolume(image, 65536, {"-F", "16", "-s", "4", "-n", "CLI"}, tree);
  const auto before = VolumeManifest(image, dir.Join("before"));
  orvik_test::MakeImage(target, 100 << 20);
  RunToolOk({orvik, "copy", image, target, "--fat-type", "fat32", "--cluster-size", "1024"});
  const fat_test::FsckFigures figures = fat_test::Fsck(target);
  EXPECT_EQ(figures.fat_bits, 32u);
  EXPECT_EQ(orvik_test::ReadBytes(target, 13, 1)[0], 2u);
  EXPECT_EQ(VolumeManifest(target, dir.Join("copied")), before);
  RunToolOk({orvik, "resize", image, "--size", "70000"});
  fat_test::Fsck(image);
  EXPECT_LE(VolumeSectors(image), 70000u);
  EXPECT_GT(VolumeSectors(image), 70000u - 4);
  EXPECT_EQ(VolumeManifest(image, dir.Join("resized")), before);
  const orvik_test::ToolResult bad = RunTool({orvik, "copy", image, target, "--fat-type", "fat64"});
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.err.find("--fat-type"), std::string::npos) << bad.err;
}

}  // namespace
