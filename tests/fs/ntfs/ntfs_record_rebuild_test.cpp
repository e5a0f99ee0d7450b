// NTFS resizes whose rewritten runlists overflow their FILE records: files rebuilt into extension records under a new attribute list, checked by ntfsfix, ntfsresize and a manifest of every file and named stream.
#include "fs/ntfs/ntfs_processor.h"
#include "ntfs_test_support.h"
#include "support/tree_manifest.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace {

using namespace resizer;
using ntfs_test::CodeOf;

using Manifest = std::map<std::string, std::string>;

constexpr int kFragmented = 17;  // files appended in turn: runs 17 clusters apart
constexpr int kLinks = 150;      // hard links of frag0: a non-resident list of more than 4 KiB
constexpr int kStreams = 30;     // named streams of frag1

// Every regular file's md5 and every named stream's bytes below a mounted root
// (ntfs-3g shows named streams as user.* extended attributes).
Manifest TakeManifest(const std::string& root) {
  return orvik_test::TreeLines(root, orvik_test::kManifestContents | orvik_test::kManifestXattrs, "f");
}

// A 4 KiB-cluster volume whose fragmented files need attribute lists: 17
// files appended in turn in 4 KiB pieces with sparse holes, one of them with
// 150 hard links (a non-resident list), another with 30 named streams, and
// nine with 16 to 24 hard links (resident lists near the record's room).
// Shrinking the cluster to 512 bytes lengthens every run's LCN delta by a
// byte, so that their extents no longer fit their records.
struct Fixture {
  orvik_test::ScratchDir dir;
  std::string image = dir.Join("source.img");
  Manifest manifest;
  bool ok = false;

  Fixture() {
    ntfs_test::MakeNtfs(image, 128 << 20, 512, 4096);
    const std::string mnt = dir.Join("mnt");
    std::filesystem::create_directories(mnt);
    orvik_test::Mount m(image, mnt, "ntfs-3g", "");
    if (!m.ok()) return;
    ntfs_test::Populate(mnt, 40, 4096, false);
    {
      std::vector<std::unique_ptr<std::ofstream>> out;
      for (int k = 0; k < kFragmented; ++k)
        out.emplace_back(new std::ofstream(mnt + "/frag" + std::to_string(k), std::ios::binary));
      for (int round = 0; round < 500; ++round)
        for (int k = 0; k < kFragmented; ++k) {
          if (round % 10 == 9 && k % 2 == 0) out[k]->seekp(65536, std::ios::cur);
          const std::string piece(4096, static_cast<char>('a' + (round * 7 + k) % 26));
          out[k]->write(piece.data(), piece.size());
          out[k]->flush();
        }
    }
    for (int i = 0; i < kLinks; ++i)
      std::filesystem::create_hard_link(mnt + "/frag0", mnt + "/d1/frag0-link-" + std::to_string(i));
    // Lists that stay resident in the source but not after the rebuild.
    for (int k = 2; k <= 10; ++k)
      for (int i = 0; i < 14 + k; ++i)
        std::filesystem::create_hard_link(mnt + "/frag" + std::to_string(k),
                                          mnt + "/d1/d2/frag" + std::to_string(k) + "-" + std::to_string(i));
    // Non-resident lists just under one cluster, which the rebuild's extra
    // extent entries push over it: the new list needs a spare cluster.
    for (int k = 11; k <= 16; ++k)
      for (int i = 0; i < 110 + k; ++i)
        std::filesystem::create_hard_link(mnt + "/frag" + std::to_string(k),
                                          mnt + "/d1/frag" + std::to_string(k) + "-" + std::to_string(i));
    for (int i = 0; i < kStreams; ++i) {
      const std::string name = "user.s" + std::to_string(i), value = "stream " + std::to_string(i * i);
      if (setxattr((mnt + "/frag1").c_str(), name.c_str(), value.data(), value.size(), 0) != 0) return;
    }
    manifest = TakeManifest(mnt);
    ok = manifest.size() > kLinks + kStreams;
  }
};

// ntfsfix finds nothing to fix, ntfsresize accepts the volume and its cluster
// accounting, and the mount shows every file and stream unchanged.
void CheckVolume(const Fixture& fx, const std::string& image) {
  const orvik_test::ToolResult fix = orvik_test::RunTool({"ntfsfix", "-n", image});
  EXPECT_EQ(fix.status, 0) << fix.out << fix.err;
  const orvik_test::ToolResult info = orvik_test::RunTool({"ntfsresize", "-i", "-f", "-P", image});
  EXPECT_EQ(info.status, 0) << info.out << info.err;
  const std::string mnt = fx.dir.Join("check");
  std::filesystem::create_directories(mnt);
  orvik_test::Mount m(image, mnt, "ntfs-3g", "ro");
  ASSERT_TRUE(m.ok());
  const Manifest now = TakeManifest(mnt);
  EXPECT_EQ(now.size(), fx.manifest.size());
  for (const auto& [path, digest] : fx.manifest) {
    const auto it = now.find(path);
    if (it == now.end() || it->second != digest) ADD_FAILURE() << "differs: " << path;
  }
}

class NtfsRecordRebuild : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (orvik_test::HaveTool("mkntfs") && ntfs_test::HaveFuse()) fixture_ = new Fixture();
  }
  static void TearDownTestSuite() {
    delete fixture_;
    fixture_ = nullptr;
  }
  void SetUp() override {
    if (!orvik_test::HaveTool("mkntfs")) GTEST_SKIP() << "mkntfs (ntfs-3g) is not installed";
    if (!ntfs_test::HaveFuse()) GTEST_SKIP() << "/dev/fuse or ntfs-3g is absent: no FUSE mount";
    ASSERT_TRUE(fixture_ != nullptr && fixture_->ok);
  }
  static Fixture* fixture_;
};
Fixture* NtfsRecordRebuild::fixture_ = nullptr;

// The in-use records of a volume after its full check.
uint32_t RecordsInUse(const std::string& image) {
  ntfs_test::Opened o = ntfs_test::Place(image);
  EXPECT_EQ(CodeOf([&] { o.processor->ReadSuperblock(); }), 0);
  EXPECT_EQ(CodeOf([&] { o.processor->ReadControlStructures(0, nullptr); }), 0);
  return o.processor->records().record_count() - o.processor->tally().free_records;
}

// Runs one resize of `source` (the image itself when `in_place`) into
// `target` of `sectors` at 512-byte clusters; the code it raised. The size
// the destination took (the minimal size when `smallest`) lands in `sectors`.
int ResizeToSmallClusters(const std::string& source, const std::string& target, bool in_place, bool smallest,
                          uint64_t& sectors) {
  Common::Error error;
  std::unique_ptr<FileDisk> source_disk(FileDisk::Open(source, in_place, 512, error));
  std::unique_ptr<FileDisk> other_disk;
  if (!in_place) other_disk.reset(FileDisk::Open(target, true, 512, error));
  FileDisk* target_disk = in_place ? source_disk.get() : other_disk.get();
  if (source_disk == nullptr || target_disk == nullptr) return -1;
  NTFSProcessor src, dst;
  src.SetPlacement(source_disk.get(), 0, 0, source_disk->GetSectorCount(), nullptr, nullptr, nullptr, nullptr);
  dst.SetPlacement(target_disk, 0, 0, sectors, nullptr, nullptr, nullptr, nullptr);
  if (const int code = CodeOf([&] { src.ReadSuperblock(); }); code != 0) return code;
  VolumeParameters p;
  p.sectors_per_block = 1;
  p.smallest = smallest;
  if (const int code = CodeOf([&] { dst.CalculateParameters(&p, &src); }); code != 0) return code;
  const int code = CodeOf([&] { dst.Resize(src); });
  sectors = dst.partition_size();
  // The old lists' clusters the rebuilt lists did not reuse are free.
  if (code == 0 && smallest) {
    EXPECT_GT(dst.free_clusters(), 0u);
  }
  return code;
}

// Copies and in-place shrinks to 512-byte clusters: the overflowing files are
// rebuilt (they take new extension records), every other record is updated,
// and the volume reads back unchanged.
TEST_F(NtfsRecordRebuild, SmallerClustersRebuildOverflowingFiles) {
  const Fixture& fx = *fixture_;
  const uint32_t records_before = RecordsInUse(fx.image);
  struct Case {
    const char* what;
    bool in_place;
    bool smallest;
    uint64_t sectors;  // destination size
  };
  const uint64_t whole = (128u << 20) / 512;
  const Case cases[] = {{"copy to another image", false, false, whole},
                        {"shrink in place to 80 %", true, false, whole * 8 / 10},
                        {"copy to the smallest volume", false, true, whole}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = fx.dir.Join("rebuilt.img");
    std::filesystem::remove(out);
    if (c.in_place)
      std::filesystem::copy_file(fx.image, out);
    else
      orvik_test::MakeImage(out, c.sectors * 512);
    uint64_t sectors = c.sectors;
    ASSERT_EQ(ResizeToSmallClusters(c.in_place ? out : fx.image, out, c.in_place, c.smallest, sectors), 0);
    std::filesystem::resize_file(out, sectors * 512);
    CheckVolume(fx, out);
    EXPECT_GT(RecordsInUse(out), records_before);
  }
}

}  // namespace
