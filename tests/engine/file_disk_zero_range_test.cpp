// The zero-range request of the file and device disk and the interface's default: zeros read back, neighbours kept, holes kept, refusals as for writes.
#include "engine/file_disk.h"

#include "support/image_files.h"
#include "support/memory_disk.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

using resizer::FileDisk;

constexpr uint64_t kBytes = 8u << 20;

uint64_t AllocatedBytes(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  return static_cast<uint64_t>(st.st_blocks) * 512;
}

bool AllZero(const std::vector<uint8_t>& bytes) {
  for (uint8_t b : bytes)
    if (b != 0) return false;
  return true;
}

// A range with data, on a regular file and on a loop device over one: after
// the request it reads as zeros and the bytes around it are unchanged. A file
// range of 2 MiB is overwritten, one of 6 MiB goes to the file system.
TEST(FileDiskZeroRange, DataBecomesZerosAndNeighboursStay) {
  orvik_test::ScratchDir dir;
  std::vector<uint8_t> data = orvik_test::RandomBytes(kBytes, 11);
  // Some pages are zero already: the runs of data between them are cleared, the zero pages left.
  for (uint64_t page = 0; page < kBytes / 4096; page += 5) std::fill_n(data.begin() + page * 4096, 4096, 0);
  for (const uint64_t count : {4096u, 12288u}) {
    for (const bool device : {false, true}) {
      const std::string image = dir.Join(device ? "device.img" : "file.img");
      orvik_test::WriteFile(image, data);
      std::unique_ptr<orvik_test::LoopDevice> loop;
      if (device) {
        loop = std::make_unique<orvik_test::LoopDevice>(image);
        ASSERT_TRUE(loop->ok());
      }
      const std::string path = device ? loop->path() : image;
      Common::Error error;
      std::unique_ptr<FileDisk> disk(FileDisk::Open(path, true, 512, error));
      ASSERT_NE(disk, nullptr);
      // From sector 1001 (not aligned to any page or block).
      ASSERT_EQ(disk->ZeroSectors(1001, count).GetCode(), 0);
      ASSERT_EQ(disk->Sync().GetCode(), 0);
      disk.reset();
      if (loop) loop->Detach();
      const std::vector<uint8_t> after = orvik_test::ReadBytes(image, 0, kBytes);
      const uint64_t end = (1001 + count) * 512;
      EXPECT_TRUE(AllZero(std::vector<uint8_t>(after.begin() + 1001 * 512, after.begin() + end))) << device << count;
      EXPECT_TRUE(std::equal(after.begin(), after.begin() + 1001 * 512, data.begin())) << device << count;
      EXPECT_TRUE(std::equal(after.begin() + end, after.end(), data.begin() + end)) << device << count;
    }
  }
}

// A hole of a sparse image stays a hole: nothing is allocated or written.
TEST(FileDiskZeroRange, HoleOfASparseFileStaysAHole) {
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("sparse.img");
  orvik_test::MakeImage(image, kBytes);
  orvik_test::WriteBytes(image, 0, orvik_test::RandomBytes(4096, 3));
  const uint64_t held = AllocatedBytes(image);
  Common::Error error;
  std::unique_ptr<FileDisk> disk(FileDisk::Open(image, true, 512, error));
  ASSERT_NE(disk, nullptr);
  ASSERT_EQ(disk->ZeroSectors(1024, 8192).GetCode(), 0);
  EXPECT_EQ(AllocatedBytes(image), held);
  EXPECT_TRUE(AllZero(orvik_test::ReadBytes(image, 1024 * 512, 8192 * 512)));
}

// Refusals as for a write: a read-only disk, a range past the end; nothing changes.
TEST(FileDiskZeroRange, RefusedLikeAWrite) {
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("disk.img");
  const std::vector<uint8_t> data = orvik_test::RandomBytes(1u << 20, 5);
  orvik_test::WriteFile(image, data);
  Common::Error error;
  std::unique_ptr<FileDisk> read_only(FileDisk::Open(image, false, 512, error));
  ASSERT_NE(read_only, nullptr);
  EXPECT_NE(read_only->ZeroSectors(0, 8).GetCode(), 0);
  std::unique_ptr<FileDisk> disk(FileDisk::Open(image, true, 512, error));
  ASSERT_NE(disk, nullptr);
  EXPECT_NE(disk->ZeroSectors(2040, 9).GetCode(), 0);
  EXPECT_NE(disk->ZeroSectors(UINT64_MAX, 2).GetCode(), 0);
  EXPECT_EQ(orvik_test::ReadBytes(image, 0, data.size()), data);
}

// The interface's default writes zeros through the disk's own writes, in
// pieces, with the disk's bounds.
TEST(FileDiskZeroRange, DefaultWritesZerosThroughOp) {
  std::vector<uint8_t> bytes = orvik_test::RandomBytes(6u << 20, 9);
  orvik_test::MemoryDisk disk(512, bytes);
  ASSERT_EQ(disk.ZeroSectors(3, 10000).GetCode(), 0);
  EXPECT_TRUE(AllZero(std::vector<uint8_t>(disk.bytes().begin() + 3 * 512, disk.bytes().begin() + 10003 * 512)));
  EXPECT_TRUE(std::equal(disk.bytes().begin(), disk.bytes().begin() + 3 * 512, bytes.begin()));
  EXPECT_TRUE(std::equal(disk.bytes().begin() + 10003 * 512, disk.bytes().end(), bytes.begin() + 10003 * 512));
  EXPECT_EQ(disk.sectors_written(), 10000u);
  EXPECT_GT(disk.writes(), 1u);
  EXPECT_NE(disk.ZeroSectors(12280, 10).GetCode(), 0);
}

}  // namespace
