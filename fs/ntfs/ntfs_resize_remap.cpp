// The NTFS cluster remap: where every used unit of the source goes in the destination, and the contiguity the boot sector relies on.
//
// With equal or smaller destination clusters the moved units are packed in
// source order to the front of the destination: a used unit goes to its rank
// among the moved units, and rank r to destination cluster r, except that an
// in-place zone keeps its used units where they are: ranks reaching it fill
// the first zone_fill free units inside it, then continue after it. The
// function is deterministic and keeps no cache; every rank query goes through
// the 128-bit group counts of the counted bitmap.
#include "engine/engine_errors.h"
#include "fs/ntfs/ntfs_processor.h"
#include "fs/ntfs/ntfs_resizer.h"

namespace resizer {

namespace {
constexpr unsigned kSiteFile = 0x60100031;
}  // namespace

uint32_t NtfsResizer::RemapBlock(uint32_t unit) const {
  const NtfsResizeState& s = state_;
  if (s.placement != nullptr) return s.placement->RemapBlock(unit);  // larger clusters
  const uint32_t cluster = unit / s.unit_scale;
  if (!src_.used_clusters().Test(cluster)) {
    if (cluster < src_.block_count())
      ThrowInternalError(1, kSiteFile, "Internal error: free block in NTFSProcessor::RemapBlock");
    ThrowInternalError(2, kSiteFile, "Internal error: invalid block in NTFSProcessor::RemapBlock");
  }
  uint32_t result;
  if (unit < s.zone_start) {
    result = MapRank(s.unit_view->CountSet(0, unit));
  } else if (unit < s.zone_end) {
    result = static_cast<uint32_t>((src_.start() + uint64_t{dst_.sectors_per_block()} * unit - out_.start) /
                                   dst_.sectors_per_block());
  } else {
    result = MapRank(s.zone_rank + s.unit_view->CountSet(s.zone_end, unit));
  }
  if (result >= out_.cluster_count)
    ThrowInternalError(3, kSiteFile, "Internal error: invalid block after remap #2");
  return result;
}

uint32_t NtfsResizer::MapRank(uint32_t rank) const {
  const NtfsResizeState& s = state_;
  if (s.placement != nullptr) return s.placement->MapRank(rank);  // larger clusters
  uint32_t result = rank;
  if (rank >= s.dest_zone_start && s.zone_end != 0) {
    const uint32_t o = rank - s.dest_zone_start;
    if (o < s.zone_fill) {
      // The o-th free unit inside the zone, in destination numbering.
      const uint32_t free_unit = s.unit_view->FindNthClear(s.zone_start, o, s.zone_end);
      if (free_unit == kBitNotFound) ThrowInternalError(6, kSiteFile, "Internal error: intersection miscalculated");
      result = free_unit - s.zone_start + s.dest_zone_start;
    } else {
      result = o + s.dest_zone_end - s.zone_fill;
    }
  }
  if (result >= out_.cluster_count)
    ThrowInternalError(4, kSiteFile, "Internal error: invalid block after remap #1");
  return result;
}

void NtfsResizer::CheckContiguousRemap(uint32_t first_cluster, uint32_t records) const {
  const NtfsResizeState& s = state_;
  const uint32_t spc = dst_.sectors_per_block();
  const uint64_t k = (uint64_t{src_.geometry().sectors_per_record} * records + spc - 1) / spc;
  if (k < 2) return;
  const uint32_t first = s.unit_scale * first_cluster;
  // With larger clusters destination cluster i must begin with source
  // cluster first + r i.
  const uint32_t step = s.cluster_ratio;
  auto remap = [&](uint32_t unit) {
    if (step == 1) return RemapBlock(unit);
    try {
      return RemapBlock(unit);
    } catch (const Common::Error&) {
      throw FullCopyingRequired(7, kSiteFile);  // no destination cluster of its own
    }
  };
  const uint32_t base = remap(first);
  for (uint64_t i = 1; i < k; ++i) {
    const uint64_t unit = uint64_t{first} + uint64_t{step} * i;
    // A head that leaves the used clusters cannot be contiguous either.
    if (unit / s.unit_scale >= src_.block_count() ||
        !src_.used_clusters().Test(static_cast<uint32_t>(unit / s.unit_scale)) ||
        remap(static_cast<uint32_t>(unit)) != base + i)
      throw FullCopyingRequired(5, kSiteFile);
  }
}

void NtfsResizer::CheckMftContiguity() const {
  CheckContiguousRemap(src_.geometry().mft_cluster, src_.records().head_records());
  CheckContiguousRemap(src_.geometry().mft_mirror_cluster, src_.records().mirrored_records());
}

}  // namespace resizer
