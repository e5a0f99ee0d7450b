// A snapshot test disk: serves a frozen copy of another disk's sectors and reports the ext block bitmap of that copy.
#pragma once

#include "support/memory_disk.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace orvik_test {

// The frozen copy is taken at construction: every sector of `live` is read
// once, and later writes to `live` are not seen. Reads come from the copy;
// writes go to the copy too (a snapshot disk never writes its origin).
//
// GetSnapshotBitmap answers from the copy's own group bitmaps, as a snapshot
// driver that watches the volume's bitmaps would: blocks below the first data
// block set, then for every group whose block bitmap is initialised the first
// blocks-per-group bits of its bitmap block (bounded by the block count); an
// uninitialised group's bits stay clear. A request whose geometry does not
// fit the copy fails with an error value.
//
// Test hooks: SetCanReport(false) makes the capability query answer false;
// FailNextBitmap makes the next request fail; the after-bitmap hook runs once
// the bits are written, with the request and the copy's bytes (to clear a
// bit or change the frozen superblock). bitmap_requests() counts the calls.
// Safe for concurrent use only as MemoryDisk is; the hooks run unlocked.
class FrozenCopyDisk : public MemoryDisk {
 public:
  explicit FrozenCopyDisk(Fdisk::SimpleDisk& live);

  bool CanReportSnapshotBitmap() override;
  Common::Error GetSnapshotBitmap(Fdisk::SnapshotBitmapRequest& request) override;

  void SetCanReport(bool can) { can_report_ = can; }
  void FailNextBitmap() { fail_next_ = true; }
  using AfterBitmap = std::function<void(Fdisk::SnapshotBitmapRequest&, std::vector<uint8_t>&)>;
  void SetAfterBitmap(AfterBitmap hook) { after_bitmap_ = std::move(hook); }
  uint32_t bitmap_requests() const { return bitmap_requests_; }

 private:
  bool can_report_ = true;
  bool fail_next_ = false;
  AfterBitmap after_bitmap_;
  uint32_t bitmap_requests_ = 0;
};

}  // namespace orvik_test
