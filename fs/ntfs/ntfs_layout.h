// The layout of a new NTFS volume as a value: cluster, record and index-block sizes and the places of the boot area, the MFT and its mirror, planned from the request alone.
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

}  // namespace resizer
