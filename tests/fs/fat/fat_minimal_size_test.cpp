// The minimal size FAT reports against what a resize reaches: volumes made by mkfs.fat and filled by mcopy, the
// least size the resize accepts found by bisection, and the resize to the reported minimum checked by fsck.fat -n
// with every file read back equal.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include <orvik/engine.h>

#include "engine/engine_errors.h"
#include "foundation/common/byte_order.h"
#include "tests/fs/fat/fat_test_support.h"

namespace {

using orvik_test::RunTool;
using orvik_test::RunToolOk;
using orvik_test::ScratchDir;

struct MinimumRow {
  const char* name;
  std::vector<std::string> mkfs;  // mkfs.fat options
  uint64_t kib;
  uint32_t files;       // seeded files in /D (and `root_files` at the root)
  uint32_t file_bytes;  // the first file's size; each next one 37 bytes longer
  uint32_t root_files = 0;
};

void PrintTo(const MinimumRow& row, std::ostream* out) { *out << row.name; }

// The volume's size in its own sectors, from its boot sector.
uint64_t VolumeSectors(const std::string& image) {
  const std::vector<uint8_t> b = orvik_test::ReadBytes(image, 0, 512);
  const uint32_t small = Common::Le16(&b[19]);
  return small != 0 ? small : Common::Le32(&b[32]);
}

uint32_t SectorSize(const std::string& image) { return Common::Le16(&orvik_test::ReadBytes(image, 11, 2)[0]); }

// A resize of a fresh copy of `image` to `sectors`: its error code.
int ResizeCopy(const std::string& image, const std::string& copy, uint64_t sectors) {
  RunToolOk({"cp", "--sparse=always", image, copy});
  return static_cast<int>(orvik::ResizeVolume({copy, 0, 0, 0}, sectors, {}).GetCode());
}

// fatresize's "Min size" of the volume placed as partition 1 of a disk
// image (bytes; 0 when it gives none).
uint64_t PeerMinimum(const std::string& image, const std::string& disk) {
  if (!orvik_test::HaveTool("fatresize") || !orvik_test::HaveTool("sfdisk") || SectorSize(image) != 512) return 0;
  const uint64_t sectors = VolumeSectors(image);
  orvik_test::MakeImage(disk, (2048 + sectors) * 512);
  RunToolOk({"sfdisk", "-q", disk}, "label: dos\nstart=2048, size=" + std::to_string(sectors) + ", type=c\n");
  RunToolOk({"dd", "if=" + image, "of=" + disk, "bs=512", "seek=2048", "conv=notrunc", std::string("status=none")});
  const orvik_test::ToolResult r = RunTool({"fatresize", "-i", "-n", "1", disk});
  const size_t at = r.out.find("Min size: ");
  return at == std::string::npos ? 0 : std::stoull(r.out.substr(at + 10));
}

class FatMinimalSize : public ::testing::TestWithParam<MinimumRow> {};

// The reported minimum is the least size the resize accepts: one sector less
// is refused with the source untouched, the bisection between 1 sector and
// the volume's size lands on it, and the resize to it is clean and keeps
// every file.
TEST_P(FatMinimalSize, IsTheLeastSizeTheResizeReaches) {
  const MinimumRow& row = GetParam();
  ScratchDir dir;
  const std::string image = dir.Join("v.img"), copy = dir.Join("c.img"), tree = dir.Join("tree");
  RunToolOk({"mkdir", "-p", tree + "/D"});
  for (uint32_t i = 0; i < row.files; ++i)
    orvik_test::WriteSeededFile(tree + "/D/file " + std::to_string(i) + ".bin", row.file_bytes + i * 37, 40 + i);
  for (uint32_t i = 0; i < row.root_files; ++i)
    orvik_test::WriteSeededFile(tree + "/R" + std::to_string(i) + ".TXT", 10 + i, 9000 + i);
  std::remove(image.c_str());
  std::vector<std::string> mkfs = {"mkfs.fat", "-C", "-i", "12345678"};
  mkfs.insert(mkfs.end(), row.mkfs.begin(), row.mkfs.end());
  mkfs.push_back(image);
  mkfs.push_back(std::to_string(row.kib));
  RunToolOk(mkfs);
  if (row.files != 0) RunToolOk({"mcopy", "-s", "-m", "-i", image, tree + "/D", "::/"});
  for (uint32_t i = 0; i < row.root_files; ++i)
    RunToolOk({"mcopy", "-m", "-i", image, tree + "/R" + std::to_string(i) + ".TXT", "::/"});
  const auto before = fat_test::VolumeManifest(image, dir.Join("before"));
  const std::string md5 = orvik_test::Md5OfFile(image);

  orvik::VolumeSummary summary;
  ASSERT_EQ(orvik::CheckVolume({image, 0, 0, 0}, summary).GetCode(), 0u);
  const uint64_t minimum = summary.minimal_size;
  const uint64_t size = VolumeSectors(image);
  ASSERT_GT(minimum, 0u);
  ASSERT_LT(minimum, size);

  EXPECT_EQ(ResizeCopy(image, copy, minimum - 1), static_cast<int>(resizer::kResizeImpossibleCode));
  EXPECT_EQ(orvik_test::Md5OfFile(copy), md5) << "a refused resize writes nothing";
  // The least accepted size: accepted at `high`, refused at `low`.
  uint64_t low = 0, high = size;
  while (high - low > 1) {
    const uint64_t middle = low + (high - low) / 2;
    (ResizeCopy(image, copy, middle) == 0 ? high : low) = middle;
  }
  EXPECT_EQ(high, minimum);

  ASSERT_EQ(ResizeCopy(image, copy, minimum), 0);
  EXPECT_LE(VolumeSectors(copy), minimum);
  fat_test::Fsck(copy);
  // NOTE: mtools' own FAT check calls a chain that reaches the last cluster
  // from any cluster but the one before it "too big" (fsck.fat accepts it,
  // and every file reads back equal with the check off); a volume filled to
  // its last cluster meets that, so the files are read without it.
  setenv("MTOOLS_SKIP_CHECK", "1", 1);
  const auto after = fat_test::VolumeManifest(copy, dir.Join("after"));
  unsetenv("MTOOLS_SKIP_CHECK");
  EXPECT_EQ(after, before);
  const uint64_t peer = PeerMinimum(image, dir.Join("disk.img"));
  std::printf("%s: %llu sectors of %u bytes, reported minimum %llu, fatresize's %llu bytes\n", row.name,
              static_cast<unsigned long long>(size), SectorSize(image), static_cast<unsigned long long>(minimum),
              static_cast<unsigned long long>(peer));
}

// The minimum is set by the files, by the variant's least cluster count
// (FAT32: 65,536 clusters), by another cluster size that needs fewer sectors,
// by the fixed root, the reserved sectors and the FAT count.
INSTANTIATE_TEST_SUITE_P(
    Volumes, FatMinimalSize,
    ::testing::Values(MinimumRow{"Fat12Floppy", {"-F", "12"}, 1440, 5, 3000},
                      MinimumRow{"Fat12FloppyNearlyFull", {"-F", "12"}, 1440, 10, 120000},
                      MinimumRow{"Fat16Empty", {"-F", "16", "-s", "4"}, 32768, 0, 0},
                      MinimumRow{"Fat16FourSectorClusters", {"-F", "16", "-s", "4"}, 32768, 100, 5000},
                      MinimumRow{"Fat16LargeClusters", {"-F", "16", "-s", "64"}, 131072, 40, 40000},
                      MinimumRow{"Fat16OneFatEightReserved", {"-F", "16", "-R", "8", "-f", "1", "-s", "2"}, 32768, 300, 700},
                      MinimumRow{"Fat16ByTheTwelveSixteenBoundary", {"-F", "16", "-s", "1"}, 16384, 100, 20400},
                      MinimumRow{"Fat16LargeRoot", {"-F", "16", "-r", "1024"}, 32768, 20, 100, 700},
                      MinimumRow{"Fat16FourKiBSectors", {"-F", "16", "-S", "4096"}, 65536, 30, 9000},
                      MinimumRow{"Fat32OneSectorClusters", {"-F", "32", "-s", "1"}, 65536, 100, 5000},
                      MinimumRow{"Fat32EightSectorClusters", {"-F", "32", "-s", "8"}, 300000, 50, 20000}),
    [](const ::testing::TestParamInfo<MinimumRow>& info) { return std::string(info.param.name); });

}  // namespace
