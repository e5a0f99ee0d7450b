// FatLayoutRequest: what a new FAT layout was asked for and what its planning found (boot offset, the other side's
// variant, label and dirty requests, the cluster floor and cap, the clusters the data needs).
#pragma once

#include <cstdint>

namespace resizer {

// ---------------------------------------------------------------------------
// FatLayoutRequest
//
// The state a destination layout keeps between its planning
// (FatLayoutPlanner, fat_layout_planner.h) and its writing (format, boot area,
// resize): set while the layout is planned, read when it is written. A plain
// record; the volume that holds it synchronises.
// ---------------------------------------------------------------------------
struct FatLayoutRequest {
  uint32_t hidden_sectors = 0;    // volume start - the boot base the caller gave
  uint32_t other_type = 0;        // the source's type id on a copy or resize; 0 for a new volume
  bool label_set = false;         // the layout writes a label of its own: a new volume's, or one given for a copy
  bool dirty = false;             // the caller asked for the dirty flag
  uint32_t minimum_clusters = 0;  // the least cluster count: the variant's floor or the data's need, the larger
  // Set by FitClusters when the variant's largest cluster count cut the
  // count: the cluster size cannot fill the volume's size.
  uint32_t capped_at = 0;
  uint32_t clusters_needed = 0;    // clusters the source's data needs in the new layout
  bool allow_small_fat32 = false;  // FAT32 below its usual least cluster count
  uint32_t wanted_fat_bits = 0;    // 12 or 16 asked by the caller; 0: by size
};

}  // namespace resizer
