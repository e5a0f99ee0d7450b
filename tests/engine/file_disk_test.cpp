// The file and device disk: measuring descriptors, whole-sector transfers, the in-kernel copy and the flush that reports write-back failures.
#include "engine/file_disk.h"

#include "engine/engine_errors.h"
#include "support/image_files.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using resizer::FileDisk;

TEST(FileDiskTest, RegularFilesAreMeasuredInTheAskedSectorSize) {
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("disk.img");
  orvik_test::MakeImage(image, (1 << 20) + 1000);  // a partial last sector is not counted
  const struct {
    uint32_t asked;
    uint32_t size;
    uint64_t count;
  } cases[] = {{0, 512, 2049}, {512, 512, 2049}, {4096, 4096, 256}};
  for (const auto& c : cases) {
    int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    uint32_t size = 0;
    uint64_t count = 0;
    EXPECT_TRUE(resizer::MeasureDescriptor(fd, c.asked, size, count));
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(count, c.count);
    close(fd);
  }
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  uint32_t size = 0;
  uint64_t count = 0;
  EXPECT_FALSE(resizer::MeasureDescriptor(pipe_ends[0], 512, size, count));  // neither file nor device
  close(pipe_ends[0]);
  close(pipe_ends[1]);
}

// Long reads of a sparse image fill its holes without reading them: what they
// return equals the file's bytes for ranges that start, end or lie wholly in a
// hole, reach the end of the file, or cover data this disk has just written
// into a hole and not yet flushed.
TEST(FileDiskTest, LongReadsOfASparseFileEqualItsBytes) {
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("sparse.img");
  constexpr uint64_t kBytes = 8u << 20;
  orvik_test::MakeImage(image, kBytes);
  orvik_test::WriteBytes(image, 0, orvik_test::RandomBytes(4096, 1));
  orvik_test::WriteBytes(image, (1u << 20) + 512, orvik_test::RandomBytes(3000, 2));
  orvik_test::WriteBytes(image, 3u << 20, orvik_test::RandomBytes(256u << 10, 3));
  Common::Error error;
  std::unique_ptr<FileDisk> disk(FileDisk::Open(image, true, 512, error));
  ASSERT_NE(disk, nullptr);
  const std::vector<uint8_t> fresh = orvik_test::RandomBytes(128u << 10, 4);
  std::vector<uint8_t> written(fresh);
  ASSERT_EQ(disk->Op(Fdisk::DiskOp::Write, (5u << 20) / 512, written.data(), written.size() / 512).GetCode(), 0);
  const struct {
    uint64_t first, count;  // sectors
  } cases[] = {{0, 4096},                 // data, then a hole with data inside
               {8, 2048},                 // starts in a hole
               {2050, 200},               // ends in the data of the second piece
               {5000, 1000},              // a hole alone
               {6000, 1000},              // the hole ends inside the third piece
               {(5u << 20) / 512 - 100, 512},  // the data written through the disk
               {12288, kBytes / 512 - 12288},  // to the end of the file
               {0, kBytes / 512}};
  for (const auto& c : cases) {
    std::vector<uint8_t> got(c.count * 512, 0xA5);
    ASSERT_EQ(disk->Op(Fdisk::DiskOp::Read, c.first, got.data(), c.count).GetCode(), 0) << c.first;
    EXPECT_EQ(got, orvik_test::ReadBytes(image, c.first * 512, c.count * 512)) << c.first;
  }
  std::vector<uint8_t> back(fresh.size());
  ASSERT_EQ(disk->Op(Fdisk::DiskOp::Read, (5u << 20) / 512, back.data(), back.size() / 512).GetCode(), 0);
  EXPECT_EQ(back, fresh);
}

// A disk declared longer than its file (an image cut short): a long read that
// reaches past the file's end fails as a read error, one inside it succeeds.
TEST(FileDiskTest, ALongReadPastTheEndOfTheFileFails) {
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("short.img");
  orvik_test::MakeImage(image, 1u << 20);
  int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  FileDisk disk(fd, 512, 4096, false, true);  // 2 MiB declared
  std::vector<uint8_t> buffer(256u << 10);
  EXPECT_EQ(disk.Op(Fdisk::DiskOp::Read, 0, buffer.data(), buffer.size() / 512).GetCode(), 0);
  EXPECT_EQ(disk.Op(Fdisk::DiskOp::Read, 1800, buffer.data(), buffer.size() / 512).GetCode(), resizer::kReadErrorCode);
}

// Where the data and the holes lie is asked again only when a read leaves
// the runs found last: a dense 64 MiB image with three holes, read end to end
// in pieces of 64 KiB and of 1 MiB, probes at most once per hole plus once,
// and still reads the file's bytes. A hole another disk over the same file
// fills afterwards, or this disk fills, reads back as the new data.
TEST(FileDiskTest, ReadsProbeOncePerHoleNotPerRead) {
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("dense.img");
  constexpr uint64_t kBytes = 64u << 20, kMiB = 1u << 20;
  constexpr uint64_t kHoles[] = {5 * kMiB, 20 * kMiB, 41 * kMiB};  // 1 MiB each
  orvik_test::MakeImage(image, kBytes);
  for (uint64_t at = 0; at < kBytes; at += kMiB) {
    if (std::find(std::begin(kHoles), std::end(kHoles), at) == std::end(kHoles))
      orvik_test::WriteBytes(image, at, orvik_test::RandomBytes(kMiB, static_cast<uint32_t>(at / kMiB) + 10));
  }
  const std::vector<uint8_t> bytes = orvik_test::ReadBytes(image, 0, kBytes);
  for (const uint64_t piece : {64u << 10, 1u << 20}) {
    Common::Error error;
    std::unique_ptr<FileDisk> disk(FileDisk::Open(image, false, 512, error));
    ASSERT_NE(disk, nullptr);
    std::vector<uint8_t> got(kBytes, 0xA5);
    for (uint64_t at = 0; at < kBytes; at += piece)
      ASSERT_EQ(disk->Op(Fdisk::DiskOp::Read, at / 512, got.data() + at, piece / 512).GetCode(), 0) << at;
    EXPECT_TRUE(got == bytes) << piece;
    EXPECT_LE(disk->hole_probes(), std::size(kHoles) + 1) << piece;
    EXPECT_GE(disk->hole_probes(), 1u) << piece;
  }

  Common::Error error;
  std::unique_ptr<FileDisk> reader(FileDisk::Open(image, true, 512, error));
  std::unique_ptr<FileDisk> writer(FileDisk::Open(image, true, 512, error));
  ASSERT_NE(reader, nullptr);
  ASSERT_NE(writer, nullptr);
  std::vector<uint8_t> got(kMiB);
  ASSERT_EQ(reader->Op(Fdisk::DiskOp::Read, kHoles[1] / 512, got.data(), kMiB / 512).GetCode(), 0);
  EXPECT_EQ(got, std::vector<uint8_t>(kMiB, 0));
  std::vector<uint8_t> filled = orvik_test::RandomBytes(128u << 10, 7);
  ASSERT_EQ(writer->Op(Fdisk::DiskOp::Write, (kHoles[1] + kMiB / 2) / 512, filled.data(), filled.size() / 512).GetCode(), 0);
  std::vector<uint8_t> own = orvik_test::RandomBytes(64u << 10, 8);
  ASSERT_EQ(reader->Op(Fdisk::DiskOp::Write, kHoles[1] / 512, own.data(), own.size() / 512).GetCode(), 0);
  ASSERT_EQ(reader->Op(Fdisk::DiskOp::Read, kHoles[1] / 512, got.data(), kMiB / 512).GetCode(), 0);
  EXPECT_EQ(got, orvik_test::ReadBytes(image, kHoles[1], kMiB));
  EXPECT_TRUE(std::equal(own.begin(), own.end(), got.begin()));
  EXPECT_TRUE(std::equal(filled.begin(), filled.end(), got.begin() + kMiB / 2));
  // Zeroing known data through the disk reads back as zeros.
  ASSERT_EQ(reader->ZeroSectors(kHoles[1] / 512, kMiB / 512).GetCode(), 0);
  ASSERT_EQ(reader->Op(Fdisk::DiskOp::Read, kHoles[1] / 512, got.data(), kMiB / 512).GetCode(), 0);
  EXPECT_EQ(got, std::vector<uint8_t>(kMiB, 0));
}

// A scratch folder on tmpfs (/dev/shm), or none where that is not a tmpfs.
std::unique_ptr<orvik_test::ScratchDir> TmpfsScratch() {
  struct statfs fs;
  if (statfs("/dev/shm", &fs) != 0 || fs.f_type != TMPFS_MAGIC) return nullptr;
  const char* old = std::getenv("TMPDIR");
  const std::string kept = old != nullptr ? old : "";
  setenv("TMPDIR", "/dev/shm", 1);
  auto dir = std::make_unique<orvik_test::ScratchDir>();
  if (old != nullptr) {
    setenv("TMPDIR", kept.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  return dir;
}

// CopyFrom between image files, through the disk's pipe and through
// copy_file_range alone (the seam), on the scratch file system (ext4 here)
// and on tmpfs: copies longer than the pipe, from 512- into 4096-byte
// sectors, into a hole and over data, within one file, and two threads
// copying into one disk at once (one of them finds the pipe busy) all give
// the bytes a buffer copy gives; the pipe carries every byte where it is on.
TEST(FileDiskTest, InKernelCopiesGiveTheSameBytesThroughThePipeAndWithout) {
  orvik_test::ScratchDir disk_dir;
  std::unique_ptr<orvik_test::ScratchDir> tmpfs_dir = TmpfsScratch();
  constexpr uint64_t kSource = (6u << 20) + 3 * 512, kDestination = 12u << 20;
  struct Piece {
    uint64_t from, to, bytes;  // byte offsets in the source and the destination
  };
  // Longer than the pipe, odd sectors; into the destination's hole; over data written before.
  const Piece pieces[] = {{512, 3 * 4096, (3u << 20) + 4096}, {4u << 20, 9u << 20, (1u << 20) + 8192},
                          {0, 4096 * 7, 64u << 10}, {kSource - 4096, 0, 4096}};
  for (orvik_test::ScratchDir* dir : {&disk_dir, tmpfs_dir.get()}) {
    if (dir == nullptr) continue;  // no tmpfs here
    for (bool pipe_on : {true, false}) {
      SCOPED_TRACE(dir->path() + (pipe_on ? " through the pipe" : " copy_file_range"));
      const std::string from_path = dir->Join("from.img"), to_path = dir->Join("to.img");
      const std::vector<uint8_t> source = orvik_test::RandomBytes(kSource, 41);
      orvik_test::WriteFile(from_path, source);
      orvik_test::MakeImage(to_path, kDestination);
      std::vector<uint8_t> expected(kDestination, 0);
      Common::Error error;
      std::unique_ptr<FileDisk> from(FileDisk::Open(from_path, false, 512, error));
      std::unique_ptr<FileDisk> to(FileDisk::Open(to_path, true, 4096, error));
      ASSERT_TRUE(from && to);
      to->SetPipeCopy(pipe_on);
      uint64_t total = 0;
      for (const Piece& p : pieces) {
        SCOPED_TRACE(p.to);
        uint64_t copied = 0;
        ASSERT_EQ(to->CopyFrom(*from, p.from / 512, p.to / 4096, p.bytes / 4096, copied).GetCode(), 0);
        EXPECT_EQ(copied, p.bytes / 4096);
        std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(p.from), p.bytes,
                    expected.begin() + static_cast<std::ptrdiff_t>(p.to));
        total += p.bytes;
      }
      // Within one file: the first MiB copied to 10 MiB of the destination itself.
      uint64_t copied = 0;
      ASSERT_EQ(to->CopyFrom(*to, 0, (10u << 20) / 4096, (1u << 20) / 4096, copied).GetCode(), 0);
      EXPECT_EQ(copied, (1u << 20) / 4096);
      std::copy_n(expected.begin(), 1u << 20, expected.begin() + (10u << 20));
      total += 1u << 20;
      // Two threads at once into disjoint ranges of the destination.
      auto copy_half = [&](uint64_t from_byte, uint64_t to_byte, bool& whole) {
        uint64_t done = 0;
        whole = to->CopyFrom(*from, from_byte / 512, to_byte / 4096, (2u << 20) / 4096, done).GetCode() == 0 &&
                done == (2u << 20) / 4096;
      };
      bool first = false, second = false;
      std::thread a(copy_half, 0, 4u << 20, std::ref(first)), b(copy_half, 2u << 20, 6u << 20, std::ref(second));
      a.join();
      b.join();
      EXPECT_TRUE(first);
      EXPECT_TRUE(second);
      std::copy_n(source.begin(), 4u << 20, expected.begin() + (4u << 20));
      total += 4u << 20;
      EXPECT_TRUE(orvik_test::ReadBytes(to_path, 0, kDestination) == expected);
      EXPECT_TRUE(orvik_test::ReadBytes(from_path, 0, kSource) == source);
      EXPECT_EQ(to->bytes_copied_in_kernel(), total);
      struct statfs fs;
      ASSERT_EQ(statfs(dir->path().c_str(), &fs), 0);
      if (pipe_on && (fs.f_type == EXT4_SUPER_MAGIC || fs.f_type == TMPFS_MAGIC)) {
        EXPECT_GT(to->bytes_copied_through_pipe(), 0u);
      } else {
        EXPECT_EQ(to->bytes_copied_through_pipe(), 0u);
      }
    }
  }
}

TEST(FileDiskTest, SyncReportsAFailedFlushAsAWriteError) {
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("disk.img");
  orvik_test::MakeImage(image, 64 * 512);
  Common::Error error;
  std::unique_ptr<FileDisk> disk(FileDisk::Open(image, true, 512, error));
  ASSERT_NE(disk, nullptr);
  std::vector<uint8_t> sector(512, 0x5A);
  ASSERT_EQ(disk->Op(Fdisk::DiskOp::Write, 3, sector.data(), 1).GetCode(), 0);
  EXPECT_EQ(disk->Sync().GetCode(), 0);
  EXPECT_EQ(orvik_test::ReadBytes(image, 3 * 512, 512), sector);

  // A descriptor that cannot be flushed (a pipe): the failure comes back.
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  FileDisk unflushable(pipe_ends[1], 512, 8, true, true);
  Common::Error e = unflushable.Sync();
  EXPECT_EQ(e.GetCode(), resizer::kWriteErrorCode);
  EXPECT_NE(e.Inner().GetCode(), 0);
  FileDisk read_only(pipe_ends[0], 512, 8, false, true);
  EXPECT_EQ(read_only.Sync().GetCode(), 0);  // nothing written, nothing to flush
}

}  // namespace
