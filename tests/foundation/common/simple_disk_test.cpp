// Sector-device interface: base defaults, the ranged read, the snapshot defaults and the test memory disk.
#include <orvik/simple_disk.h>

#include "support/fault_injecting_disk.h"
#include "support/memory_disk.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {

using Fdisk::DiskOp;
using orvik_test::FaultInjectingDisk;
using orvik_test::MemoryDisk;

// The smallest possible disk: only Op, which refuses everything.
class BareDisk : public Fdisk::SimpleDisk {
 public:
  Common::Error Op(DiskOp, uint64_t, void*, uint64_t) override {
    return Common::Error(1, 0x302000F2, 0x70001, "Internal error: unsupported operation");
  }
};

void FillPattern(MemoryDisk& disk) {
  auto& bytes = disk.bytes();
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
}

TEST(SimpleDisk, FreshBaseHasNoSizeAndTheDefaultGeometry) {
  BareDisk disk;
  EXPECT_EQ(disk.GetSectorSize(), 0u);
  EXPECT_EQ(disk.GetSectorCount(), 0u);
  EXPECT_EQ(disk.GetLocus().sector, 63);
  EXPECT_EQ(disk.GetLocus().head, 15);
  EXPECT_EQ(disk.GetLocus().cylinder, 0u);
  disk.GetLocus().head = 254;  // the locus is the disk's own, changed in place
  EXPECT_EQ(disk.GetLocus().head, 254);
  uint8_t buffer[16] = {1, 2, 3};
  EXPECT_EQ(disk.OpEx(DiskOp::Read, 0, buffer, 1), 0);
  EXPECT_EQ(buffer[0], 1);
}

TEST(SimpleDisk, OptionalRequestsDefaultToNoSnapshotAndNoLegacyImage) {
  BareDisk disk;
  Fdisk::SimpleDisk* owner = &disk;
  uint64_t position = 0;
  EXPECT_EQ(disk.GetSnapshotPosition(owner, position).GetCode(), 0);
  EXPECT_EQ(owner, nullptr);
  EXPECT_EQ(position, UINT64_MAX);

  std::vector<uint64_t> values{1, 2};
  EXPECT_EQ(disk.GetSnapshotData(values).GetCode(), 0);
  EXPECT_TRUE(values.empty());

  EXPECT_FALSE(disk.CanReportSnapshotBitmap());
  Fdisk::SnapshotBitmapRequest request;
  EXPECT_NE(disk.GetSnapshotBitmap(request).GetCode(), 0);
  EXPECT_NE(disk.PrepareSnapshot(64).GetCode(), 0);
  EXPECT_NE(disk.DeclareSnapshotLayout(0, 8, 100, nullptr).GetCode(), 0);
  EXPECT_EQ(disk.GetLegacyChunkSize(), 0u);
}

TEST(SimpleDisk, RangedReadCopiesExactlyTheBytesAsked) {
  struct Case {
    uint32_t sector_size;
    uint64_t sector, offset, length;
  };
  const Case cases[] = {
      {512, 0, 0, 512},       // one whole sector
      {512, 3, 100, 10},      // inside one sector
      {512, 3, 500, 30},      // across a sector boundary
      {512, 1, 1300, 2000},   // offset beyond the first sector
      {4096, 2, 4095, 2},     // 4K sectors, two bytes around a boundary
      {512, 0, 7, 1 << 21},   // more than one bounce piece
  };
  for (const Case& c : cases) {
    MemoryDisk disk(c.sector_size, (5u << 20) / c.sector_size);
    FillPattern(disk);
    std::vector<uint8_t> out(c.length + 2, 0xEE);
    ASSERT_EQ(disk.ReadRange(c.sector, c.offset, c.length, out.data() + 1).GetCode(), 0);
    const uint8_t* expected = disk.bytes().data() + c.sector * c.sector_size + c.offset;
    EXPECT_TRUE(std::equal(expected, expected + c.length, out.begin() + 1)) << c.sector << "/" << c.offset;
    EXPECT_EQ(out.front(), 0xEE);
    EXPECT_EQ(out.back(), 0xEE) << "nothing written past the asked length";
  }
}

TEST(SimpleDisk, RangedReadFailsOnDeviceErrorsAndPastTheEnd) {
  MemoryDisk inner(512, 16);
  FaultInjectingDisk disk(inner);
  std::vector<uint8_t> out(1024);
  disk.AddBadSector(5);
  EXPECT_NE(disk.ReadRange(4, 100, 600, out.data()).GetCode(), 0);
  EXPECT_NE(disk.ReadRange(15, 0, 513, out.data()).GetCode(), 0);
  EXPECT_EQ(disk.ReadRange(15, 0, 512, out.data()).GetCode(), 0);
  EXPECT_NE(disk.ReadRange(UINT64_MAX, 1024, 1, out.data()).GetCode(), 0);
  BareDisk sizeless;
  EXPECT_NE(sizeless.ReadRange(0, 0, 1, out.data()).GetCode(), 0);
}

TEST(MemoryDisk, ReadsWritesAndRefusesWhatItCannotDo) {
  MemoryDisk disk(512, 8);
  std::vector<uint8_t> data(1024);
  std::iota(data.begin(), data.end(), 0);
  ASSERT_EQ(disk.Op(DiskOp::Write, 2, data.data(), 2).GetCode(), 0);
  std::vector<uint8_t> back(1024);
  ASSERT_EQ(disk.Op(DiskOp::Read, 2, back.data(), 2).GetCode(), 0);
  EXPECT_EQ(back, data);
  EXPECT_EQ(disk.sectors_written(), 2u);

  EXPECT_NE(disk.Op(DiskOp::RereadPartitionTable, 0, nullptr, 0).GetCode(), 0);
  EXPECT_NE(disk.Op(static_cast<DiskOp>(0), 0, data.data(), 1).GetCode(), 0);
  EXPECT_NE(disk.Op(DiskOp::Read, 7, back.data(), 2).GetCode(), 0);
  EXPECT_NE(disk.Op(DiskOp::Read, UINT64_MAX, back.data(), 2).GetCode(), 0);

  FaultInjectingDisk faulty(disk);
  faulty.FailWriteNumber(2);
  EXPECT_EQ(faulty.Op(DiskOp::Write, 0, data.data(), 1).GetCode(), 0);
  EXPECT_NE(faulty.Op(DiskOp::Write, 0, data.data(), 1).GetCode(), 0);
  EXPECT_EQ(faulty.Op(DiskOp::Write, 0, data.data(), 1).GetCode(), 0);
}

TEST(FaultInjectingDisk, BadSectorStopsTheTransferThere) {
  MemoryDisk inner(512, 8);
  FaultInjectingDisk disk(inner);
  disk.AddBadSector(3);
  std::vector<uint8_t> data(4 * 512, 0xAB);
  EXPECT_NE(disk.Op(DiskOp::Write, 1, data.data(), 4).GetCode(), 0);
  EXPECT_EQ(inner.bytes()[2 * 512], 0xAB);
  EXPECT_EQ(inner.bytes()[3 * 512], 0x00);
}

TEST(MemoryDisk, ScriptedSnapshotAnswers) {
  MemoryDisk disk(512, 64);
  disk.SetSnapshotPosition(&disk, 1234);
  disk.SetSnapshotData({9, 3, 5});
  disk.SetSnapshotBitmap({0xFF, 0x01});
  Fdisk::SimpleDisk* owner = nullptr;
  uint64_t position = 0;
  ASSERT_EQ(disk.GetSnapshotPosition(owner, position).GetCode(), 0);
  EXPECT_EQ(owner, &disk);
  EXPECT_EQ(position, 1234u);
  std::vector<uint64_t> values;
  ASSERT_EQ(disk.GetSnapshotData(values).GetCode(), 0);
  EXPECT_EQ(values, (std::vector<uint64_t>{9, 3, 5}));
  ASSERT_TRUE(disk.CanReportSnapshotBitmap());
  std::vector<uint8_t> bits(3, 0x55);
  Fdisk::SnapshotBitmapRequest request;
  request.blocks_count = 20;
  request.bitmap = bits.data();
  ASSERT_EQ(disk.GetSnapshotBitmap(request).GetCode(), 0);
  EXPECT_EQ(bits, (std::vector<uint8_t>{0xFF, 0x01, 0x00}));
}

TEST(FaultInjectingDisk, ForwardsRecordsWritesAndInjectsFaults) {
  MemoryDisk inner(512, 16);
  FillPattern(inner);
  FaultInjectingDisk disk(inner);
  EXPECT_EQ(disk.GetSectorSize(), 512u);
  EXPECT_EQ(disk.GetSectorCount(), 16u);

  std::vector<uint8_t> data(3 * 512, 0x5A);
  ASSERT_EQ(disk.Op(DiskOp::Write, 4, data.data(), 3).GetCode(), 0);
  EXPECT_EQ(inner.bytes()[4 * 512], 0x5A);

  disk.AddBadSector(9);
  EXPECT_NE(disk.Op(DiskOp::Write, 8, data.data(), 3).GetCode(), 0);
  EXPECT_EQ(inner.bytes()[8 * 512], 0x5A) << "the sector before the bad one is written";
  EXPECT_NE(inner.bytes()[9 * 512], 0x5A);
  std::vector<uint8_t> out(600);
  EXPECT_NE(disk.ReadRange(8, 500, 100, out.data()).GetCode(), 0) << "ranged reads see the faults";

  disk.FailWriteNumber(1);
  EXPECT_NE(disk.Op(DiskOp::Write, 0, data.data(), 1).GetCode(), 0);
  EXPECT_NE(inner.bytes()[0], 0x5A);
  disk.SetReadOnly(true);
  EXPECT_NE(disk.Op(DiskOp::Write, 1, data.data(), 1).GetCode(), 0);

  using W = FaultInjectingDisk::WriteRecord;
  EXPECT_EQ(disk.writes(), (std::vector<W>{{4, 3}, {8, 3}, {0, 1}, {1, 1}}));
}

TEST(FaultInjectingDisk, SnapshotPositionOfTheWrappedDiskBelongsToTheWrapper) {
  MemoryDisk inner(512, 16);
  inner.SetSnapshotPosition(&inner, 42);
  FaultInjectingDisk disk(inner);
  Fdisk::SimpleDisk* owner = nullptr;
  uint64_t position = 0;
  ASSERT_EQ(disk.GetSnapshotPosition(owner, position).GetCode(), 0);
  EXPECT_EQ(owner, &disk);
  EXPECT_EQ(position, 42u);
}

}  // namespace
