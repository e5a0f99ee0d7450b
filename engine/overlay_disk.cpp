// A copy-on-write view of a disk: reads come from the disk below, writes stay in memory and never reach it.
#include "engine/overlay_disk.h"

#include "engine/engine_errors.h"

#include <algorithm>
#include <cstring>

namespace resizer {

namespace {
constexpr unsigned kSiteFile = 0x31000070;
}  // namespace

OverlayDisk::OverlayDisk(Fdisk::SimpleDisk* base, uint64_t limit) : base_(base), limit_(limit) {
  SetSectorSize(base->GetSectorSize());
  SetSectorCount(base->GetSectorCount());
}

uint64_t OverlayDisk::kept_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return kept_;
}

uint64_t OverlayDisk::written_sectors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sectors_;
}

void OverlayDisk::Remove(uint64_t from, uint64_t to) {
  const uint64_t size = GetSectorSize();
  auto it = runs_.upper_bound(from);
  if (it != runs_.begin()) --it;
  while (it != runs_.end() && it->first < to) {
    const uint64_t first = it->first, end = first + it->second.count;
    if (end <= from) {
      ++it;
      continue;
    }
    Run run = std::move(it->second);
    it = runs_.erase(it);
    kept_ -= Bytes(run);
    sectors_ -= run.count;
    const auto part = [&](uint64_t a, uint64_t b) {
      Run piece;
      piece.count = b - a;
      piece.fill = run.fill;
      if (!run.data.empty())
        piece.data.assign(run.data.begin() + static_cast<std::ptrdiff_t>((a - first) * size),
                          run.data.begin() + static_cast<std::ptrdiff_t>((b - first) * size));
      kept_ += Bytes(piece);
      sectors_ += piece.count;
      runs_.emplace(a, std::move(piece));
    };
    if (first < from) part(first, from);
    if (end > to) {
      part(to, end);
      break;
    }
  }
}

Common::Error OverlayDisk::Op(Fdisk::DiskOp op, uint64_t sector, void* buffer, uint64_t count) {
  if (op != Fdisk::DiskOp::Read && op != Fdisk::DiskOp::Write)
    return Common::Error(1, kSiteFile, kInternalError, "Internal error: unsupported operation");
  if (count > GetSectorCount() || sector > GetSectorCount() - count)
    return Common::Error(2, kSiteFile, kInternalError, "Internal error: request outside the device");
  if (count == 0) return Common::Error();
  if (buffer == nullptr) return Common::Error(3, kSiteFile, kInternalError, "Internal error: no buffer");
  const uint64_t size = GetSectorSize();
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  if (op == Fdisk::DiskOp::Read) {
    Common::Error e = base_->Op(Fdisk::DiskOp::Read, sector, buffer, count);
    if (e.GetCode() != 0) return e;
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t end = sector + count;
    auto it = runs_.upper_bound(sector);
    if (it != runs_.begin()) --it;
    for (; it != runs_.end() && it->first < end; ++it) {
      const uint64_t a = std::max(sector, it->first), b = std::min(end, it->first + it->second.count);
      if (a >= b) continue;
      uint8_t* out = bytes + (a - sector) * size;
      if (it->second.data.empty())
        std::memset(out, it->second.fill, (b - a) * size);
      else
        std::memcpy(out, it->second.data.data() + (a - it->first) * size, (b - a) * size);
    }
    return Common::Error();
  }
  const uint64_t length = count * size;
  const bool uniform = length == 1 || std::memcmp(bytes, bytes + 1, length - 1) == 0;
  const uint64_t needed = uniform ? 1 : length;
  std::lock_guard<std::mutex> lock(mutex_);
  if (needed > limit_ || kept_ > limit_ - needed)
    return Common::Error(4, kSiteFile, kNotEnoughMemoryCode,
                         "the changes held in memory would pass their limit");
  Remove(sector, sector + count);
  Run run;
  run.count = count;
  run.fill = bytes[0];
  if (!uniform) run.data.assign(bytes, bytes + length);
  kept_ += Bytes(run);
  sectors_ += count;
  runs_.emplace(sector, std::move(run));
  return Common::Error();
}

}  // namespace resizer
