// The in-place zone of an NTFS resize on one disk: the used units that keep their disk position, its retry after the boot area and its undo.
//
// SetupInPlaceZone runs in the resizer (equal or smaller
// destination clusters, both volumes on one disk object):
//   1. the shift d = (source start - destination start) mod spc that lines
//      the destination's cluster grid up with the source's; none when d != 0
//      and the destination keeps its alignment;
//   2. N, the destination's clusters after the shift, and Need, what the
//      data and the rebuilt system streams take; no zone when N < Need;
//   3. the zone's bounds in absolute sectors: after the boot area, inside
//      both volumes;
//   4. its used units;
//   5. no zone when its used units hold fewer records' worth of sectors
//      than there are pending FILE records (the zone would save less than
//      the record updates cost);
//   6. the zone shrunk to its first and last used unit;
//   7. applied: the destination starts d sectors later (hidden sectors too),
//      is d sectors smaller and has N clusters, N - Need of them free;
//   8. the dry run of the records with the zone;
//   9. when the dry run refuses (FullCopyingRequired): the state restored,
//      then, with equal starts and filled holes, a zone after the boot area
//      without filled holes; otherwise the zone and its shift undone.
#include "engine/engine_errors.h"
#include "fs/ntfs/ntfs_processor.h"
#include "fs/ntfs/ntfs_resizer.h"

#include <algorithm>
#include <limits>

namespace resizer {

namespace {
constexpr unsigned kSiteFile = 0x6010005A;

// The destination's placement before the zone, for its undo.
struct ZonePlacement {
  uint64_t start, hidden_sectors, partition_size, fs_size;
  uint32_t block_count, free_blocks;
};
}  // namespace

// True when a zone is in force and the records are planned with it; false
// (no zone, the destination's placement as planned, nothing planned) otherwise.
bool NtfsResizer::SetupInPlaceZone() {
  NtfsResizeState& s = state_;
  zone_ = NtfsZoneSummary();
  zone_tried_ = true;
  if (dst_.disk() != src_.disk() || src_.disk() == nullptr || s.cluster_ratio != 1) return false;
  const uint32_t spc = dst_.sectors_per_block();
  const uint64_t source_start = src_.start(), destination_start = out_.start;

  // 1. The shift, in 0 .. spc - 1.
  const uint64_t shift = source_start >= destination_start
                             ? (source_start - destination_start) % spc
                             : (spc - (destination_start - source_start) % spc) % spc;
  zone_.shift = shift;
  if (shift != 0 && out_.plan.keep_alignment) return Refuse(NtfsZoneSummary::kAlignment);
  // The boot sector must still name the new start, and the partition must
  // hold the shift and the backup boot sector.
  if (uint64_t{out_.hidden_sectors} + shift > std::numeric_limits<uint32_t>::max() ||
      out_.partition_size <= shift + 1 || out_.fs_size <= shift)
    return Refuse(NtfsZoneSummary::kNoRoom);

  // 2. Clusters after the shift and what they must hold.
  const uint32_t n = static_cast<uint32_t>(
      std::min<uint64_t>({(out_.partition_size - shift - 1) / spc, 0xFFFFFF00u, out_.cluster_count}));
  const uint64_t need = uint64_t{out_.req_blocks[0]} + dst_.geometry().logfile_clusters + dst_.records().ClustersForBits(n) +
                        dst_.records().ClustersForBits(src_.records().record_count());
  if (n < need) return Refuse(NtfsZoneSummary::kNoRoom);

  // 3. Bounds in absolute sectors.
  const uint64_t new_start = destination_start + shift;
  const uint64_t lo =
      uint64_t{src_.geometry().boot_clusters} * src_.sectors_per_block() + std::max(source_start, new_start);
  const uint64_t hi =
      std::min(new_start + uint64_t{n} * spc, source_start + uint64_t{src_.block_count()} * src_.sectors_per_block());
  if (lo >= hi) return Refuse(NtfsZoneSummary::kEmpty);

  // 4. Its units (lo and hi lie on the grid of both volumes).
  const uint64_t first = (lo - source_start) / spc, end = (hi - source_start) / spc;
  if (end > kBitNotFound) return Refuse(NtfsZoneSummary::kEmpty);
  uint32_t u0 = static_cast<uint32_t>(first), u1 = static_cast<uint32_t>(end);
  const uint32_t used = s.unit_view->CountSet(u0, u1);
  if (used == 0) return Refuse(NtfsZoneSummary::kEmpty);

  // 5. The pending-record test.
  const uint64_t worth = uint64_t{used} * spc / src_.geometry().sectors_per_record;
  if (worth < src_.records().record_count() && src_.hashed_records().CountSet(0, src_.records().record_count()) > worth)
    return Refuse(NtfsZoneSummary::kPendingRecords);

  // 6. Shrunk to its used units.
  u0 = s.unit_view->FindNthSet(u0, 0, u1);
  u1 = s.unit_view->FindNthSet(u0, used - 1, u1) + 1;

  // 7. Applied; the destination's placement is kept for the undo.
  const uint32_t free_clusters = static_cast<uint32_t>(n - need);
  const uint32_t dest_zone_start = static_cast<uint32_t>((source_start + uint64_t{u0} * spc - new_start) / spc);
  const uint32_t dest_zone_end = static_cast<uint32_t>((source_start + uint64_t{u1} * spc - new_start) / spc);
  const ZonePlacement saved{out_.start, out_.hidden_sectors, out_.partition_size, out_.fs_size, out_.cluster_count,
                            out_.free_clusters};
  const uint32_t all_data = s.data_clusters;
  s.zone_start = u0;
  s.zone_end = u1;
  s.zone_rank = s.unit_view->CountSet(0, u0);
  s.data_clusters -= used;
  out_.start = new_start;
  out_.hidden_sectors += static_cast<uint32_t>(shift);
  out_.partition_size -= shift;
  out_.fs_size = std::min(out_.fs_size - shift, out_.partition_size);
  out_.cluster_count = n;
  out_.free_clusters = free_clusters;
  s.dest_zone_start = dest_zone_start;
  s.dest_zone_end = dest_zone_end;
  const uint32_t holes = u1 - u0 - used;
  s.zone_fill = holes > free_clusters ? holes - free_clusters : 0;

  // 8-9. The dry run; each try starts from the same MFT bitmap.
  const Bitmap mft_bitmap(state_.mft_bitmap);
  for (;;) {
    try {
      PlanRecords();
      // NOTE: the moved data and the rebuilt streams take the destination
      // clusters in rank order, those below the zone first. With fewer ranks
      // than clusters below the zone (a move down by more than they fill)
      // the rest of those clusters stays free.
      const uint64_t ranks = uint64_t{s.data_clusters} + dst_.geometry().logfile_clusters +
                             dst_.records().ClustersForBits(out_.cluster_count) +
                             dst_.records().ClustersForBits(src_.records().record_count());
      if (ranks < s.dest_zone_start) {
        s.free_below_from = static_cast<uint32_t>(ranks);
        s.free_below_to = s.dest_zone_start;
      }
      zone_.free_below = s.free_below_to - s.free_below_from;
      zone_.kept_units = s.zone_end - s.zone_start;
      zone_.zone_start = s.zone_start;
      zone_.zone_end = s.zone_end;
      zone_.outcome = zone_.outcome == NtfsZoneSummary::kRetried ? NtfsZoneSummary::kRetried
                                                                              : NtfsZoneSummary::kKept;
      return true;
    } catch (const FullCopyingRequired&) {
      state_.mft_bitmap.Assign(mft_bitmap);
      if (s.zone_fill != 0 && out_.start == src_.start() && SetupZoneAfterBootArea(all_data)) {
        zone_.outcome = NtfsZoneSummary::kRetried;
        continue;
      }
      // The undo: no zone, the destination where it was planned.
      s.zone_start = s.zone_end = s.zone_rank = s.zone_fill = 0;
      s.dest_zone_start = s.dest_zone_end = 0;
      s.data_clusters = all_data;
      out_.start = saved.start;
      out_.hidden_sectors = static_cast<uint32_t>(saved.hidden_sectors);
      out_.partition_size = saved.partition_size;
      out_.fs_size = saved.fs_size;
      out_.cluster_count = saved.block_count;
      out_.free_clusters = saved.free_blocks;
      zone_.shift = 0;
      return Refuse(NtfsZoneSummary::kDropped);
    }
  }
}

bool NtfsResizer::Refuse(NtfsZoneSummary::Outcome why) {
  zone_.outcome = why;
  zone_.shift = 0;
  return false;
}

// The zone tried when a zone with filled holes cannot be kept: from the end
// of the boot area over the first used units, as far as the destination's
// free clusters take its holes; the moved units go after it, packed, none
// into its holes. False (no zone) when there is no such zone. Only for
// volumes that start at the same sector.
bool NtfsResizer::SetupZoneAfterBootArea(uint32_t all_data) {
  NtfsResizeState& s = state_;
  const uint64_t units = uint64_t{s.unit_scale} * src_.block_count();
  const uint64_t b = uint64_t{s.unit_scale} * src_.geometry().boot_clusters;
  // [0, e) holds exactly as many free units as the destination has free clusters.
  const uint32_t limit = static_cast<uint32_t>(std::min<uint64_t>(units, kBitNotFound));
  const uint32_t e = s.unit_view->FindNthClear(0, out_.free_clusters, limit);
  if (e == kBitNotFound || e >= units || uint64_t{e} < b + out_.free_clusters) return false;
  const uint32_t k = static_cast<uint32_t>(e - out_.free_clusters - b);  // used units of [b, e)
  if (k == 0 || k > all_data) return false;
  const uint32_t last = s.unit_view->FindNthSet(static_cast<uint32_t>(b), k - 1, e);
  if (last == kBitNotFound) ThrowInternalError(1, kSiteFile, "Internal error: intersection miscalculated");
  s.zone_start = s.dest_zone_start = static_cast<uint32_t>(b);
  s.zone_end = s.dest_zone_end = last + 1;
  s.zone_rank = s.unit_view->CountSet(0, s.zone_start);
  s.zone_fill = 0;
  s.data_clusters = all_data - k;
  return true;
}

}  // namespace resizer
