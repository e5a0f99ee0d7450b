// The plan an NTFS destination keeps between its planning and its resize (its planned layout, alignment, dirty flag), and what a resize reports on each side.
#pragma once

#include "engine/partition_information.h"

#include <cstdint>

namespace resizer {

class NTFSProcessor;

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

// What the last resize's in-place zone set-up decided.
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

// Where a planned destination lies when its copy or resize is planned.
struct NtfsDestinationPlacement {
  uint32_t sector_size = 0;
  uint64_t start = 0;           // its first sector on the disk
  uint64_t partition_size = 0;  // sectors
  uint64_t fs_size = 0;         // sectors
  bool on_disk = false;         // placed on a disk, not sized alone
  bool overlaps_source = false; // on the source's disk, sharing sectors with it
};

// The layout PlanCopyOrResize gives a destination: the source's record
// geometry, counters and statistics (ReqBlocks and the boot area rescaled to
// the destination cluster), the cluster size and count, the free clusters,
// the new $LogFile, the partition and volume sizes (cut down by the cluster
// cap on a volume sized alone, or by the minimal-size mode), the boot
// sector's hidden sectors, the label and the serial number.
struct NtfsPlannedLayout {
  uint32_t sectors_per_record = 0;
  uint32_t record_count = 0;
  uint32_t mirrored_records = 0;
  uint32_t head_records = 0;
  uint32_t free_records = 0;
  uint32_t names = 0;
  uint32_t req_blocks[8] = {};
  uint64_t index_block_sectors[7] = {};
  uint32_t files = 0;
  uint32_t directories = 0;
  uint64_t file_bytes = 0;
  uint32_t objid_record = 0;
  uint32_t reparse_record = 0;
  uint32_t flags = 0;  // the source's flag 0x20
  uint32_t sectors_per_cluster = 0;
  uint32_t boot_clusters = 0;
  uint32_t cluster_count = 0;
  uint32_t free_clusters = 0;
  uint32_t logfile_clusters = 0;
  uint64_t partition_size = 0;
  uint64_t fs_size = 0;
  uint32_t hidden_sectors = 0;
  uint16_t label[kLabelAreaUnits] = {};
  uint8_t serial[8] = {};  // the first 8 bytes of the volume id
};

// ---------------------------------------------------------------------------
// NtfsResizePlan
//
// Held by each NTFS processor. CalculateParameters (with a source) plans
// the destination (PlanCopyOrResize): its layout, which the processor takes
// as its own figures, and this plan with the caller's wishes, which the
// resizer reads through the destination layout it is handed
// (ntfs_resizer.h); the resizer writes the summaries of the relocation and
// the in-place zone. Tests and the benchmarks read the summaries back.
// ---------------------------------------------------------------------------
struct NtfsResizePlan {
  bool keep_alignment = false;  // (keepAlignment) a shift by part of a cluster is refused
  bool mark_dirty = false;      // (markDirty) the written volume is marked dirty
  NtfsRelocationSummary relocation;
  NtfsZoneSummary zone;
};

// What PlanCopyOrResize gives: the destination's layout and its plan.
struct NtfsPlannedCopy {
  NtfsPlannedLayout layout;
  NtfsResizePlan plan;
};

// The plan of a copy or resize of `source` (read fully before, through its
// const interface) into a destination at `where`, as `p` asks, in this order
// (ntfs_resize_parameters.cpp): BadBlocks, ResizeImpossible or
// FormatImpossible for a refusal; nothing is changed on either side.
NtfsPlannedCopy PlanCopyOrResize(const NTFSProcessor& source, const NtfsDestinationPlacement& where,
                                 const VolumeParameters& p);

// The fewest clusters a copy or resize with `sectors_per_cluster` x
// `sector_size` bytes per cluster and `records` FILE records can have:
// `required` data clusters, the smallest $LogFile, the $MFT bitmap and the
// $Bitmap of that many clusters (the room check of PlanCopyOrResize). False
// when no cluster count below 2^32 holds them.
bool NtfsSmallestClusterCount(uint32_t sectors_per_cluster, uint32_t sector_size, uint32_t records, uint64_t required,
                              uint32_t& clusters);

}  // namespace resizer
