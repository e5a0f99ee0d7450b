// The read-only mapping of a file disk: only bytes the page cache holds are handed out, equal to the file's, and nothing past the file or the mapping.
#include "engine/file_disk_mapping.h"

#include "support/image_files.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using resizer::FileDisk;
using resizer::FileDiskMapping;

// A sparse 4 MiB image with data at [0, 64 KiB) and [1 MiB + 4 KiB, 1 MiB +
// 68 KiB), whose pages alone are in the page cache; a hole elsewhere. The disk is declared 1 MiB longer than the file (an image cut
// short). Each range is counted in sectors from the mapping's first sector.
TEST(FileDiskMappingTest, HandsOutOnlyCachedBytesInsideTheFile) {
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("mapped.img");
  constexpr uint64_t kBytes = 4u << 20;
  orvik_test::MakeImage(image, kBytes);
  orvik_test::WriteBytes(image, 0, orvik_test::RandomBytes(64u << 10, 1));
  orvik_test::WriteBytes(image, (1u << 20) + 4096, orvik_test::RandomBytes(64u << 10, 2));
  const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Only the two pieces in the page cache: everything dropped, then the
  // pieces read without read-ahead (which would bring in the hole's pages).
  ASSERT_EQ(fdatasync(fd), 0);
  ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM), 0);
  std::vector<uint8_t> piece(64u << 10);
  ASSERT_EQ(pread(fd, piece.data(), piece.size(), 0), static_cast<ssize_t>(piece.size()));
  ASSERT_EQ(pread(fd, piece.data(), piece.size(), (1u << 20) + 4096), static_cast<ssize_t>(piece.size()));
  const FileDisk disk(fd, 512, (kBytes + (1u << 20)) / 512, false, true);
  const struct {
    uint64_t first, count;       // the mapping, in the disk's sectors
    uint64_t sector, sectors;    // the range asked for, from `first`
    bool handed;
  } cases[] = {
      {0, kBytes / 512, 0, 128, true},                   // cached data
      {0, kBytes / 512, 8, 16, true},                    // inside it, not on a page boundary
      {3, 200, 5, 100, true},                            // a mapping from an odd sector
      {0, kBytes / 512, 2056, 128, true},                // the second piece
      {0, kBytes / 512, 100, 60, false},                 // runs into the hole
      {0, kBytes / 512, 4096, 64, false},                // a hole never read
      {0, kBytes / 512, kBytes / 512 - 8, 16, false},    // past the mapping
      {0, (kBytes + (1u << 20)) / 512, kBytes / 512, 8, false},  // past the file's end
      {2056, 64, 0, 64, true},                           // a mapping of one piece
      {2056, 64, 60, 8, false},                          // past that mapping
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << "+" << c.sector << "," << c.sectors);
    FileDiskMapping mapping(disk, c.first, c.count);
    ASSERT_TRUE(mapping.Mapped());
    const uint8_t* bytes = mapping.Resident(c.sector, c.sectors);
    ASSERT_EQ(bytes != nullptr, c.handed);
    if (bytes == nullptr) continue;
    const std::vector<uint8_t> want = orvik_test::ReadBytes(image, (c.first + c.sector) * 512, c.sectors * 512);
    EXPECT_EQ(std::memcmp(bytes, want.data(), want.size()), 0);
  }
  // Nothing to map: a range wholly past the file, or outside the disk.
  EXPECT_FALSE(FileDiskMapping(disk, kBytes / 512, 16).Mapped());
  EXPECT_FALSE(FileDiskMapping(disk, 0, disk.GetSectorCount() + 1).Mapped());
}

}  // namespace
