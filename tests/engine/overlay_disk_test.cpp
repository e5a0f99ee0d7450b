// The copy-on-write view of a disk: written runs shadow the base, overlapping writes split them, filled runs are kept small, the limit and bad requests change nothing.
#include "engine/overlay_disk.h"

#include "support/memory_disk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using resizer::OverlayDisk;

constexpr uint32_t kSector = 512;
constexpr uint64_t kSectors = 64;

// A base whose sector i holds byte i + 1 everywhere.
orvik_test::MemoryDisk MakeBase() {
  std::vector<uint8_t> bytes(kSector * kSectors);
  for (uint64_t i = 0; i < kSectors; ++i) std::memset(bytes.data() + i * kSector, static_cast<int>(i + 1), kSector);
  return orvik_test::MemoryDisk(kSector, std::move(bytes));
}

std::vector<uint8_t> ReadAll(OverlayDisk& view) {
  std::vector<uint8_t> out(kSector * kSectors);
  EXPECT_EQ(view.Op(Fdisk::DiskOp::Read, 0, out.data(), kSectors).GetCode(), 0);
  return out;
}

// Writes of a filled run or of varied bytes at [first, first + count),
// applied in order to the view and to an expected image; the base never changes.
TEST(OverlayDisk, WritesShadowTheBaseAndNeverReachIt) {
  struct Write {
    uint64_t first;
    uint64_t count;
    int fill;  // -1: varied bytes
  };
  const std::vector<std::vector<Write>> cases = {
      {{4, 8, 0xFF}},
      {{4, 8, -1}, {6, 2, 0xAA}},               // a hole in a data run
      {{4, 8, 0xFF}, {2, 4, -1}, {10, 6, 0}},   // cuts on both sides
      {{0, 64, 0xFF}, {10, 1, -1}, {0, 64, 7}},  // the whole disk, twice
      {{5, 1, -1}, {6, 1, -1}, {4, 4, 0x11}},    // one write over two runs
  };
  for (size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(k);
    orvik_test::MemoryDisk base = MakeBase();
    const std::vector<uint8_t> original = base.bytes();
    OverlayDisk view(&base, 1 << 20);
    std::vector<uint8_t> expected = original;
    uint32_t seed = 1;
    for (const Write& w : cases[k]) {
      std::vector<uint8_t> data(w.count * kSector);
      for (uint8_t& b : data) b = w.fill >= 0 ? static_cast<uint8_t>(w.fill) : static_cast<uint8_t>(seed++ * 37);
      ASSERT_EQ(view.Op(Fdisk::DiskOp::Write, w.first, data.data(), w.count).GetCode(), 0);
      std::memcpy(expected.data() + w.first * kSector, data.data(), data.size());
    }
    EXPECT_EQ(ReadAll(view), expected);
    // A read that starts and ends inside runs.
    std::vector<uint8_t> part(3 * kSector);
    ASSERT_EQ(view.Op(Fdisk::DiskOp::Read, 5, part.data(), 3).GetCode(), 0);
    EXPECT_EQ(0, std::memcmp(part.data(), expected.data() + 5 * kSector, part.size()));
    EXPECT_EQ(base.bytes(), original);
    EXPECT_EQ(base.writes(), 0u);
  }
}

TEST(OverlayDisk, FilledRunsAreSmallAndTheLimitHolds) {
  orvik_test::MemoryDisk base = MakeBase();
  OverlayDisk view(&base, 2 * kSector);
  std::vector<uint8_t> ones(kSectors * kSector, 0xFF);
  ASSERT_EQ(view.Op(Fdisk::DiskOp::Write, 0, ones.data(), kSectors).GetCode(), 0);
  EXPECT_EQ(view.kept_bytes(), 1u);
  EXPECT_EQ(view.written_sectors(), kSectors);
  std::vector<uint8_t> data(3 * kSector);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  // Three sectors of data pass the limit of two: refused, the view unchanged.
  EXPECT_EQ(view.Op(Fdisk::DiskOp::Write, 8, data.data(), 3).GetCode(), 0x70002);
  EXPECT_EQ(view.kept_bytes(), 1u);
  EXPECT_EQ(ReadAll(view), ones);
  ASSERT_EQ(view.Op(Fdisk::DiskOp::Write, 8, data.data(), 1).GetCode(), 0);
  EXPECT_EQ(view.written_sectors(), kSectors);
}

TEST(OverlayDisk, BadRequestsAreErrors) {
  orvik_test::MemoryDisk base = MakeBase();
  OverlayDisk view(&base, 1 << 20);
  std::vector<uint8_t> buffer(2 * kSector);
  struct Case {
    Fdisk::DiskOp op;
    uint64_t sector;
    void* buffer;
    uint64_t count;
  };
  const Case cases[] = {
      {Fdisk::DiskOp::Read, kSectors - 1, buffer.data(), 2},
      {Fdisk::DiskOp::Write, kSectors, buffer.data(), 1},
      {Fdisk::DiskOp::Write, ~uint64_t{0}, buffer.data(), 2},
      {Fdisk::DiskOp::Write, 0, nullptr, 1},
      {Fdisk::DiskOp::RereadPartitionTable, 0, buffer.data(), 1},
  };
  for (const Case& c : cases) EXPECT_NE(view.Op(c.op, c.sector, c.buffer, c.count).GetCode(), 0);
  EXPECT_EQ(view.written_sectors(), 0u);
  EXPECT_EQ(base.writes(), 0u);
}

}  // namespace
