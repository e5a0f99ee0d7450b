// The least placement a JFS copy or shrink in place fits on: a lower bound from the format's layout, then the resize's own planning asked at candidate sizes on a destination that stops at its first write.
#include "fs/jfs/jfs_least_size.h"

#include "engine/engine_errors.h"
#include "fs/jfs/jfs_format.h"
#include "fs/jfs/jfs_processor.h"
#include "fs/jfs/jfs_resize.h"
#include "fs/jfs/jfs_structures.h"

#include <orvik/simple_disk.h>

#include <algorithm>
#include <cstring>

namespace resizer {
namespace jfs {
namespace {

constexpr unsigned kSiteFile = 0x90100030;
constexpr uint64_t kMaxBlocks = 0xFFFFFFFFu;

// A destination that holds nothing of its own: reads give the sectors of
// `below` (zeros without it or past its end), and the first write is refused
// and remembered. A resize that reaches it has planned every place, so the
// size it was given is accepted; nothing reaches a real disk.
class StopAtFirstWrite : public Fdisk::SimpleDisk {
 public:
  StopAtFirstWrite(uint32_t sector_size, uint64_t sectors, Fdisk::SimpleDisk* below)
      : below_(below), below_sectors_(below != nullptr ? below->GetSectorCount() : 0) {
    SetSectorSize(sector_size);
    SetSectorCount(sectors);
  }
  bool write_reached() const { return write_reached_; }

  Common::Error Op(Fdisk::DiskOp op, uint64_t sector, void* buffer, uint64_t count) override {
    if (sector > GetSectorCount() || count > GetSectorCount() - sector)
      return Common::Error(1, kSiteFile, kInternalError, "Internal error: request outside the device");
    if (op == Fdisk::DiskOp::Read) {
      if (count != 0 && buffer == nullptr) return Common::Error(2, kSiteFile, kInternalError, "Internal error: no buffer");
      const uint64_t through = sector < below_sectors_ ? std::min(count, below_sectors_ - sector) : 0;
      if (through != 0) {
        Common::Error e = below_->Op(op, sector, buffer, through);
        if (e.GetCode() != 0) return e;
      }
      std::memset(static_cast<uint8_t*>(buffer) + through * GetSectorSize(), 0, (count - through) * GetSectorSize());
      return Common::Error();
    }
    if (op == Fdisk::DiskOp::Write) write_reached_ = true;
    return Common::Error(3, kSiteFile, kInternalError, "Internal error: the planning probe writes nothing");
  }

 private:
  Fdisk::SimpleDisk* below_;
  uint64_t below_sectors_;
  bool write_reached_ = false;
};

// Plans a resize of `source` onto `sectors` sectors from `start` of `disk`:
// whether it reached its first write.
bool PlannedThrough(JFSProcessor& source, StopAtFirstWrite& disk, uint64_t start, uint64_t sectors) {
  JFSProcessor destination;
  destination.SetPlacement(&disk, source.sector_size(), start, sectors, nullptr, nullptr, nullptr, nullptr);
  try {
    destination.CalculateParameters(nullptr, &source);
    ResizeVolume(source, destination);
  } catch (const Canceled&) {
    throw;
  } catch (const Common::Error&) {
    // A refusal comes before any write; the probe's own refusal after it.
    return disk.write_reached();
  }
  return disk.write_reached();
}

// The blocks the format's layout of `blocks` blocks leaves after its fixed
// metadata, the fileset's first inode extent and inode-map pages; empty where
// the format refuses the size.
std::optional<uint64_t> RoomAfterFixedArea(const JFSProcessor& source, uint64_t blocks) {
  const SuperblockGeometry& g = source.geometry();
  try {
    const SuperblockGeometry d = PlanFormat(source.sector_size(), blocks * g.sectors_per_block, g.sectors_per_block);
    return uint64_t{d.blocks} - d.first_data_block;
  } catch (const FormatImpossible&) {
    return std::nullopt;
  }
}

// The least block count whose layout has room for `payload` blocks. The room
// of n + k blocks is at most the room of n blocks plus k (the log, the fsck
// area and the fixed metadata never shrink as the size grows), so a step of
// the room still missing passes over no size that would have it.
uint64_t LowerBound(const JFSProcessor& source, uint64_t payload) {
  const uint64_t block_size = source.geometry().block_size;
  uint64_t n = std::max<uint64_t>(payload, (16u << 20) / block_size);
  while (n <= kMaxBlocks) {
    const std::optional<uint64_t> room = RoomAfterFixedArea(source, n);
    if (room && *room >= payload) return n;
    n += room && *room < payload ? payload - *room : 1;
  }
  return kMaxBlocks;
}

}  // namespace

uint64_t LeastPayloadBlocks(const JFSProcessor& source) {
  const VolumeCollections& c = source.collections();
  const SuperblockGeometry& g = source.geometry();
  // Blocks set in either map, each counted once.
  uint64_t used = c.data.CountSet(0, c.data.End());
  for (uint32_t b = c.index.FindNextSet(0, c.index.End()); b != kBitNotFound; b = c.index.FindNextSet(b + 1, c.index.End()))
    if (!c.data.Test(b)) ++used;
  // Extents beyond the first, which the layout's fixed area holds.
  const uint64_t inodes = c.used_inodes.CountSet(0, c.used_inodes.End());
  const uint64_t extents = (inodes + kInodesPerExtent - 1) / kInodesPerExtent;
  const uint64_t blocks_per_extent = kInodeExtentBytes / g.block_size;
  return used + (extents > 1 ? extents - 1 : 0) * blocks_per_extent;
}

bool CopyFits(JFSProcessor& source, uint64_t sectors) {
  StopAtFirstWrite disk(source.sector_size(), sectors, nullptr);
  return PlannedThrough(source, disk, 0, sectors);
}

bool ShrinkFits(JFSProcessor& source, uint64_t sectors) {
  Fdisk::SimpleDisk* below = source.disk();
  if (below == nullptr) ThrowInternalError(5, kSiteFile, "Internal error: JFS least size of a volume without a disk");
  StopAtFirstWrite view(source.sector_size(),
                        std::max({below->GetSectorCount(), source.start() + source.fs_size(), source.start() + sectors}),
                        below);
  // The source reads through the view for the probe only.
  struct Restore {
    JFSProcessor& p;
    ~Restore() { p.SetPlanningView(nullptr); }
  } restore{source};
  source.SetPlanningView(&view);
  return PlannedThrough(source, view, source.start(), sectors);
}

std::optional<uint32_t> LeastSizeBlocks(JFSProcessor& source) {
  if (!source.check_done()) ThrowInternalError(4, kSiteFile, "Internal error: JFS least size before the full check");
  const uint64_t spb = source.geometry().sectors_per_block;
  // A size both a copy and (below the volume's own size) a shrink in place accept.
  const uint64_t own = source.fs_size() / spb;
  const auto fits = [&](uint64_t blocks) {
    return blocks <= kMaxBlocks && CopyFits(source, blocks * spb) && (blocks >= own || ShrinkFits(source, blocks * spb));
  };
  const uint64_t start = LowerBound(source, LeastPayloadBlocks(source));
  const uint64_t limit = std::min<uint64_t>(kMaxBlocks, std::max<uint64_t>(4 * uint64_t{source.geometry().blocks}, start));
  // 1. A refused and an accepted size, the first as close below the second
  // as the doubling steps find them.
  uint64_t refused = 0, accepted = 0;
  if (fits(start)) {
    accepted = start;
    for (uint64_t step = 1;; step *= 2) {
      const uint64_t n = accepted > step ? accepted - step : 0;
      if (n == 0 || !fits(n)) {
        refused = n;
        break;
      }
      accepted = n;
    }
  } else {
    refused = start;
    for (uint64_t step = 1;; step *= 2) {
      if (refused >= limit) return std::nullopt;
      const uint64_t n = std::min(refused + step, limit);
      if (fits(n)) {
        accepted = n;
        break;
      }
      refused = n;
    }
  }
  // 2. Halving keeps one refused below one accepted size.
  while (accepted - refused > 1) {
    const uint64_t middle = refused + (accepted - refused) / 2;
    (fits(middle) ? accepted : refused) = middle;
  }
  return static_cast<uint32_t>(accepted);
}

}  // namespace jfs
}  // namespace resizer
