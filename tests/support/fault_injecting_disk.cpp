// A sector-device wrapper for tests: forwards to another disk, records writes and injects faults.
#include "support/fault_injecting_disk.h"

namespace orvik_test {
namespace {

constexpr unsigned kSiteFile = 0x30200011;
constexpr int kInternal = 0x70001;

}  // namespace

Common::Error FaultInjectingDisk::Op(Fdisk::DiskOp op, uint64_t sector, void* buffer, uint64_t count) {
  uint64_t good = count;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (op == Fdisk::DiskOp::Write) {
      writes_.push_back({sector, count});
      if (read_only_) return Common::Error(1, kSiteFile, kInternal, "Internal error: read-only disk");
      if (fail_write_countdown_ > 0 && --fail_write_countdown_ == 0)
        return Common::Error(2, kSiteFile, kInternal, "Internal error: injected write failure");
    } else if (op == Fdisk::DiskOp::Read) {
      ++reads_;
    }
    auto bad = bad_sectors_.lower_bound(sector);
    if (bad != bad_sectors_.end() && count > 0 && *bad - sector < count) good = *bad - sector;
  }
  if (good == count) return inner_.Op(op, sector, buffer, count);
  if (good > 0) {
    Common::Error error = inner_.Op(op, sector, buffer, good);
    if (error.GetCode() != 0) return error;
  }
  return Common::Error(3, kSiteFile, kInternal, "Internal error: bad sector");
}

Common::Error FaultInjectingDisk::GetSnapshotPosition(Fdisk::SimpleDisk*& owner, uint64_t& position) {
  Common::Error error = inner_.GetSnapshotPosition(owner, position);
  // The wrapper stands for the wrapped disk: a position owned by it is ours.
  if (owner == &inner_) owner = this;
  return error;
}

void FaultInjectingDisk::AddBadSector(uint64_t sector) {
  std::lock_guard<std::mutex> lock(mutex_);
  bad_sectors_.insert(sector);
}

void FaultInjectingDisk::FailWriteNumber(uint64_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  fail_write_countdown_ = n;
}

void FaultInjectingDisk::SetReadOnly(bool read_only) {
  std::lock_guard<std::mutex> lock(mutex_);
  read_only_ = read_only;
}

std::vector<FaultInjectingDisk::WriteRecord> FaultInjectingDisk::writes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writes_;
}

uint64_t FaultInjectingDisk::reads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reads_;
}

}  // namespace orvik_test
