// The NTFS in-place zone of a move inside one whole-disk image: by part of a cluster and by whole clusters, with and without keep-alignment, while shrinking, and the cases that refuse a zone; every result checked where it now lies by ntfsfix, ntfsresize on a loop device, ntfsls and a manifest through the ntfs-3g mount.
#include "fs/ntfs/ntfs_processor.h"
#include "fs/ntfs/ntfs_resize.h"
#include "ntfs_resize_support.h"
#include "ntfs_test_support.h"

#include <orvik/engine.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace resizer;
using ntfs_resize_test::Volume;
using ntfs_test::CodeOf;
using Summary = NTFSProcessor::ZoneSummary;

constexpr uint64_t kBytes = ntfs_resize_test::kSharedVolumeBytes;
constexpr uint64_t kSectors = kBytes / 512;
constexpr uint64_t kSourceStart = 8192;  // 4 MiB into the disk image
constexpr uint64_t kDiskSectors = kSourceStart + 2 * kSectors + 8192;

class NtfsZoneMove : public ntfs_resize_test::SharedVolumeTest<NtfsZoneMove> {};

// Copies `count` sectors of `from` at sector `at` into `to` at sector `to_at`.
void CopySectors(const std::string& from, uint64_t at, const std::string& to, uint64_t to_at, uint64_t count) {
  std::ifstream in(from, std::ios::binary);
  std::fstream out(to, std::ios::binary | std::ios::in | std::ios::out);
  ASSERT_TRUE(in && out);
  in.seekg(static_cast<std::streamoff>(at * 512));
  out.seekp(static_cast<std::streamoff>(to_at * 512));
  std::vector<char> buffer(1 << 20);
  for (uint64_t done = 0; done < count;) {
    const uint64_t n = std::min<uint64_t>(buffer.size() / 512, count - done);
    in.read(buffer.data(), static_cast<std::streamsize>(n * 512));
    out.write(buffer.data(), static_cast<std::streamsize>(n * 512));
    ASSERT_TRUE(in && out);
    done += n;
  }
}

// A whole-disk image holding the volume at kSourceStart.
std::string MakeDisk(const Volume& v, const std::string& name) {
  const std::string disk = v.dir.Join(name);
  orvik_test::MakeImage(disk, kDiskSectors * 512);
  CopySectors(v.image, 0, disk, kSourceStart, kSectors);
  return disk;
}

// ntfsresize -i -f on a loop device over [start, start + sectors) of `disk`.
void CheckWithNtfsresizeAt(const std::string& disk, uint64_t start, uint64_t sectors) {
  const orvik_test::ToolResult attach =
      orvik_test::RunTool({"losetup", "-f", "--show", "-o", std::to_string(start * 512), "--sizelimit",
                           std::to_string(sectors * 512), disk});
  ASSERT_EQ(attach.status, 0) << attach.err;
  const std::string loop = attach.out.substr(0, attach.out.find('\n'));
  const orvik_test::ToolResult info = orvik_test::RunTool({"ntfsresize", "-i", "-f", "-P", loop});
  for (int i = 0; i < 50 && orvik_test::RunTool({"losetup", "-d", loop}).status != 0; ++i) usleep(100000);
  EXPECT_EQ(info.status, 0) << info.out << info.err;
}

struct Result {
  Summary summary;
  uint64_t start = 0, sectors = 0;     // the volume's place afterwards
  uint64_t announced = 0, written = 0;
  uint64_t used_sectors = 0;           // of the source
  int code = -1;
};

// Resizes the volume at `from` of `disk` into [to, to + size) through the
// processors, keeping alignment when asked.
Result MoveOnDisk(const std::string& disk, uint64_t from, uint64_t to, uint64_t size, bool keep_alignment,
                  uint32_t sectors_per_cluster = 0) {
  Result r;
  Common::Error error;
  std::unique_ptr<FileDisk> file(FileDisk::Open(disk, true, 512, error));
  EXPECT_NE(file, nullptr);
  if (file == nullptr) return r;
  NTFSProcessor source;
  source.SetPlacement(file.get(), 0, from, kSectors, nullptr, nullptr, nullptr, nullptr);
  if ((r.code = CodeOf([&] { source.ReadSuperblock(); })) != 0) return r;
  if ((r.code = CodeOf([&] { source.ReadControlStructures(0, nullptr); })) != 0) return r;
  r.used_sectors = uint64_t{source.block_count() - source.free_clusters()} * source.sectors_per_block();
  NTFSProcessor d;
  d.SetPlacement(file.get(), 0, to, size, nullptr, nullptr, nullptr, nullptr);
  VolumeParameters p;
  p.keep_alignment = keep_alignment;
  p.sectors_per_block = sectors_per_cluster;
  if ((r.code = CodeOf([&] { d.CalculateParameters(&p, &source); })) != 0) return r;
  r.code = CodeOf([&] { d.Resize(source); });
  r.summary = d.zone_summary();
  r.start = d.start();
  r.sectors = d.partition_size();
  r.announced = d.counted_sectors();
  r.written = d.sectors_written();
  return r;
}

// The volume where it now lies: its sectors taken out into an image of
// their own for ntfsfix, ntfsls and the mount, and ntfsresize on a loop
// device over its place in the disk image.
void CheckMoved(const Volume& v, const std::string& disk, uint64_t start, uint64_t sectors) {
  CheckWithNtfsresizeAt(disk, start, sectors);
  const std::string out = v.dir.Join("moved.img");
  orvik_test::MakeImage(out, sectors * 512);
  CopySectors(disk, start, out, 0, sectors);
  ntfs_resize_test::CheckVolume(out, v.manifest, v.listing, v.dir.Join("check"));
}

TEST_F(NtfsZoneMove, MovesInsideOneDiskImage) {
  const Volume& v = *volume_;
  struct Case {
    const char* what;
    int64_t by;        // sectors the requested start moves
    uint64_t size;     // destination partition
    bool keep_alignment;
    Summary::Outcome outcome;
    int64_t start_by;  // where the volume begins, from the source's start
    uint32_t spc = 0;  // destination sectors per cluster (0: the source's 8)
  };
  const Case cases[] = {
      {"up by part of a cluster: the start moves up on the grid", 3, kSectors, false, Summary::kKept, 8},
      {"down by part of a cluster: the start stays", -5, kSectors, false, Summary::kKept, 0},
      {"up by part of a cluster, keeping alignment: every cluster moves", 3, kSectors, true, Summary::kAlignment, 3},
      {"up by whole clusters", 4096, kSectors, false, Summary::kKept, 4096},
      {"down by a few clusters", -64, kSectors, false, Summary::kKept, -64},
      {"shrink to 60 % while moving up by part of a cluster", 3, kSectors * 6 / 10, false, Summary::kKept, 8},
      {"shrink to 60 % while moving down by part of a cluster", -5, kSectors * 6 / 10, false, Summary::kKept, 0},
      // The moved data and the rebuilt streams do not fill the 1,024
      // clusters below the zone: the rest of them stays free.
      {"down by 4 MiB: free clusters below the zone", -8192, kSectors, false, Summary::kKept, -8192},
      // 1 KiB clusters: the grid that lines up is the destination's.
      {"up by part of a cluster into 1 KiB clusters", 3, kSectors, false, Summary::kKept, 4, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string disk = MakeDisk(v, "disk.img");
    const uint64_t to = kSourceStart + c.by;
    const Result r = MoveOnDisk(disk, kSourceStart, to, c.size, c.keep_alignment, c.spc);
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(r.summary.outcome, c.outcome);
    EXPECT_EQ(r.start, kSourceStart + c.start_by);
    EXPECT_EQ(r.summary.shift, r.start - to);
    // The partition keeps its end: the backup boot sector is its last sector.
    EXPECT_EQ(r.start + r.sectors, to + c.size);
    EXPECT_GT(r.written, 0u);
    EXPECT_EQ(r.announced, r.written);
    // Free clusters below the zone where the moved data and the rebuilt
    // streams do not fill them: a move down by far, or up past the free
    // clusters before the source's first used one.
    EXPECT_EQ(r.summary.free_below != 0, c.by == -8192 || c.by == 4096) << r.summary.free_below;
    if (c.outcome == Summary::kKept && c.size == kSectors) {
      // Nothing of the data moves: only the rebuilt system streams, the
      // records and the boot sectors are written.
      EXPECT_GT(r.summary.kept_units, 0u);
      EXPECT_LT(r.written * 2, r.used_sectors) << r.written << " of " << r.used_sectors;
    }
    if (c.outcome != Summary::kKept) {
      EXPECT_GE(r.written, r.used_sectors / 2);
    }
    CheckMoved(v, disk, r.start, r.sectors);
  }
}

// A move up so far that the zone would keep only the last few used
// clusters: they are worth fewer records than the resize must rewrite, so
// no zone is made and every cluster moves; the move still succeeds.
TEST_F(NtfsZoneMove, PendingRecordsRefuseASmallZone) {
  const Volume& v = *volume_;
  const std::string disk = MakeDisk(v, "disk.img");
  uint32_t last = 0, pending = 0;
  {
    ntfs_test::Opened src = ntfs_test::Place(v.image);
    ASSERT_EQ(CodeOf([&] { src.processor->ReadSuperblock(); }), 0);
    ASSERT_EQ(CodeOf([&] { src.processor->ReadControlStructures(0, nullptr); }), 0);
    const Bitmap& used = src.processor->used_clusters();
    for (uint32_t c = 0; c < src.processor->block_count(); ++c)
      if (used.Test(c)) last = c;
    pending = src.processor->hashed_records().CountSet(0, src.processor->records().record_count());
  }
  // The zone starts after the boot area's two clusters, past the shift.
  ASSERT_GT(last, 40u);
  ASSERT_GT(pending, 20u * 4);  // 20 clusters of 4 KiB hold 80 records of 1 KiB
  const uint64_t to = kSourceStart + uint64_t{last - 21} * 8;
  ASSERT_LE(to + kSectors, kDiskSectors);
  const Result r = MoveOnDisk(disk, kSourceStart, to, kSectors, false);
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.summary.outcome, Summary::kPendingRecords);
  EXPECT_EQ(r.start, to);
  EXPECT_EQ(r.announced, r.written);
  EXPECT_GE(r.written, r.used_sectors / 2);
  CheckMoved(v, disk, r.start, r.sectors);
}

// The copy reports where the volume now starts (the volume moved up to the
// source's cluster grid); a copy to another image starts where it was asked.
TEST_F(NtfsZoneMove, CopyReportsTheVolumeStart) {
  const Volume& v = *volume_;
  const std::string disk = MakeDisk(v, "disk.img");
  uint64_t start = 0;
  orvik::OperationControl control;
  control.volume_start = &start;
  ASSERT_EQ(orvik::CopyVolume({disk, kSourceStart, kSectors, 0}, {disk, kSourceStart + 3, kSectors, 0}, {}, control)
                .GetCode(),
            0);
  EXPECT_EQ(start, kSourceStart + 8);
  CheckMoved(v, disk, start, kSectors - 5);
  // Into 16 KiB clusters the destination may start later too, so that
  // groups of source clusters stay in place: the volume lies where reported.
  {
    const std::string larger = MakeDisk(v, "larger.img");
    orvik::CopyOptions options;
    options.cluster_size = 16384;
    const uint64_t to = kSourceStart + 3;
    start = 0;
    ASSERT_EQ(orvik::CopyVolume({larger, kSourceStart, kSectors, 0}, {larger, to, kSectors, 0}, options, control)
                  .GetCode(),
              0);
    EXPECT_GT(start, to);
    EXPECT_LT(start, to + 32);
    CheckMoved(v, larger, start, to + kSectors - start);
  }
  const std::string other = v.dir.Join("other.img");
  orvik_test::MakeImage(other, kBytes + (1 << 20));
  ASSERT_EQ(orvik::CopyVolume({v.image, 0, 0, 0}, {other, 3, kSectors, 0}, {}, control).GetCode(), 0);
  EXPECT_EQ(start, 3u);
  // orvik copy prints the new start when it differs from --to.
  char self[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  const std::string orvik = std::string(self).substr(0, std::string(self).rfind('/') + 1) + "orvik";
  if (access(orvik.c_str(), X_OK) != 0) return;
  const std::string again = MakeDisk(v, "disk.img");
  const orvik_test::ToolResult copy =
      orvik_test::RunTool({orvik, "copy", again, again, "--start", std::to_string(kSourceStart), "--size",
                           std::to_string(kSectors), "--to", std::to_string(kSourceStart + 3)});
  EXPECT_EQ(copy.status, 0) << copy.err;
  EXPECT_NE(copy.out.find("the volume now starts at sector " + std::to_string(kSourceStart + 8)), std::string::npos)
      << copy.out;
}

}  // namespace
