// A snapshot test disk: serves a frozen copy of another disk's sectors and reports the ext block bitmap of that copy.
#include "support/frozen_copy_disk.h"

#include <algorithm>
#include <cstring>

namespace orvik_test {
namespace {

constexpr unsigned kSiteFile = 0x30200019;
constexpr int kInternal = 0x70001;

std::vector<uint8_t> CopyAll(Fdisk::SimpleDisk& live) {
  const uint32_t sector = live.GetSectorSize();
  const uint64_t count = live.GetSectorCount();
  std::vector<uint8_t> bytes(static_cast<size_t>(sector * count));
  constexpr uint64_t kPiece = 2048;
  for (uint64_t s = 0; s < count; s += kPiece) {
    const uint64_t n = std::min(kPiece, count - s);
    const Common::Error e = live.Op(Fdisk::DiskOp::Read, s, bytes.data() + s * sector, n);
    if (e.GetCode() != 0) return {};
  }
  return bytes;
}

}  // namespace

FrozenCopyDisk::FrozenCopyDisk(Fdisk::SimpleDisk& live) : MemoryDisk(live.GetSectorSize(), CopyAll(live)) {}

bool FrozenCopyDisk::CanReportSnapshotBitmap() { return can_report_; }

Common::Error FrozenCopyDisk::GetSnapshotBitmap(Fdisk::SnapshotBitmapRequest& r) {
  ++bitmap_requests_;
  if (fail_next_) {
    fail_next_ = false;
    return Common::Error(1, kSiteFile, 0x40001, "snapshot bitmap not available");
  }
  std::vector<uint8_t>& copy = bytes();
  const uint64_t bs = r.block_size;
  if (r.bitmap == nullptr || r.groups == nullptr || bs < 1024 || bs > 65536 || r.blocks_per_group == 0 ||
      r.blocks_per_group > 8 * bs || uint64_t{r.blocks_count} * bs > copy.size() || r.first_data_block >= r.blocks_count)
    return Common::Error(2, kSiteFile, kInternal, "Internal error: bad snapshot bitmap request");
  std::memset(r.bitmap, 0, (size_t{r.blocks_count} + 7) / 8);
  auto set = [&](uint64_t b) { r.bitmap[b / 8] = static_cast<uint8_t>(r.bitmap[b / 8] | (1u << (b % 8))); };
  for (uint64_t b = 0; b < r.first_data_block; ++b) set(b);
  for (uint32_t g = 0; g < r.group_count; ++g) {
    if (r.groups[g].block_bitmap_uninit != 0) continue;
    const uint64_t where = r.groups[g].block_bitmap_block;
    if (where >= r.blocks_count) return Common::Error(3, kSiteFile, kInternal, "Internal error: bitmap outside the volume");
    const uint8_t* bits = copy.data() + where * bs;
    const uint64_t first = r.first_data_block + uint64_t{g} * r.blocks_per_group;
    for (uint32_t i = 0; i < r.blocks_per_group && first + i < r.blocks_count; ++i)
      if ((bits[i / 8] >> (i % 8)) & 1) set(first + i);
  }
  if (after_bitmap_) after_bitmap_(r, copy);
  return Common::Error();
}

}  // namespace orvik_test
