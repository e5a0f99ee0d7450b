// A copy-on-write view of a disk: reads come from the disk below, writes stay in memory and never reach it.
#pragma once

#include <orvik/simple_disk.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace resizer {

// OverlayDisk shows `base` with the sectors written to the view in their
// place; `base` is only ever read. A run written with one byte value in every
// position (an emptied log, zeroed sectors) is kept as that byte alone, any
// other run as its bytes. The bytes kept are bounded by `limit`: a write that
// would pass it fails with NotEnoughMemory (0x70002) and changes nothing.
// Requests outside the disk and codes other than Read and Write fail with an
// error value. Safe for concurrent use (one mutex guards the written runs);
// `base` must outlive the view.
class OverlayDisk final : public Fdisk::SimpleDisk {
 public:
  OverlayDisk(Fdisk::SimpleDisk* base, uint64_t limit);

  Common::Error Op(Fdisk::DiskOp op, uint64_t sector, void* buffer, uint64_t count) override;

  // Bytes of written data kept (a filled run counts one byte).
  uint64_t kept_bytes() const;
  // Sectors the view holds in place of the base's.
  uint64_t written_sectors() const;

 private:
  // Sectors [first, first + count) of the view: either `fill` in every byte
  // (data empty) or `data`, count sectors long.
  struct Run {
    uint64_t count = 0;
    uint8_t fill = 0;
    std::vector<uint8_t> data;
  };
  // Cuts the runs so that none covers [from, to): the parts outside stay.
  void Remove(uint64_t from, uint64_t to);
  static uint64_t Bytes(const Run& run) { return run.data.empty() ? 1 : run.data.size(); }

  Fdisk::SimpleDisk* base_;
  uint64_t limit_;
  mutable std::mutex mutex_;
  std::map<uint64_t, Run> runs_;  // by first sector; guarded by mutex_
  uint64_t kept_ = 0;             // guarded by mutex_
  uint64_t sectors_ = 0;          // guarded by mutex_
};

}  // namespace resizer
