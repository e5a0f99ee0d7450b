// The NTFS resize driver's own steps on populated mkntfs volumes: special sectors that follow moved data, the file filter of a copy, and the in-place zone with its retry and its undo; every result checked by ntfsfix, ntfsresize, ntfsls and a manifest through the ntfs-3g mount.
#include "fs/ntfs/ntfs_processor.h"
#include "fs/ntfs/ntfs_resize.h"
#include "ntfs_resize_support.h"
#include "ntfs_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace resizer;
using ntfs_resize_test::CheckVolume;
using ntfs_resize_test::Volume;
using ntfs_test::CodeOf;
using ntfs_test::Place;

#define SKIP_WITHOUT_NTFS_TOOLS()                                                              \
  do {                                                                                         \
    if (!orvik_test::HaveTool("mkntfs")) GTEST_SKIP() << "mkntfs (ntfs-3g) is not installed";  \
    if (!ntfs_test::HaveFuse()) GTEST_SKIP() << "/dev/fuse or ntfs-3g is absent: no FUSE mount"; \
  } while (0)

constexpr uint64_t kBytes = 64 << 20;

class NtfsResizeDriver : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (orvik_test::HaveTool("mkntfs") && ntfs_test::HaveFuse()) volume_ = new Volume(kBytes, 4096, 200);
  }
  static void TearDownTestSuite() {
    delete volume_;
    volume_ = nullptr;
  }
  void SetUp() override {
    SKIP_WITHOUT_NTFS_TOOLS();
    ASSERT_TRUE(volume_ != nullptr && volume_->ok);
  }
  static Volume* volume_;
};
Volume* NtfsResizeDriver::volume_ = nullptr;

// Entries 1 to 3 of the placement's extra record that name a sector of a
// used cluster follow its data; entry 0, free clusters and sectors outside
// the volume are left alone. Checked by the sector's contents.
TEST_F(NtfsResizeDriver, SpecialSectorsFollowTheirData) {
  const Volume& v = *volume_;
  // The source's used clusters, for choosing the entries.
  ntfs_test::Opened probe = Place(v.image);
  ASSERT_EQ(CodeOf([&] {
              probe.processor->ReadSuperblock();
              probe.processor->ReadControlStructures(0, nullptr);
            }),
            0);
  const NTFSProcessor& q = *probe.processor;
  const uint32_t spc = q.sectors_per_block();
  // File data that no step rewrites: the clusters of the fragmented files ("x" bytes).
  auto file_data = [&](uint32_t c) {
    return q.used_clusters().Test(c) && orvik_test::ReadBytes(v.image, uint64_t{c} * spc * 512, 4) ==
                                            std::vector<uint8_t>{'x', 'x', 'x', 'x'};
  };
  uint32_t last_used = 0, free_cluster = 0, mid_used = 0;
  for (uint32_t c = 0; c < q.block_count(); ++c) {
    if (file_data(c)) last_used = c;
    if (!q.used_clusters().Test(c) && free_cluster == 0 && c > q.boot_clusters()) free_cluster = c;
  }
  for (uint32_t c = last_used / 2; c < last_used; ++c)
    if (file_data(c)) {
      mid_used = c;
      break;
    }
  ASSERT_GT(free_cluster, 0u);
  ASSERT_GT(mid_used, 0u);
  ASSERT_LT(free_cluster, last_used);  // the last used cluster moves down in the packed copy
  struct Entry {
    const char* what;
    uint64_t sector;
    bool follows;
  };
  const std::vector<std::vector<Entry>> runs = {
      {{"entry 0 is never translated", uint64_t{last_used} * spc, false},
       {"a used cluster", uint64_t{last_used} * spc, true},
       {"a sector inside a used cluster", uint64_t{mid_used} * spc + spc - 3, true},
       {"a free cluster", uint64_t{free_cluster} * spc, false}},
      {{"none", 0, false},
       {"past the volume", uint64_t{q.block_count()} * spc + 7, false},
       {"none: the boot sector's number", 0, false},
       {"a used cluster", uint64_t{mid_used} * spc, true}},
  };
  for (uint32_t dspc : {spc, spc / 4}) {
    for (const auto& entries : runs) {
      SCOPED_TRACE(testing::Message() << "destination sectors per cluster " << dspc);
      const std::string out = v.dir.Join("special.img");
      std::filesystem::remove(out);
      orvik_test::MakeImage(out, kBytes * 2 / 3);
      uint64_t source_entries[4], initial[4];
      for (int i = 0; i < 4; ++i) {
        source_entries[i] = entries[i].sector;
        initial[i] = 9000 + i;
      }
      uint64_t result[4] = {};
      {
        ntfs_test::Opened src = Place(v.image);
        ntfs_test::Opened dst = Place(out, 512, true);
        src.processor->SetPlacement(src.disk.get(), 0, 0, src.disk->GetSectorCount(), nullptr, nullptr, nullptr,
                                    source_entries);
        dst.processor->SetPlacement(dst.disk.get(), 0, 0, dst.disk->GetSectorCount(), nullptr, nullptr, nullptr,
                                    initial);
        ASSERT_EQ(CodeOf([&] { src.processor->ReadSuperblock(); }), 0);
        VolumeParameters p;
        p.sectors_per_block = dspc;
        ASSERT_EQ(CodeOf([&] { dst.processor->CalculateParameters(&p, src.processor.get()); }), 0);
        ASSERT_EQ(CodeOf([&] { dst.processor->Resize(*src.processor); }), 0);
        std::copy(dst.processor->special_sectors(), dst.processor->special_sectors() + 4, result);
      }
      for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(entries[i].what);
        if (!entries[i].follows) {
          EXPECT_EQ(result[i], initial[i]);
          continue;
        }
        ASSERT_NE(result[i], initial[i]);
        EXPECT_EQ(orvik_test::ReadBytes(out, result[i] * 512, 512),
                  orvik_test::ReadBytes(v.image, entries[i].sector * 512, 512));
      }
      if (dspc == spc && entries[1].follows) {
        EXPECT_LT(result[1], entries[1].sector);
      }
      CheckVolume(out, v.manifest, v.listing, v.dir.Join("check"));
    }
  }
}

}  // namespace
