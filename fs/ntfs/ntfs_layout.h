// The layout and plan of a new NTFS volume as values: cluster, record and index-block sizes, the places of the boot area, the MFT and its mirror, and the whole new volume, planned from the request and the placement alone.
#pragma once

#include "engine/fs_processor.h"

#include <cstdint>

namespace resizer {

// What PlanNewLayout decides (ntfs_layout.cpp gives the cluster order).
struct NtfsNewLayout {
  uint32_t sectors_per_cluster = 0;
  uint32_t sectors_per_record = 0;
  uint32_t index_block_sectors = 0;
  uint32_t record_count = 0;       // records of the new $MFT
  uint32_t mft_head_records = 16;  // records the $MFT's head holds
  uint32_t mirrored_records = 4;   // records $MFTMirr copies
  uint32_t boot_clusters = 0;
  uint32_t mft_cluster = 0;
  uint32_t mft_mirror_cluster = 0;
  // The end of the fixed area (boot area to $MFTMirr) with clusters 2^k
  // times larger, the same records; 0 where such clusters pass 128 sectors.
  uint32_t req_blocks[8] = {};
};

// The layout of a new volume on `partition_sectors` sectors of
// `sector_size` bytes from the request (sectors_per_block 0: choose,
// `smallest`: prefer small clusters, `alignment`: the minimum unit in
// sectors). FormatImpossible for sectors below 512 bytes; a cluster size
// that is not 1 .. 128 sectors is refused with its reason. Reads nothing
// else, writes nothing.
NtfsNewLayout PlanNewLayout(uint32_t sector_size, uint64_t partition_sectors, const VolumeParameters& parameters);

// Where a new volume goes, as the planner reads it.
struct NtfsNewVolumePlacement {
  uint32_t sector_size = 0;
  uint64_t start = 0;           // its first sector on the disk
  uint64_t partition_size = 0;  // sectors
  const uint16_t* label = nullptr;  // the label it has now (kLabelAreaUnits units), kept unless one is asked
};

// What PlanNewVolume decides: the layout, the cluster count (the partition's
// last sector stays for the backup boot sector), the free clusters, the
// $LogFile size, the hidden sectors, the free records, the label, the dirty
// flag and a fresh serial number.
struct NtfsNewVolume {
  NtfsNewLayout layout;
  uint32_t cluster_count = 0;
  uint32_t free_clusters = 0;
  uint32_t logfile_clusters = 0;
  uint32_t hidden_sectors = 0;
  uint32_t free_records = 0;
  uint16_t label[kLabelAreaUnits] = {};
  bool dirty = false;
  uint8_t serial[8] = {};
};

// The plan of a new volume at `where` as `parameters` ask: PlanNewLayout's
// layout and its refusals, then FormatImpossible when the size holds no
// cluster or not the system files, UnableToSetVolumeLabel for a label of
// more than 32 units. Reads nothing else, writes nothing.
NtfsNewVolume PlanNewVolume(const NtfsNewVolumePlacement& where, const VolumeParameters& parameters);

}  // namespace resizer
