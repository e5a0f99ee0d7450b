// FAT resize, the copying batches of pass 1: the blocks read (directories converted for the destination) into the
// engine mover's batch and handed to it with their planned clusters; the fixed root's data given to the destination.
#include <cstring>

#include "engine/engine_errors.h"
#include "fs/fat/fat_resizer.h"
#include "fs/fat/fat_structures.h"

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x50100065;

constexpr char kCopyFailedText[] = "Internal error: error during second pass";

}  // namespace

void FatDestinationLayout::WriteRootDirectory(const uint8_t* data, uint32_t entries) {
  if (!p_.geometry->root.fixed())
    ThrowInternalError(1, kSiteFile, "Internal error: root directory is not special (write)");
  p_.boot->StoreFixedRoot(data, entries, p_.geometry->root_sectors, p_.sector_size);
}

uint32_t FatResizer::CopyableEntries(const Batch& b, uint32_t n) const {
  for (uint32_t j = 0; same_disk_ && j < n; j += b.q) {
    const std::optional<uint32_t> d = PlannedCluster(b, j);
    if (d.has_value() && UnreadUnder(*d)) return j;
  }
  return n;
}

uint32_t FatResizer::AssembleBatch(Batch& b, PassCursor& c, uint8_t* data, uint64_t* clusters, uint32_t& held) {
  // NOTE: the entries carried at the list's front are the clusters the mover
  // held: their data lies at the front of `data`.
  b.data = data;
  uint32_t n = 0, fresh = 0;
  while (NextBatch(b, c, n, fresh)) {
    blocks_->ReadBlocks(b.data + size_t{fresh} * b.unit, b.list.data() + fresh, n - fresh, map_);
    const uint32_t end = CopyableEntries(b, n);
    if (end == 0) throw Common::Error(9, kSiteFile, 0x70001, kCopyFailedText);
    const uint32_t written = TargetsOf(b, end, b.data, clusters);
    // The entries that wait: their data follows the clusters written.
    const size_t cluster_bytes = b.unit * b.q;
    if (n != end && written * cluster_bytes != size_t{end} * b.unit)
      std::memmove(b.data + written * cluster_bytes, b.data + size_t{end} * b.unit, size_t{n - end} * b.unit);
    CarryTail(b, c, n, end);
    if (c.carried % b.q != 0) ThrowInternalError(12, kSiteFile, "Internal error: a batch ends inside a cluster");
    if (written != 0) {
      held = c.carried / b.q;
      return written;
    }
    // Only the fixed root's data: the waiting entries stay at the front.
  }
  held = 0;
  return 0;
}

FatResizer::Target FatResizer::TargetOf(const Batch& b, uint32_t j) const {
  if (clustered_root_ && b.InRoot(j)) {
    const uint64_t r = static_cast<uint64_t>((int64_t{j} - *b.root_pos) / b.q);
    if (r >= root_map_.Count()) ThrowInternalError(10, kSiteFile, "Internal error: no root block");
    return {Target::Place::Cluster, root_map_.Get(static_cast<uint32_t>(r))};
  }
  const FatListEntry entry = FatListEntry::Of(b.list[j]);
  if (const std::optional<uint32_t> block = entry.block()) {
    // The blocks of a root moved into the fixed root are written there as
    // one run: its first block, then the rest.
    const uint32_t first = blocks_->FirstBlockIndex(*block);
    if (const std::optional<uint32_t> cluster = map_.Cluster(first)) return {Target::Place::Cluster, *cluster};
    if (map_.InFixedRoot(first, true)) return {Target::Place::FixedRoot, 0};
    if (map_.InFixedRoot(first, false)) return {Target::Place::RootRest, 0};
    ThrowInternalError(11, kSiteFile, "Internal error: a block to be written was not placed");
  }
  return {entry.is_fixed_root() ? Target::Place::FixedRoot : Target::Place::RootRest, 0};
}

uint32_t FatResizer::TargetsOf(const Batch& b, uint32_t end, uint8_t* data, uint64_t* clusters) {
  const size_t cluster_bytes = b.unit * b.q;
  const uint32_t entries_per_cluster = static_cast<uint32_t>(cluster_bytes / fat::kDirEntrySize);
  uint32_t written = 0;
  for (uint32_t j = 0; j < end;) {
    const Target target = TargetOf(b, j);
    const uint8_t* from = data + size_t{j} * b.unit;
    if (target.place == Target::Place::FixedRoot) {
      // The fixed root's start and the rest after it: the root's data,
      // handed to the destination (written with its metadata).
      uint32_t run = 1;
      while (j + run * b.q < end && TargetOf(b, j + run * b.q).place == Target::Place::RootRest) ++run;
      dest_.WriteRootDirectory(from, run * entries_per_cluster);
      j += run * b.q;
      continue;
    }
    if (target.place == Target::Place::RootRest || target.cluster >= new_.block_count())
      ThrowInternalError(2, kSiteFile, "Internal error: invalid number of block to be written");
    uint8_t* to = data + size_t{written} * cluster_bytes;
    if (to != from) std::memmove(to, from, cluster_bytes);
    clusters[written++] = target.cluster;
    j += b.q;
  }
  return written;
}

}  // namespace resizer
