// Destination shift and stay-in-place groups of an NTFS resize to larger clusters.
//
// ShiftDestination, in this order:
//   1. the metadata gap right after the boot clusters (kept when it stops early);
//   2. only on one disk: the smallest forward move s0 that puts the
//      destination's start on the source's cluster grid, and the slack that
//      bounds any further move (none with keep_alignment);
//   3. the source clusters [lo, hi) that lie inside the destination past its
//      boot clusters whatever the move;
//   4. one tally per residue mod r of the groups that could stay (their ranks
//      at their slot offsets), and the move of s0 + j source clusters whose
//      residue holds the most data, the smallest move among equals;
//   5. the new start, sizes, cluster count and free clusters;
//   6. the stay zone [first, end) and its bitmap;
//   7. the gap behind the zone, or over the window with the fewest stay
//      clusters, whose groups then move;
//   8. the stay holes and the compacted table of the moving groups.
#include "fs/ntfs/ntfs_destination_shift.h"

#include "engine/engine_errors.h"

#include <algorithm>
#include <vector>

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x6010004A;

// Clusters of a bitmap of `bits` bits at `cluster_bytes` bytes per cluster.
uint32_t BitmapClusters(uint32_t bits, uint64_t cluster_bytes) {
  return bits == 0 ? 0 : static_cast<uint32_t>((uint64_t{bits} - 1) / (cluster_bytes * 8) + 1);
}

// a mod m in 0 .. m - 1.
int64_t Mod(int64_t a, int64_t m) {
  int64_t v = a % m;
  return v < 0 ? v + m : v;
}

struct PhaseTally {
  uint32_t slots = 0;
  uint32_t groups = 0;
  int64_t smallest = INT64_MAX;
  int64_t largest = 0;
};

}  // namespace

int64_t GetStayPosition(ClusterGroups& groups, uint32_t g, int64_t lowest, int64_t highest, int64_t phase) {
  if (groups.MethodCode(g) != 0) return -1;
  const uint32_t r = groups.Geometry().ratio;
  int64_t first = -1;
  for (uint32_t k = 0; k < r; ++k) {
    const uint32_t v = groups.Slot(g * r + k);
    if (v == ClusterSlotArray::kEmpty) break;
    if (v == ClusterSlotArray::kHole) continue;
    const int64_t p = int64_t{groups.GetClusterOfRank(v)} + r - k;
    if (first < 0) {
      if (p < lowest || p > highest || (phase >= 0 && Mod(p, r) != phase)) return -1;
      first = p;
    } else if (p != first) {
      return -1;
    }
  }
  if (first < 0) ThrowInternalError(1, kSiteFile, "Internal error: empty destination block");
  return first;
}

uint32_t StayPlan::StayCluster(uint32_t source_cluster, uint64_t source_start, uint32_t source_spc,
                               uint32_t ratio) const {
  // Source cluster c lies at source cluster p counted from the destination's start.
  const int64_t delta = static_cast<int64_t>(source_start) - static_cast<int64_t>(destination_start);
  const int64_t offset = delta >= 0 ? delta / source_spc : -((-delta) / source_spc);
  const int64_t p = int64_t{source_cluster} + offset;
  if (stay_groups == 0 || p < 0 || p / ratio > 0xFFFFFFFFll || !stay_window_->Test(static_cast<uint32_t>(p / ratio)))
    ThrowInternalError(2, kSiteFile, "Internal error: non-first block in NTFSProcessor::RemapBlock #2");
  const uint32_t g = static_cast<uint32_t>(p / ratio);
  const uint32_t k = static_cast<uint32_t>(p % ratio);
  if (k != 0) {
    const uint32_t from = ratio * stay_index_->CountSet(0, g);
    if (stay_holes_.CountSet(from, from + k) != k)
      ThrowInternalError(3, kSiteFile, "Internal error: non-first block in NTFSProcessor::RemapBlock #3");
  }
  return g;
}

void ShiftDestination(StayPlan& plan, ClusterGroups& groups, const DestinationShiftInput& in) {
  const ClusterGroupGeometry& geo = groups.Geometry();
  const uint32_t r = geo.ratio;
  const int64_t sspc = geo.source_sectors_per_cluster;
  const int64_t dspc = geo.destination_sectors_per_cluster;
  const uint32_t data_groups = groups.Groups();

  // 1. The gap after the boot clusters.
  if (in.destination_clusters < in.destination_free ||
      in.destination_clusters - in.destination_free < in.data_groups)
    ThrowInternalError(4, kSiteFile, "Internal error: destination free clusters miscalculated");
  const uint32_t meta = in.destination_clusters - in.destination_free - in.data_groups;
  plan.shift = 0;
  plan.destination_start = in.destination_start;
  plan.destination_size = in.destination_size;
  plan.destination_clusters = in.destination_clusters;
  plan.destination_free = in.destination_free;
  plan.gap_start = plan.gap_from = in.destination_boot_clusters;
  plan.gap_end = plan.gap_start + meta;
  plan.data_clusters = data_groups;
  plan.stay_groups = 0;

  // 2. The smallest move onto the source's grid and the room for more.
  if (!in.same_disk) return;
  const int64_t S = static_cast<int64_t>(in.source_start);
  const int64_t D = static_cast<int64_t>(in.destination_start);
  int64_t shift0 = Mod(S, sspc) - Mod(D, sspc);
  if (shift0 < 0) shift0 += sspc;
  const int64_t slack =
      in.keep_alignment ? 0
                        : static_cast<int64_t>(in.destination_size) -
                              dspc * (int64_t{in.destination_clusters} - in.destination_free) - 1;
  if (slack < shift0) return;
  const int64_t max_extra = std::min<int64_t>((slack - shift0) / sspc, r - 1);

  // 3. Source clusters that lie inside the destination past its boot clusters.
  const int64_t size = static_cast<int64_t>(in.destination_size);
  const int64_t lo = (std::max(S, D + shift0) + dspc * in.destination_boot_clusters - S) / sspc;
  const int64_t hi = std::min<int64_t>((std::max(S, D + size - shift0 - 1) - S) / sspc, in.source_clusters);
  if (lo >= hi) return;
  const CountedBitmap<Bitmap>& used = groups.UsedIndex();
  if (used.CountSet(static_cast<uint32_t>(lo), static_cast<uint32_t>(hi)) == 0) return;

  // 4. The tallies and the best move.
  std::vector<PhaseTally> tally(r);
  for (uint32_t g = 0; g < data_groups; ++g) {
    const int64_t p = GetStayPosition(groups, g, lo + r, hi, -1);
    if (p < 0) continue;
    PhaseTally& t = tally[static_cast<size_t>(Mod(p, r))];
    for (uint32_t k = 0; k < r; ++k)
      if (groups.Slot(g * r + k) != ClusterSlotArray::kHole) ++t.slots;
    ++t.groups;
    t.smallest = std::min(t.smallest, p);
    t.largest = std::max(t.largest, p);
  }
  int64_t phase = Mod(D + shift0 - S, dspc);
  if (phase % sspc != 0) ThrowInternalError(5, kSiteFile, "Internal error: min shift miscalculated");
  phase /= sspc;
  int64_t best_j = 0;
  uint32_t best = 0;
  for (int64_t j = 0; j <= max_extra; ++j) {
    const uint32_t slots = tally[static_cast<size_t>(Mod(phase + j, r))].slots;
    if (slots > best) {
      best = slots;
      best_j = j;
    }
  }
  if (best == 0) return;

  // 5. The shifted destination.
  phase = Mod(phase + best_j, r);
  const int64_t shift = shift0 + best_j * sspc;
  plan.shift = static_cast<uint64_t>(shift);
  plan.destination_start = in.destination_start + plan.shift;
  plan.destination_size = in.destination_size - plan.shift;
  plan.destination_clusters =
      static_cast<uint32_t>(std::min<uint64_t>((plan.destination_size - 1) / static_cast<uint64_t>(dspc), 0xFFFFFF00u));
  const uint64_t cluster_bytes = uint64_t{in.bytes_per_sector} * static_cast<uint64_t>(dspc);
  const uint64_t needed = uint64_t{in.log_file_clusters} + in.data_groups +
                          BitmapClusters(plan.destination_clusters, cluster_bytes) +
                          BitmapClusters(in.record_count, cluster_bytes);
  if (needed > plan.destination_clusters)
    ThrowInternalError(6, kSiteFile, "Internal error: destination free clusters miscalculated");
  plan.destination_free = static_cast<uint32_t>(plan.destination_clusters - needed);
  groups.SetDestinationStart(plan.destination_start);
  const int64_t D2 = static_cast<int64_t>(plan.destination_start);

  // 6. The stay zone.
  const PhaseTally& T = tally[static_cast<size_t>(phase)];
  const int64_t first_sector = S + sspc * T.smallest - dspc - D2;
  const int64_t end_sector = S + sspc * T.largest - D2;
  if (!(first_sector < end_sector) || first_sector < 0 || first_sector % dspc != 0 || end_sector % dspc != 0 ||
      end_sector / dspc > plan.destination_clusters)
    ThrowInternalError(7, kSiteFile, "Internal error: min/max block miscalculated");
  const uint32_t first = static_cast<uint32_t>(first_sector / dspc);
  const uint32_t end = static_cast<uint32_t>(end_sector / dspc);
  plan.first_ = first;
  plan.stay_bitmap_.Reset(end - first);
  // NOTE: two groups of different files may claim one cluster (the holes of
  // one at the other's clusters): the first in table order stays, the others
  // move, or zeroing the first one's holes would wipe the others' data.
  uint32_t claims = 0;
  for (uint32_t g = 0; g < data_groups; ++g) {
    const int64_t p = GetStayPosition(groups, g, lo + r, hi, phase);
    if (p < 0) continue;
    ++claims;
    const uint32_t bit = static_cast<uint32_t>((p - T.smallest) / r);
    if (plan.stay_bitmap_.Test(bit)) continue;
    plan.stay_bitmap_.Set(bit);
    ++plan.stay_groups;
  }
  if (claims != T.groups)
    ThrowInternalError(8, kSiteFile, "Internal error: exact block count miscalculated");
  auto stays = [&](uint32_t c) { return c >= first && c < end && plan.stay_bitmap_.Test(c - first); };

  // 7. The gap: behind the zone, or over the window with the fewest stay clusters.
  if (first < plan.gap_end) {
    if (plan.destination_clusters - end >= meta) {
      plan.gap_start = end;
      plan.gap_end = end + meta;
    } else {
      auto count_in = [&](uint32_t from, uint32_t to) {
        const uint32_t a = std::max(from, first), b = std::min(to, end);
        return a < b ? plan.stay_bitmap_.CountSet(a - first, b - first) : 0u;
      };
      uint32_t c = count_in(plan.gap_start, plan.gap_end);
      uint32_t least = c;
      for (uint32_t i = plan.gap_start; c != 0 && uint64_t{i} + meta < plan.destination_clusters;) {
        if (stays(i)) --c;
        if (stays(i + meta)) ++c;
        ++i;
        if (c < least) {
          least = c;
          plan.gap_start = i;
        }
      }
      plan.gap_end = plan.gap_start + meta;
      if (least > 0) {
        plan.stay_groups -= least;
        const uint32_t a = std::max(plan.gap_start, first), b = std::min(plan.gap_end, end);
        if (a < b) plan.stay_bitmap_.MarkRange(a - first, b - first, false);
      }
    }
  }
  plan.data_clusters = data_groups - plan.stay_groups;
  plan.stay_window_ = std::make_unique<BitmapWindow>(&plan.stay_bitmap_, first);
  plan.stay_index_ = std::make_unique<CountedBitmap<BitmapWindow>>(plan.stay_window_.get());
  plan.gap_from = plan.gap_start - plan.StaysBelow(plan.gap_start);

  // 8. Stay holes and the moving groups, compacted in order.
  ClusterSlotArray& slots = groups.Slots();
  const bool codes = groups.HasDecompressionMap();
  Bitmap claimed(end - first);
  uint32_t out = 0;
  for (uint32_t g = 0; g < data_groups; ++g) {
    const int64_t p = GetStayPosition(groups, g, lo + r, hi, phase);
    const int64_t d = p < 0 ? -1 : (p - T.smallest) / r + first;
    const bool stays_here = p >= 0 && plan.stay_bitmap_.Test(static_cast<uint32_t>(d) - first) &&
                            !claimed.Test(static_cast<uint32_t>(d) - first);
    if (!stays_here) {
      if (out != g) {
        for (uint32_t k = 0; k < r; ++k) slots.Set(out * r + k, slots.Get(g * r + k));
        if (codes) groups.Methods().Set(out, groups.Methods().Get(g));
      }
      ++out;
      continue;
    }
    claimed.Set(static_cast<uint32_t>(d) - first);
    const uint32_t base = r * plan.stay_bitmap_.CountSet(0, static_cast<uint32_t>(d) - first);
    for (uint32_t k = 0; k < r; ++k) {
      if (slots.Get(g * r + k) != ClusterSlotArray::kHole) continue;
      if (plan.stay_holes_.End() == 0) plan.stay_holes_.Reset(plan.stay_groups * r);
      plan.stay_holes_.Set(base + k);
    }
  }
  if (out != plan.data_clusters) ThrowInternalError(9, kSiteFile, "Internal error: exact block count miscalculated");
  groups.KeepGroups(out);
}

}  // namespace resizer
