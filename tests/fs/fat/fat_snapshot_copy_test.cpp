// The snapshot copy of a FAT volume opened by the engine: the volume's areas, then every file's clusters, read into the snapshot.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/operation.h"
#include "fat_test_support.h"
#include "foundation/common/byte_order.h"
#include "support/legacy_image_disk.h"
#include "support/memory_disk.h"

namespace {

using namespace resizer;
using orvik_test::RunToolOk;
using orvik_test::ScratchDir;

// A disk that notes the reads made without a buffer (the copies into the
// snapshot) and serves every other request from its bytes.
class SnapshotDisk final : public orvik_test::MemoryDisk {
 public:
  using MemoryDisk::MemoryDisk;
  Common::Error Op(Fdisk::DiskOp op, uint64_t sector, void* buffer, uint64_t count) override {
    if (buffer == nullptr && op == Fdisk::DiskOp::Read) {
      copied.emplace_back(sector, count);
      return Common::Error();
    }
    return MemoryDisk::Op(op, sector, buffer, count);
  }
  Common::Error PrepareSnapshot(uint32_t) override { return Common::Error(); }
  Common::Error DeclareSnapshotLayout(uint32_t, uint32_t, uint64_t, const uint8_t*) override {
    ++declared;
    return Common::Error();
  }
  std::vector<std::pair<uint64_t, uint64_t>> copied;
  int declared = 0;
};

// The cluster numbers (2 and up) of every file of the volume, as mshowfat
// gives their chains ("::/NAME <4-38><40>").
std::multiset<uint32_t> FileClusters(const std::string& image) {
  std::multiset<uint32_t> clusters;
  std::istringstream paths(RunToolOk({"mdir", "-/", "-b", "-i", image, "::/"}));
  for (std::string path; std::getline(paths, path);) {
    if (path.empty() || path.back() == '/') continue;
    const std::string shown = RunToolOk({"mshowfat", "-i", image, path});
    for (size_t at = shown.find('<', path.size()); at != std::string::npos; at = shown.find('<', at + 1)) {
      unsigned first = 0, last = 0;
      const int n = std::sscanf(shown.c_str() + at, "<%u-%u>", &first, &last);
      if (n < 1) continue;
      if (n == 1) last = first;
      for (uint32_t c = first; c <= last; ++c) clusters.insert(c);
    }
  }
  return clusters;
}

struct SnapshotCase {
  const char* name;
  bool fat32;
  std::vector<std::string> mkfs;
  uint64_t kib;
  uint32_t cluster_bytes;
};

class FatSnapshotCopy : public ::testing::TestWithParam<SnapshotCase> {};

// The engine's snapshot open (read the control structures through the
// snapshot copy) on an mtools-filled volume with a fragmented file: the data
// area, the reserved sectors and the FAT copies are read into the snapshot
// first; then the walk reads each file's clusters once: exactly the clusters
// mshowfat gives for the files, and fewer requests than clusters.
// Nothing is written, and the figures are those fsck.fat counts.
TEST_P(FatSnapshotCopy, ReadsTheVolumeThenEveryFileClusterOnce) {
  const SnapshotCase& c = GetParam();
  ScratchDir dir;
  const std::string tree = dir.Join("t"), image = dir.Join("v.img");
  fat_test::MakeTree(tree, c.cluster_bytes, 512);
  fat_test::MakeVolume(image, c.kib, c.mkfs, tree);
  RunToolOk({"mdel", "-i", image, "::/Docs/two.bin"});
  orvik_test::WriteSeededFile(tree + "/Docs/frag.bin", 200000, 77);
  RunToolOk({"mcopy", "-i", image, tree + "/Docs/frag.bin", "::/Docs/"});
  const fat_test::FsckFigures fsck = fat_test::Fsck(image);
  const std::multiset<uint32_t> files = FileClusters(image);
  ASSERT_FALSE(files.empty());

  const std::vector<uint8_t> bytes = orvik_test::ReadWholeFile(image);
  const uint8_t* b = bytes.data();
  const uint32_t spc = b[13];
  const uint32_t fat_sectors = Common::Le16(b + 22) != 0 ? Common::Le16(b + 22) : Common::Le32(b + 36);
  const uint64_t fats_end = Common::Le16(b + 14) + uint64_t{b[16]} * fat_sectors;
  const uint64_t data_start = fats_end + (uint64_t{Common::Le16(b + 17)} * 32 + 511) / 512;

  SnapshotDisk disk(512, bytes);
  PartitionInformation source;
  source.disk = &disk;
  source.sector_size = 512;
  source.partition_size = disk.GetSectorCount();
  source.fs_type = c.fat32 ? kFSFAT32 : kFSFAT16;
  PartitionInformation output;
  ASSERT_EQ(RunOperationGuarded(kOptOpenFromDisk | kOptReadControl | kOptSnapshot, nullptr, &source, nullptr,
                                &output, nullptr)
                .GetCode(),
            0);
  EXPECT_TRUE(output.valid);
  EXPECT_EQ(output.block_count, fsck.total);
  EXPECT_EQ(output.block_count - output.free_blocks, fsck.used);
  EXPECT_EQ(disk.declared, 1);
  EXPECT_EQ(disk.writes(), 0u);
  EXPECT_EQ(disk.bytes(), bytes);

  // The bulk copy: the data area in ascending runs, then the sectors before
  // the data area's FATs end. The file walk's reads follow the last of those.
  size_t walk = 0;
  for (size_t i = 0; i < disk.copied.size(); ++i)
    if (disk.copied[i].first < data_start) walk = i + 1;
  ASSERT_GT(walk, 0u);
  uint64_t next = data_start;
  size_t i = 0;
  for (; i < walk && disk.copied[i].first >= data_start; ++i) {
    EXPECT_EQ(disk.copied[i].first, next) << i;
    next += disk.copied[i].second;
  }
  EXPECT_EQ(next, data_start + uint64_t{output.block_count} * spc);
  for (; i < walk; ++i) EXPECT_LE(disk.copied[i].first + disk.copied[i].second, fats_end) << i;

  std::multiset<uint32_t> touched;
  for (size_t k = walk; k < disk.copied.size(); ++k) {
    const auto [sector, count] = disk.copied[k];
    ASSERT_EQ((sector - data_start) % spc, 0u) << k;
    ASSERT_EQ(count % spc, 0u) << k;
    const uint32_t first = static_cast<uint32_t>((sector - data_start) / spc) + 2;
    for (uint32_t n = 0; n < count / spc; ++n) touched.insert(first + n);
  }
  EXPECT_EQ(touched, files);
  EXPECT_LT(disk.copied.size() - walk, files.size()) << "consecutive clusters are one request";
}

INSTANTIATE_TEST_SUITE_P(Volumes, FatSnapshotCopy,
                         ::testing::Values(SnapshotCase{"fat12", false, {"-F", "12", "-s", "4"}, 8000, 2048},
                                           SnapshotCase{"fat16", false, {"-F", "16", "-s", "4"}, 20000, 2048},
                                           SnapshotCase{"fat32", true, {"-F", "32", "-s", "1"}, 70000, 512}),
                         [](const ::testing::TestParamInfo<SnapshotCase>& i) { return std::string(i.param.name); });

}  // namespace
