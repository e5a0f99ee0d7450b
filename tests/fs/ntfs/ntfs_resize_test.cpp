// NTFS copy and resize on volumes made by mkntfs and filled through ntfs-3g: the destination plan, copies, shrinks, grows and moves checked by ntfsfix, ntfsresize, ntfsls and a manifest of every file.
#include "fs/ntfs/ntfs_processor.h"
#include "fs/ntfs/ntfs_resize.h"
#include "ntfs_resize_support.h"
#include "ntfs_test_support.h"
#include "tests/support/cancel_sink.h"

#include <orvik/engine.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>

namespace {

using namespace resizer;
using ntfs_test::CodeOf;
using ntfs_test::Place;

using ntfs_resize_test::Manifest;
using ntfs_resize_test::TakeManifest;

// The fixture: small resident files, a directory with an index allocation,
// fragmented files, a sparse file, a compressed file and a file with 300
// hard links (its names need an attribute list).
struct Fixture {
  orvik_test::ScratchDir dir;
  std::string image = dir.Join("source.img");
  std::string mnt = dir.Join("mnt");
  Manifest manifest;
  ntfs_test::Listing listing;
  bool ok = false;

  explicit Fixture(uint32_t cluster, bool compressed = true) {
    ntfs_test::MakeNtfs(image, 96 << 20, 512, cluster);
    std::filesystem::create_directories(mnt);
    {
      orvik_test::Mount m(image, mnt, "ntfs-3g", "compression");
      if (!m.ok()) return;
      ntfs_test::Populate(mnt, 300, cluster, true);
      mkdir((mnt + "/z").c_str(), 0755);
      if (compressed)
        orvik_test::RunToolOk({"setfattr", "-h", "-v", "0x00000800", "-n", "system.ntfs_attrib_be", mnt + "/z"});
      {
        std::ofstream c(mnt + "/z/compressed", std::ios::binary);
        for (int i = 0; i < 200000; ++i) c << "line " << i % 97 << "\n";
      }
      orvik_test::WriteSeededFile(mnt + "/linked", 50000, 99);
      for (int i = 0; i < 300; ++i)
        std::filesystem::create_hard_link(mnt + "/linked", mnt + "/d1/a-rather-long-link-name-" + std::to_string(i));
      manifest = TakeManifest(mnt);
    }
    listing = ntfs_test::CountListing(image);
    ok = manifest.size() > 300;
  }
};

// The checks after every write: ntfsfix finds nothing to fix, ntfsresize
// accepts the volume, the mount shows every file unchanged, ntfsls lists the
// same entries, and the partition's last sector holds the boot sector.
// (ntfsresize refuses a volume without free clusters: `full` skips it.)
void CheckVolume(const Fixture& fx, const std::string& image, const std::string& what, bool full = false) {
  SCOPED_TRACE(what);
  ntfs_resize_test::CheckVolume(image, fx.manifest, fx.listing, fx.dir.Join("check"), full);
}

std::string Copy(const Fixture& fx, const std::string& name, uint64_t bytes) {
  const std::string out = fx.dir.Join(name);
  std::filesystem::copy_file(fx.image, out, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::resize_file(out, bytes);
  return out;
}

class NtfsResize : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (orvik_test::HaveTool("mkntfs") && ntfs_test::HaveFuse()) fixture_ = new Fixture(4096);
  }
  static void TearDownTestSuite() {
    delete fixture_;
    fixture_ = nullptr;
  }
  void SetUp() override {
    SKIP_WITHOUT_NTFS_TOOLS();
    ASSERT_TRUE(fixture_ != nullptr && fixture_->ok);
  }
  static Fixture* fixture_;
};
Fixture* NtfsResize::fixture_ = nullptr;

constexpr uint64_t kSource = 96 << 20;

TEST_F(NtfsResize, ShrinkAndGrowInPlace) {
  const Fixture& fx = *fixture_;
  struct Case {
    const char* what;
    uint64_t sectors;  // new size
  };
  const Case cases[] = {{"shrink to 60 %", kSource / 512 * 6 / 10},
                        {"shrink to 90 %: the zone's holes take what moves", kSource / 512 * 9 / 10},
                        {"same size: nothing moves", kSource / 512},
                        {"shrink by a part of a cluster", kSource / 512 - 5},
                        {"grow x2", kSource / 512 * 2}};
  for (const Case& c : cases) {
    const std::string image = Copy(fx, "inplace.img", std::max<uint64_t>(kSource, c.sectors * 512));
    ASSERT_EQ(orvik::ResizeVolume({image, 0, 0, 0}, c.sectors, {}).GetCode(), 0) << c.what;
    std::filesystem::resize_file(image, c.sectors * 512);
    CheckVolume(fx, image, c.what);
  }
}

TEST_F(NtfsResize, ShrinkBelowTheDataIsRefusedBeforeAnyWrite) {
  const Fixture& fx = *fixture_;
  const std::string image = Copy(fx, "small.img", kSource);
  const std::string before = orvik_test::Md5OfFile(image);
  const Common::Error e = orvik::ResizeVolume({image, 0, 0, 0}, 8 << 11, {});
  EXPECT_EQ(e.GetCode(), static_cast<int>(kResizeImpossibleCode));
  EXPECT_EQ(orvik_test::Md5OfFile(image), before);
}

TEST_F(NtfsResize, ThreadedCopyToAnotherImage) {
  const Fixture& fx = *fixture_;
  struct Case {
    const char* what;
    uint64_t bytes;
  };
  const Case cases[] = {{"same size", kSource}, {"larger", kSource * 3 / 2}, {"smaller", kSource * 2 / 3}};
  for (const Case& c : cases) {
    const std::string out = fx.dir.Join("copy.img");
    std::filesystem::remove(out);
    orvik_test::MakeImage(out, c.bytes);
    ASSERT_EQ(orvik::CopyVolume({fx.image, 0, 0, 0}, {out, 0, 0, 0}, {}).GetCode(), 0) << c.what;
    CheckVolume(fx, out, c.what);
  }
}

// A copy to the smallest volume, with a new label and the dirty flag, through the processors.
TEST_F(NtfsResize, ThreadedCopyToTheMinimalSizeWithLabel) {
  const Fixture& fx = *fixture_;
  const std::string out = fx.dir.Join("minimal.img");
  orvik_test::MakeImage(out, kSource);
  ntfs_test::Opened src = Place(fx.image);
  ntfs_test::Opened dst = Place(out, 512, true);
  ASSERT_EQ(CodeOf([&] { src.processor->ReadSuperblock(); }), 0);
  VolumeParameters p;
  p.smallest = true;
  p.label_present = true;
  const char16_t label[] = u"Moved";
  for (size_t i = 0; label[i] != 0; ++i) p.label[i] = label[i];
  ASSERT_EQ(CodeOf([&] { dst.processor->CalculateParameters(&p, src.processor.get()); }), 0);
  NTFSProcessor& d = *dst.processor;
  EXPECT_EQ(d.free_clusters(), 0u);
  EXPECT_EQ(d.geometry().logfile_clusters, 0x1FFFFFu / 4096 + 1);
  EXPECT_EQ(d.partition_size(), uint64_t{d.block_count()} * 8 + 1);
  ASSERT_EQ(CodeOf([&] { d.Resize(*src.processor); }), 0);
  const uint64_t sectors = d.partition_size();
  dst = ntfs_test::Opened();
  std::filesystem::resize_file(out, sectors * 512);
  CheckVolume(fx, out, "minimal", true);
  EXPECT_NE(orvik_test::RunTool({"ntfslabel", "-f", out}).out.find("Moved"), std::string::npos);
}

// Copies to smaller clusters through the processors: every runlist, attribute
// list and INDX block is rewritten at the new cluster size. A compressed file
// refuses the smaller cluster before anything is written.
TEST_F(NtfsResize, ThreadedCopyToSmallerClusters) {
  const Fixture plain(4096, false);
  ASSERT_TRUE(plain.ok);
  struct Case {
    const Fixture* fx;
    uint32_t spc;
    int code;
  };
  const Case cases[] = {{&plain, 2, 0}, {&plain, 1, 0}, {fixture_, 2, static_cast<int>(kResizeImpossibleCode)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spc);
    const std::string out = c.fx->dir.Join("small-clusters.img");
    std::filesystem::remove(out);
    orvik_test::MakeImage(out, kSource);
    const std::string before = orvik_test::Md5OfFile(out);
    {
      ntfs_test::Opened src = Place(c.fx->image);
      ntfs_test::Opened dst = Place(out, 512, true);
      ASSERT_EQ(CodeOf([&] { src.processor->ReadSuperblock(); }), 0);
      VolumeParameters p;
      p.sectors_per_block = c.spc;
      ASSERT_EQ(CodeOf([&] { dst.processor->CalculateParameters(&p, src.processor.get()); }), 0);
      ASSERT_EQ(CodeOf([&] { dst.processor->Resize(*src.processor); }), c.code);
    }
    if (c.code != 0) {
      EXPECT_EQ(orvik_test::Md5OfFile(out), before);
      continue;
    }
    CheckVolume(*c.fx, out, "smaller clusters");
    ntfs_test::Opened again = Place(out);
    ASSERT_EQ(CodeOf([&] { again.processor->ReadSuperblock(); }), 0);
    EXPECT_EQ(again.processor->sectors_per_block(), c.spc);
    EXPECT_EQ(CodeOf([&] { again.processor->ReadControlStructures(0, nullptr); }), 0);
  }
}

TEST_F(NtfsResize, MoveInsideOneImage) {
  const Fixture& fx = *fixture_;
  const uint64_t n = kSource / 512;
  struct Case {
    const char* what;
    uint64_t to;     // destination start; the source starts at 0
    uint64_t start;  // where the moved volume begins (its clusters on the source's grid)
  };
  const Case cases[] = {{"up by whole clusters", 4096, 4096}, {"up by part of a cluster", 3, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string disk = Copy(fx, "disk.img", kSource + (8 << 20));
    uint64_t start = 0;
    orvik::OperationControl control;
    control.volume_start = &start;
    ASSERT_EQ(orvik::CopyVolume({disk, 0, n, 0}, {disk, c.to, n - 100, 0}, {}, control).GetCode(), 0);
    EXPECT_EQ(start, c.start);
    // And back down to the start, a little smaller again; the partition kept its end.
    ASSERT_EQ(orvik::CopyVolume({disk, start, n - 100 - (start - c.to), 0}, {disk, 0, n - 200, 0}, {}, control)
                  .GetCode(),
              0);
    EXPECT_EQ(start, 0u);
    const std::string out = fx.dir.Join("moved.img");
    std::filesystem::copy_file(disk, out, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::resize_file(out, (n - 200) * 512);
    CheckVolume(fx, out, c.what);
  }
}

// orvik image: a sparse file that is itself the volume.
TEST_F(NtfsResize, ThreadedImageIsASparseVolume) {
  const Fixture& fx = *fixture_;
  const std::string out = fx.dir.Join("image.img");
  ASSERT_EQ(orvik::ImageVolume({fx.image, 0, 0, 0}, out, {}).GetCode(), 0);
  struct stat st {};
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), kSource);
  EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, kSource / 2);
  CheckVolume(fx, out, "image");
}

// Cancelled once the writes have begun: an overlapping resize runs to its
// end (with every announced sector written), a copy elsewhere stops.
TEST_F(NtfsResize, ProgressAndCancelOnlyWithoutOverlap) {
  const Fixture& fx = *fixture_;
  std::atomic<bool> cancel{false};
  orvik_test::CancelAfterFirstWrite sink(cancel);
  orvik::OperationControl control;
  control.cancel = &cancel;
  control.progress = &sink;
  const std::string image = Copy(fx, "cancel.img", kSource);
  ASSERT_EQ(orvik::ResizeVolume({image, 0, 0, 0}, kSource / 512 * 7 / 10, control).GetCode(), 0);
  EXPECT_TRUE(cancel.load());
  EXPECT_EQ(sink.last(), 1000u);
  std::filesystem::resize_file(image, kSource / 512 * 7 / 10 * 512);
  CheckVolume(fx, image, "not cancelled");
  cancel = false;
  const std::string out = fx.dir.Join("cancelled.img");
  orvik_test::MakeImage(out, kSource);
  EXPECT_EQ(orvik::CopyVolume({fx.image, 0, 0, 0}, {out, 0, 0, 0}, control).GetCode(),
            static_cast<int>(kCanceledCode));
}

// ---- the destination plan ----

TEST(NtfsResizeParameters, PlanFollowsTheLayoutRules) {
  SKIP_WITHOUT_NTFS_TOOLS();
  struct Case {
    uint32_t cluster;     // source cluster bytes
    uint64_t bytes;       // source size
    uint32_t requested;   // sectors per cluster asked for (0: keep)
    uint64_t sectors;     // destination size
  };
  const Case cases[] = {
      {512, 64 << 20, 0, 64 << 11},   {4096, 64 << 20, 0, 200 << 11}, {4096, 256 << 20, 2, 256 << 11},
      {4096, 64 << 20, 1, 64 << 11},  {65536, 256 << 20, 8, 300 << 11}, {65536, 256 << 20, 0, (4ull << 30) / 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cluster) + " " + std::to_string(c.bytes) + " " + std::to_string(c.requested));
    orvik_test::ScratchDir dir;
    const std::string image = dir.Join("p.img");
    ntfs_test::MakeNtfs(image, c.bytes, 512, c.cluster);
    ntfs_test::Opened src = Place(image);
    ASSERT_EQ(CodeOf([&] {
                src.processor->ReadSuperblock();
                src.processor->ReadControlStructures(0, nullptr);
              }),
              0);
    const NTFSProcessor& s = *src.processor;
    NTFSProcessor d;
    d.SetPlacement(nullptr, 512, 0, c.sectors, nullptr, nullptr, nullptr, nullptr);
    VolumeParameters p;
    p.sectors_per_block = c.requested;
    ASSERT_EQ(CodeOf([&] { d.CalculateParameters(&p, src.processor.get()); }), 0);
    const uint32_t spc = c.requested != 0 ? c.requested : s.sectors_per_block();
    EXPECT_EQ(d.sectors_per_block(), spc);
    EXPECT_EQ(d.block_count(), (c.sectors - 1) / spc);
    // ReqBlocks at the destination cluster: 2^shift destination clusters per source cluster.
    const uint32_t ratio = s.sectors_per_block() / spc;
    EXPECT_EQ(d.tally().req_blocks[0], s.tally().req_blocks[0] * ratio);
    if (ratio == 1) {
      for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(d.tally().req_blocks[i], s.tally().req_blocks[i]);
    }
    // The $LogFile: the 2 MiB floor plus whole 16 KiB granules, at most 1 % + a granule.
    const uint32_t cb = spc * 512;
    const uint32_t floor = 0x1FFFFF / cb + 1, granule = 0x3FFF / cb + 1;
    EXPECT_GE(d.geometry().logfile_clusters, floor);
    EXPECT_EQ((d.geometry().logfile_clusters - floor) % granule, 0u);
    EXPECT_LE(d.geometry().logfile_clusters, std::max(floor, (d.block_count() - 1) / 100 + 1 + granule));
    // Every cluster is data, a rebuilt stream or free.
    const uint32_t bitmap = ClustersForBitmap(d.block_count(), spc, 512);
    const uint32_t mft_bitmap = ClustersForBitmap(s.records().record_count(), spc, 512);
    EXPECT_EQ(uint64_t{d.free_clusters()} + d.tally().req_blocks[0] + d.geometry().logfile_clusters + bitmap + mft_bitmap,
              d.block_count());
  }
}

TEST(NtfsResizeParameters, RefusalsAndLimits) {
  SKIP_WITHOUT_NTFS_TOOLS();
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("p.img");
  ntfs_test::MakeNtfs(image, 64 << 20, 512, 512);
  ntfs_test::Opened src = Place(image);
  ASSERT_EQ(CodeOf([&] { src.processor->ReadSuperblock(); }), 0);
  struct Case {
    const char* what;
    uint32_t sector_size;
    uint64_t sectors;
    uint32_t requested;
    int code;
  };
  const Case cases[] = {
      {"cluster size 3", 512, 64 << 11, 3, static_cast<int>(kResizeImpossibleCode)},
      {"cluster size 256", 512, 64 << 11, 256, static_cast<int>(kResizeImpossibleCode)},
      {"other sector size", 4096, 64 << 8, 0, static_cast<int>(kResizeImpossibleCode)},
      {"one cluster", 512, 1, 0, static_cast<int>(kFormatImpossibleCode)},
      {"one cluster and a sector", 512, 9, 8, static_cast<int>(kResizeImpossibleCode)},
      {"too small for the data", 512, 2 << 11, 0, static_cast<int>(kResizeImpossibleCode)},
      {"2 TiB at one sector per cluster", 512, 1ull << 32, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NTFSProcessor d;
    d.SetPlacement(nullptr, c.sector_size, 0, c.sectors, nullptr, nullptr, nullptr, nullptr);
    VolumeParameters p;
    p.sectors_per_block = c.requested;
    EXPECT_EQ(CodeOf([&] { d.CalculateParameters(&p, src.processor.get()); }), c.code);
    if (c.code == 0) {
      EXPECT_EQ(d.block_count(), 0xFFFFFF00u);
      EXPECT_EQ(d.partition_size(), 0xFFFFFF00ull + 1);
    }
  }
  // Without a source the plan is the format's.
  NTFSProcessor d;
  d.SetPlacement(nullptr, 512, 0, 64 << 11, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(CodeOf([&] { d.CalculateParameters(nullptr, nullptr); }), 0);
  EXPECT_GT(d.block_count(), 0u);
}

// Larger destination clusters: a copy of a fresh volume into 4 KiB clusters.
TEST(NtfsResizeParameters, LargerClustersCopyAFreshVolume) {
  SKIP_WITHOUT_NTFS_TOOLS();
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("p.img"), out = dir.Join("o.img");
  ntfs_test::MakeNtfs(image, 64 << 20, 512, 1024);
  orvik_test::MakeImage(out, 64 << 20);
  const std::string before = orvik_test::Md5OfFile(out);
  ntfs_test::Opened src = Place(image);
  ntfs_test::Opened dst = Place(out, 512, true);
  ASSERT_EQ(CodeOf([&] { src.processor->ReadSuperblock(); }), 0);
  VolumeParameters p;
  p.sectors_per_block = 8;
  ASSERT_EQ(CodeOf([&] { dst.processor->CalculateParameters(&p, src.processor.get()); }), 0);
  EXPECT_EQ(CodeOf([&] { dst.processor->Resize(*src.processor); }), 0);
  dst = ntfs_test::Opened();
  EXPECT_NE(orvik_test::Md5OfFile(out), before);
  const orvik_test::ToolResult fix = orvik_test::RunTool({"ntfsfix", "-n", out});
  EXPECT_EQ(fix.status, 0) << fix.out << fix.err;
  const orvik_test::ToolResult info = orvik_test::RunTool({"ntfsresize", "-i", "-f", "-P", out});
  EXPECT_EQ(ntfs_test::NumberAfter(info.out, "Cluster size"), 4096) << info.out;
}

}  // namespace
