// A sector-device wrapper for tests: forwards to another disk, records writes and injects faults.
#pragma once

#include <orvik/simple_disk.h>

#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

namespace orvik_test {

// Wraps any disk (an image file, a loop device, a MemoryDisk) and forwards
// every request to it, except that:
// - a read or write touching a bad sector fails, after transferring the
//   sectors before it;
// - the n-th write request from FailWriteNumber(n) on fails without writing;
// - a read-only wrapper refuses every write;
// - every write request is recorded (first sector, count), so a test can
//   check that bad input never led to a write.
// Ranged reads go through this wrapper's Op, so the faults apply to them too.
// Safe for concurrent use when the wrapped disk is.
class FaultInjectingDisk : public Fdisk::SimpleDisk {
 public:
  struct WriteRecord {
    uint64_t sector;
    uint64_t count;
    bool operator==(const WriteRecord& o) const { return sector == o.sector && count == o.count; }
  };

  explicit FaultInjectingDisk(Fdisk::SimpleDisk& inner) : inner_(inner) {}

  uint32_t GetSectorSize() const override { return inner_.GetSectorSize(); }
  uint64_t GetSectorCount() const override { return inner_.GetSectorCount(); }
  Fdisk::Locus& GetLocus() override { return inner_.GetLocus(); }
  Common::Error Op(Fdisk::DiskOp op, uint64_t sector, void* buffer, uint64_t count) override;

  uint32_t GetLegacyChunkSize() override { return inner_.GetLegacyChunkSize(); }
  Common::Error PrepareSnapshot(uint32_t value) override { return inner_.PrepareSnapshot(value); }
  Common::Error DeclareSnapshotLayout(uint32_t first_sector, uint32_t sectors_per_block, uint64_t block_count,
                                      const uint8_t* used_blocks) override {
    return inner_.DeclareSnapshotLayout(first_sector, sectors_per_block, block_count, used_blocks);
  }
  Common::Error GetSnapshotPosition(Fdisk::SimpleDisk*& owner, uint64_t& position) override;
  Common::Error GetSnapshotData(std::vector<uint64_t>& values) override { return inner_.GetSnapshotData(values); }
  bool CanReportSnapshotBitmap() override { return inner_.CanReportSnapshotBitmap(); }
  Common::Error GetSnapshotBitmap(Fdisk::SnapshotBitmapRequest& request) override {
    return inner_.GetSnapshotBitmap(request);
  }

  void AddBadSector(uint64_t sector);
  void FailWriteNumber(uint64_t n);
  void SetReadOnly(bool read_only);
  std::vector<WriteRecord> writes() const;
  uint64_t reads() const;

 private:
  Fdisk::SimpleDisk& inner_;
  mutable std::mutex mutex_;  // guards the fields below
  std::set<uint64_t> bad_sectors_;
  uint64_t fail_write_countdown_ = 0;
  bool read_only_ = false;
  std::vector<WriteRecord> writes_;
  uint64_t reads_ = 0;
};

}  // namespace orvik_test
