// The HFS+ copy over its own sectors: the copy planned once, its writes rehearsed to list every read and write, the source pieces written before their last read held in memory, then the same writes made for real against that list.
#include "fs/hfsplus/volume/hfsplus_in_place.h"

#include "engine/buffers.h"
#include "engine/engine_errors.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace resizer {
namespace hfsplus {

namespace {
constexpr unsigned kSiteFile = 0x701000B0;
constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

[[noreturn]] void LeftPlan(unsigned site) {
  ThrowInternalError(site, kSiteFile, "Internal error: the copy over the source's sectors left its plan");
}

// One read of the source or write of the destination, in disk sectors.
struct Access {
  bool write = false;
  uint64_t first = 0;
  uint64_t count = 0;
  bool operator==(const Access& o) const { return write == o.write && first == o.first && count == o.count; }
};

// The rehearsal's list cut at every boundary inside the source's range
// [lo, hi): for each piece its first write and last read (access indexes).
class SharedPieces {
 public:
  SharedPieces(const std::vector<Access>& list, uint64_t lo, uint64_t hi) : lo_(lo), hi_(hi) {
    for (const Access& a : list) {
      uint64_t b = 0, e = 0;
      if (!Clip(a, b, e)) continue;
      bounds_.push_back(b);
      bounds_.push_back(e);
    }
    std::sort(bounds_.begin(), bounds_.end());
    bounds_.erase(std::unique(bounds_.begin(), bounds_.end()), bounds_.end());
    const size_t pieces = bounds_.empty() ? 0 : bounds_.size() - 1;
    first_write_.assign(pieces, kNever);
    last_read_.assign(pieces, kNever);
    for (uint64_t k = 0; k < list.size(); ++k)
      ForEachPiece(list[k], [&](size_t p) {
        if (list[k].write) {
          first_write_[p] = std::min(first_write_[p], k);
        } else if (last_read_[p] == kNever || last_read_[p] < k) {
          last_read_[p] = k;
        }
      });
  }

  // The piece is written over before its last read: it must be held.
  bool Held(size_t p) const {
    return first_write_[p] != kNever && last_read_[p] != kNever && first_write_[p] < last_read_[p];
  }
  uint64_t first_write(size_t p) const { return first_write_[p]; }
  uint64_t last_read(size_t p) const { return last_read_[p]; }
  uint64_t first(size_t p) const { return bounds_[p]; }
  uint64_t sectors(size_t p) const { return bounds_[p + 1] - bounds_[p]; }

  // The most sectors held at once, over the whole list.
  uint64_t PeakHeld(uint64_t accesses) const {
    std::vector<int64_t> change(accesses + 1, 0);
    for (size_t p = 0; p < first_write_.size(); ++p) {
      if (!Held(p)) continue;
      change[first_write_[p]] += static_cast<int64_t>(sectors(p));
      change[last_read_[p] + 1] -= static_cast<int64_t>(sectors(p));
    }
    int64_t now = 0, most = 0;
    for (int64_t c : change) most = std::max(most, now += c);
    return static_cast<uint64_t>(most);
  }

  bool Shared(const Access& a) const {
    uint64_t b = 0, e = 0;
    return Clip(a, b, e);
  }

  template <typename F>
  void ForEachPiece(const Access& a, F&& f) const {
    uint64_t b = 0, e = 0;
    if (!Clip(a, b, e)) return;
    auto at = std::upper_bound(bounds_.begin(), bounds_.end(), b);
    size_t p = static_cast<size_t>(at - bounds_.begin()) - 1;
    for (; p + 1 < bounds_.size() && bounds_[p] < e; ++p) f(p);
  }

 private:
  bool Clip(const Access& a, uint64_t& b, uint64_t& e) const {
    b = std::max(a.first, lo_);
    e = std::min(a.first + a.count, hi_);
    return b < e;
  }

  uint64_t lo_, hi_;
  std::vector<uint64_t> bounds_;
  std::vector<uint64_t> first_write_, last_read_;
};

}  // namespace

CopyReport CopyVolumeInPlace(const CopyVolumes& volumes, const uint8_t* source_header, const Bitmap& used,
                             const ResizePlan& plan, const SharedPlacement& placement, SharedCopyFacts* facts) {
  if (volumes.sector_size == 0) LeftPlan(2);
  // Where the copy is: planning (the disk's own sectors read, no write),
  // rehearsing its writes (listed instead of made, reads answered with
  // zeros) or writing for real (each access held against the list).
  enum class Phase { kPlanning, kRehearsal, kWriting } phase = Phase::kPlanning;
  std::vector<Access> list;
  const SharedPieces* pieces = nullptr;
  std::map<size_t, AlignedBuffer> held;
  uint64_t next = 0, first_shared = kNever;
  auto expect = [&](const Access& a) {
    if (next >= list.size() || !(list[next] == a)) LeftPlan(4);
  };

  CopyVolumes shared = volumes;
  shared.copy_from_source = nullptr;
  // NOTE: after the announcement the copy only moves bytes (kept and moved
  // blocks, tree nodes, the headers): which sectors it reads and writes no
  // longer depends on what it reads, so the rehearsal reads nothing. The
  // real run checks each access against its list all the same.
  shared.read_source = [&](uint64_t sector, uint32_t count, void* buffer) {
    const Access a{false, placement.source_start + sector, count};
    switch (phase) {
      case Phase::kPlanning:
        volumes.read_source(sector, count, buffer);
        return;
      case Phase::kRehearsal:
        std::memset(buffer, 0, uint64_t{count} * volumes.sector_size);
        list.push_back(a);
        return;
      case Phase::kWriting:
        expect(a);
        volumes.read_source(sector, count, buffer);
        pieces->ForEachPiece(a, [&](size_t p) {
          const auto h = held.find(p);
          if (h == held.end()) return;
          std::memcpy(static_cast<uint8_t*>(buffer) + (pieces->first(p) - a.first) * volumes.sector_size,
                      h->second.Get(), h->second.Size());
          if (pieces->last_read(p) == next) held.erase(h);
        });
        ++next;
        return;
    }
  };
  shared.read_destination = [&](uint64_t sector, uint32_t count, void* buffer) {
    if (phase == Phase::kRehearsal) {
      std::memset(buffer, 0, uint64_t{count} * volumes.sector_size);
      return;
    }
    volumes.read_destination(sector, count, buffer);
  };
  shared.write_destination = [&](uint64_t sector, uint32_t count, const void* buffer) {
    const Access a{true, placement.destination_start + sector, count};
    // NOTE: the copy announces its writes before the first; a write before
    // that would be one no plan covers.
    if (phase == Phase::kPlanning) LeftPlan(1);
    if (phase == Phase::kRehearsal) {
      list.push_back(a);
      return;
    }
    expect(a);
    pieces->ForEachPiece(a, [&](size_t p) {
      if (pieces->first_write(p) != next || !pieces->Held(p)) return;
      AlignedBuffer bytes(pieces->sectors(p) * volumes.sector_size, volumes.sector_size);
      volumes.read_source(pieces->first(p) - placement.source_start, static_cast<uint32_t>(pieces->sectors(p)),
                          bytes.Get());
      held.emplace(p, std::move(bytes));
    });
    if (next == first_shared && placement.disable_cancel) placement.disable_cancel();
    ++next;
    volumes.write_destination(sector, count, buffer);
  };
  shared.start_progress = [&](uint64_t total) {
    if (phase == Phase::kWriting) volumes.start_progress(total);
  };

  // 1. One planning, then its writes rehearsed.
  PlannedCopy copy(shared, source_header, used, plan);
  phase = Phase::kRehearsal;
  copy.Write();
  // 2.
  const SharedPieces cut(list, placement.source_start, placement.source_start + volumes.source_sectors);
  pieces = &cut;
  const uint64_t peak = cut.PeakHeld(list.size());
  if (peak > placement.most_held_bytes / volumes.sector_size) {
    const std::string why = "an HFS+ copy over its own sectors would hold " +
                            std::to_string((peak * volumes.sector_size) >> 20) +
                            " MiB of the source in memory (at most " +
                            std::to_string(placement.most_held_bytes >> 20) + " MiB); nothing was written";
    throw Common::Error(3, kSiteFile, kResizeImpossibleCode, why.c_str());
  }
  uint64_t shared_writes = 0;
  for (uint64_t k = 0; k < list.size(); ++k)
    if (list[k].write && cut.Shared(list[k])) {
      first_shared = std::min(first_shared, k);
      ++shared_writes;
    }
  if (facts != nullptr) {
    facts->accesses = list.size();
    facts->shared_writes = shared_writes;
    facts->most_held_sectors = peak;
  }
  // 3.
  phase = Phase::kWriting;
  CopyReport report = copy.Write();
  if (next != list.size()) LeftPlan(6);
  return report;
}

}  // namespace hfsplus
}  // namespace resizer
