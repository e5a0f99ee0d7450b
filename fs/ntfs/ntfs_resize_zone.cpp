// The in-place zone of an NTFS resize on one disk: the used units that keep their disk position, its retry after the boot area and its undo.
#include "engine/engine_errors.h"
#include "fs/ntfs/ntfs_processor.h"
#include "fs/ntfs/ntfs_resize.h"

#include <algorithm>

namespace resizer {

namespace {
constexpr unsigned kSiteFile = 0x6010005A;
}  // namespace

// A resize that keeps its start on its own disk: the used units between the
// boot area and the end of the smaller of the two volumes stay in place.
// True when a zone is in force and the records are planned with it; false
// (no zone, nothing planned) otherwise.
bool NTFSProcessor::SetupInPlaceZone() {
  NtfsResizeState& s = *resize_;
  NTFSProcessor& d = *s.destination;
  if (d.disk_ != disk_ || d.start_ != start_) return false;
  const uint32_t spc = d.sectors_per_block_;
  const uint64_t lo = uint64_t{boot_clusters_} * sectors_per_block_;
  const uint64_t hi = std::min(uint64_t{d.block_count_} * spc, uint64_t{block_count_} * sectors_per_block_);
  if (lo >= hi) return false;
  const uint32_t u0 = static_cast<uint32_t>(lo / spc), u1 = static_cast<uint32_t>(hi / spc);
  const uint32_t used = s.unit_view->CountSet(u0, u1);
  if (used == 0) return false;
  const uint32_t all_data = s.data_clusters;
  s.zone_start = s.unit_view->FindNthSet(u0, 0, u1);
  s.zone_end = s.unit_view->FindNthSet(u0, used - 1, u1) + 1;
  s.zone_rank = s.unit_view->CountSet(0, s.zone_start);
  s.data_clusters -= used;
  s.dest_zone_start = s.zone_start;
  s.dest_zone_end = s.zone_end;
  const uint32_t holes = s.zone_end - s.zone_start - used;
  s.zone_fill = holes > d.free_blocks_ ? holes - d.free_blocks_ : 0;

  const Bitmap mft_bitmap(mft_bitmap_);
  uint64_t estimates[7], destination_estimates[7];
  std::copy(index_block_sectors_, index_block_sectors_ + 7, estimates);
  std::copy(d.index_block_sectors_, d.index_block_sectors_ + 7, destination_estimates);
  for (;;) {
    try {
      PlanRecords();
      return true;
    } catch (const FullCopyingRequired&) {
      mft_bitmap_.Assign(mft_bitmap);
      std::copy(estimates, estimates + 7, index_block_sectors_);
      std::copy(destination_estimates, destination_estimates + 7, d.index_block_sectors_);
      if (s.zone_fill != 0 && d.start_ == start_ && SetupZoneAfterBootArea(all_data)) continue;
      s.zone_start = s.zone_end = s.zone_rank = s.zone_fill = 0;
      s.dest_zone_start = s.dest_zone_end = 0;
      s.data_clusters = all_data;
      return false;
    }
  }
}

// The zone tried when a zone with filled holes cannot be kept: from the end
// of the boot area over the first used units, as far as the destination's
// free clusters take its holes; the moved units go after it, packed, none
// into its holes. False (no zone) when there is no such zone.
bool NTFSProcessor::SetupZoneAfterBootArea(uint32_t all_data) {
  NtfsResizeState& s = *resize_;
  NTFSProcessor& d = *s.destination;
  const uint64_t units = uint64_t{s.unit_scale} * block_count_;
  const uint64_t b = uint64_t{s.unit_scale} * boot_clusters_;
  // [0, e) holds exactly as many free units as the destination has free clusters.
  const uint32_t limit = static_cast<uint32_t>(std::min<uint64_t>(units, kBitNotFound));
  const uint32_t e = s.unit_view->FindNthClear(0, d.free_blocks_, limit);
  if (e == kBitNotFound || e >= units || uint64_t{e} < b + d.free_blocks_) return false;
  const uint32_t k = static_cast<uint32_t>(e - d.free_blocks_ - b);  // used units of [b, e)
  if (k == 0 || k > all_data) return false;
  const uint32_t last = s.unit_view->FindNthSet(static_cast<uint32_t>(b), k - 1, e);
  if (last == kBitNotFound) ThrowInternalError(13, kSiteFile, "Internal error: intersection miscalculated");
  s.zone_start = s.dest_zone_start = static_cast<uint32_t>(b);
  s.zone_end = s.dest_zone_end = last + 1;
  s.zone_rank = s.unit_view->CountSet(0, s.zone_start);
  s.zone_fill = 0;
  s.data_clusters = all_data - k;
  return true;
}

}  // namespace resizer
