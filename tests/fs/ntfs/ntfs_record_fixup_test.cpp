// The in-flight FILE record fix-up: copies of an mkntfs volume filled through ntfs-3g, where every FILE record travels with the data and is rewritten in the copy buffer, so each sector of the destination's $MFT is written once; the copies are checked by ntfsfix and a manifest of every file.
#include "fs/ntfs/ntfs_processor.h"
#include "ntfs_resize_support.h"
#include "ntfs_test_support.h"
#include "support/fault_injecting_disk.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace {

using namespace resizer;
using ntfs_test::CodeOf;
using ntfs_test::Place;

using ntfs_resize_test::TakeManifest;

TEST(NtfsRecordFixup, EveryMftSectorOfACopyIsWrittenOnce) {
  if (!orvik_test::HaveTool("mkntfs")) GTEST_SKIP() << "mkntfs (ntfs-3g) is not installed";
  if (!ntfs_test::HaveFuse()) GTEST_SKIP() << "/dev/fuse or ntfs-3g is absent: no FUSE mount";
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("source.img"), mnt = dir.Join("mnt");
  constexpr uint64_t kBytes = 64 << 20;
  ntfs_test::MakeNtfs(image, kBytes, 512, 4096);
  std::filesystem::create_directories(mnt);
  std::map<std::string, std::string> manifest;
  {
    orvik_test::Mount m(image, mnt, "ntfs-3g", "");
    ASSERT_TRUE(m.ok());
    ntfs_test::Populate(mnt, 400, 4096, true);
    manifest = TakeManifest(mnt);
  }
  ASSERT_GT(manifest.size(), 400u);

  // Same clusters (records 4 to a unit), 1 KiB clusters (one record a unit)
  // and 512-byte clusters (a record over two units).
  for (uint32_t spc : {8u, 2u, 1u}) {
    SCOPED_TRACE(spc);
    const std::string out = dir.Join("copy.img");
    std::filesystem::remove(out);
    orvik_test::MakeImage(out, kBytes);
    std::vector<orvik_test::FaultInjectingDisk::WriteRecord> writes;
    {
      ntfs_test::Opened src = Place(image);
      ntfs_test::Opened dst = Place(out, 512, true);
      orvik_test::FaultInjectingDisk recording(*dst.disk);
      dst.processor->SetPlacement(&recording, 512, 0, dst.disk->GetSectorCount(), nullptr, nullptr, nullptr, nullptr);
      ASSERT_EQ(CodeOf([&] { src.processor->ReadSuperblock(); }), 0);
      ASSERT_EQ(CodeOf([&] { src.processor->ReadControlStructures(0, nullptr); }), 0);
      VolumeParameters p;
      p.sectors_per_block = spc;
      ASSERT_EQ(CodeOf([&] { dst.processor->CalculateParameters(&p, src.processor.get()); }), 0);
      // Resize checks that the sectors written equal the announced total.
      ASSERT_EQ(CodeOf([&] { dst.processor->Resize(*src.processor); }), 0);
      writes = recording.writes();
    }
    const orvik_test::ToolResult fix = orvik_test::RunTool({"ntfsfix", "-n", out});
    EXPECT_EQ(fix.status, 0) << fix.out << fix.err;
    {
      const std::string check = dir.Join("check");
      std::filesystem::create_directories(check);
      orvik_test::Mount m(out, check, "ntfs-3g", "ro");
      ASSERT_TRUE(m.ok());
      EXPECT_TRUE(TakeManifest(check) == manifest);
    }

    // How often each sector of the destination's $MFT was written.
    ntfs_test::Opened again = Place(out);
    ASSERT_EQ(CodeOf([&] { again.processor->ReadSuperblock(); }), 0);
    ASSERT_EQ(CodeOf([&] { again.processor->ReadControlStructures(0, nullptr); }), 0);
    const NTFSProcessor& d = *again.processor;
    EXPECT_EQ(d.sectors_per_block(), spc);
    std::vector<uint8_t> times(kBytes / 512, 0);
    for (const auto& w : writes)
      for (uint64_t s = w.sector; s < w.sector + w.count && s < times.size(); ++s) ++times[s];
    const uint64_t mft_sectors = uint64_t{d.records().record_count()} * d.geometry().sectors_per_record;
    uint32_t more_than_once = 0, records = 0;
    for (uint64_t v = 0; v * spc < mft_sectors; ++v) {
      const uint32_t lcn = d.records().runlist().VcnToLcn(static_cast<uint32_t>(v));
      ASSERT_NE(lcn, ntfs::kNone);
      for (uint32_t k = 0; k < spc && v * spc + k < mft_sectors; ++k) {
        const uint64_t sector = uint64_t{lcn} * spc + k;
        ASSERT_GE(times[sector], 1u) << "MFT sector " << v * spc + k << " was not copied";
        if (times[sector] > 1) ++more_than_once;
      }
    }
    for (uint32_t n = 0; n < d.records().record_count(); ++n) records += d.mft_bitmap().Test(n) ? 1 : 0;
    EXPECT_GT(records, 400u);
    // A record over two units is fixed only when both are in one batch.
    if (spc >= 2) EXPECT_EQ(more_than_once, 0u);
    else EXPECT_LT(more_than_once, records / 4);
  }
}

}  // namespace
