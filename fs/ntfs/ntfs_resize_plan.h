// The plan an NTFS destination keeps between its planning and its resize (alignment, dirty flag), and what a resize reports on each side.
#pragma once

#include <cstdint>

namespace resizer {

// What the last resize to larger clusters did (on the destination).
struct NtfsRelocationSummary {
  uint64_t shift = 0;          // sectors the destination's start moved
  uint32_t stay_groups = 0;    // groups left in place
  uint32_t moved_groups = 0;
  uint32_t read_ahead = 0;
  bool overlap = false;        // source and destination share clusters on one disk
  bool boot_code = false;      // this library's boot image was installed again
  uint64_t announced = 0;      // sectors announced and written
  uint64_t written = 0;
};

// What the last resize's in-place zone set-up decided (on the source).
struct NtfsZoneSummary {
  enum Outcome {
    kNotTried,       // another disk, larger clusters
    kAlignment,      // a shift by part of a cluster, refused by keep-alignment
    kNoRoom,         // the shifted destination cannot hold the volume
    kEmpty,          // no used unit both volumes share
    kPendingRecords, // more pending records than the zone is worth
    kDropped,        // the dry run refused the zone and its retry
    kKept,
    kRetried,        // kept as the zone after the boot area
  };
  Outcome outcome = kNotTried;
  uint64_t shift = 0;                     // sectors the destination's start moved
  uint32_t zone_start = 0, zone_end = 0;  // source units kept in place
  uint32_t kept_units = 0;
  uint32_t free_below = 0;                // free destination clusters below the zone
};

// ---------------------------------------------------------------------------
// NtfsResizePlan
//
// Held by each NTFS processor. CalculateParameters (with a source) sets the
// caller's wishes on the destination; the resizer reads them through the
// destination layout it is handed (ntfs_resizer.h) and writes the summaries:
// the relocation on the destination, the zone on the source. Tests and the
// benchmarks read the summaries back.
// ---------------------------------------------------------------------------
struct NtfsResizePlan {
  bool keep_alignment = false;  // (keepAlignment) a shift by part of a cluster is refused
  bool mark_dirty = false;      // (markDirty) the written volume is marked dirty
  NtfsRelocationSummary relocation;
  NtfsZoneSummary zone;
};

}  // namespace resizer
