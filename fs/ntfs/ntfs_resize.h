// The state of one running NTFS resize or copy, held by its resizer, and the layout helpers its phases share.
#pragma once

#include "engine/bitmap.h"
#include "engine/counted_bitmap.h"
#include "fs/ntfs/ntfs_cluster_groups_order.h"
#include "fs/ntfs/ntfs_destination_shift.h"

#include <cstdint>
#include <list>
#include <memory>
#include <vector>

namespace resizer {

class NTFSProcessor;

// One attribute record of a file being rebuilt (its length a multiple of 8)
// and the index of the rebuilt record that will hold it (kNone: unplaced).
// An empty record stands for an attribute the record update removed.
struct NtfsAttributeNode {
  uint32_t record = kNoBlock32;
  std::vector<uint8_t> bytes;
};

// One file being rebuilt (NtfsResizer::RebuildFileRecords): its records,
// its attributes in placement order and the new attribute list.
struct NtfsRebuild {
  uint32_t base = 0;                    // the base record's number
  uint32_t room = 0;                    // attribute bytes one record holds
  std::vector<uint8_t> header;          // the base record's header, copied into every record
  std::vector<uint64_t> table;          // file references: the base record, then the others ascending
  std::vector<NtfsAttributeNode> nodes;
  std::vector<uint8_t> old_list;        // the old non-resident list attribute, its runs remapped
  NtfsAttributeNode* list_node = nullptr;  // the new list attribute among `nodes`, or null
  size_t list_at = 0;
  size_t mft_data_at = 0;               // $MFT: its first $DATA extent among `nodes`, and their count
  uint32_t mft_extents = 0;
  std::vector<uint8_t> list_value;      // the new list's entries
  uint32_t used = 1;                    // records the file takes
};

// The new sizes of a rebuilt system stream and the rank of its first cluster.
struct NtfsStreamSizes {
  uint64_t size = 0;       // data and initialized size
  uint64_t allocated = 0;  // allocated size
  uint64_t last_vcn = 0;
  uint32_t first_rank = 0;
};

// A finished FILE record image (update sequence applied), written after the move.
struct NtfsPatchRecord {
  uint32_t number = 0;
  std::vector<uint8_t> image;
};

// Destination clusters of a rebuilt non-resident attribute list: the first
// `used` numbers (ascending) receive `data`; the rest are reserved clusters
// (the old list's or spare ones) that end up free.
struct NtfsPatchClusters {
  uint32_t used = 0;
  std::vector<uint32_t> clusters;
  std::vector<uint8_t> data;
};

// ---------------------------------------------------------------------------
// NtfsResizeState
//
// Held by the NtfsResizer that runs the resize (ntfs_resizer.h).
// Units: with a destination cluster not larger than the source's, the resize
// counts in destination clusters; unit u lies in source cluster
// u / unit_scale.
//
// Remap: the moved units are packed in source order to the front of the
// destination, so a used unit's destination cluster is its rank among the
// moved units, except inside the in-place zone of a resize on one disk,
// whose used units stay at their disk position. The rebuilt system streams
// ($MFT bitmap, $LogFile, $Bitmap) take the ranks from data_clusters on.
//
// Not safe for concurrent use: the thread of the engine operation only.
// ---------------------------------------------------------------------------
struct NtfsResizeState {
  using UsedIndex = CountedBitmap<Bitmap>;
  using UnitView = ScaledCountedBitmap<UsedIndex>;

  std::unique_ptr<UsedIndex> used_index;  // (usedClusterIndex) over the source's used clusters
  std::unique_ptr<UnitView> unit_view;    // (unitView) the same in units
  uint32_t unit_scale = 1;                // (unitScale)
  uint32_t data_clusters = 0;             // (dataClusters) ranks of moved data
  // In-place zone: source units [zone_start, zone_end) keep their disk
  // position; in the destination they are clusters [dest_zone_start,
  // dest_zone_end). zone_rank moved units lie before it; the first zone_fill
  // moved units after it go into free units inside it.
  uint32_t zone_start = 0, zone_end = 0, zone_rank = 0, zone_fill = 0;
  uint32_t dest_zone_start = 0, dest_zone_end = 0;
  // Destination clusters [free_below_from, free_below_to) below the zone
  // that no rank reaches (a zone moved down by more clusters than the
  // moved data and the rebuilt streams fill): free.
  uint32_t free_below_from = 0, free_below_to = 0;
  Bitmap mft_bitmap;                      // the destination's MFT bitmap: the source's, with the rebuild's records
  Bitmap pending;                         // (pendingMftRecords) records the update must visit
  Bitmap records_to_fix;                  // (recordsToFix) bases whose index blocks or list are rescaled
  Bitmap lists_to_fix;                    // bases whose non-resident attribute list's VCNs are rescaled
  uint64_t progress_total = 0;            // (progressTotal) sectors announced
  // Record rebuild and patches (ntfs_resize_record_rebuild.cpp, ntfs_resize_patches.cpp).
  // Free destination clusters for patch clusters: from spare_next to the
  // cluster count, then the zone's still-free clusters in [spare_from,
  // spare_to); the $Bitmap writer reads the cursors after they moved.
  uint32_t spare_next = 0, spare_from = 0, spare_to = 0;  // (spareNext, spareFrom, spareTo)
  uint32_t spare_bitmap_cursor = 0;                       // (spareBitmapCursor)
  Bitmap rebuilt;                                         // base records rebuilt from scratch
  std::list<NtfsPatchRecord> pending_records;             // (pendingRecords)
  std::list<NtfsPatchClusters> pending_clusters;          // (pendingClusters)

  // Larger destination clusters (cluster_ratio > 1, unit_scale 1): the
  // groups of r source clusters that fill one destination cluster each, the
  // destination's shift with the groups that stay in place, and the
  // placement of the moving groups; RemapBlock and MapRank answer from it.
  uint32_t cluster_ratio = 1;                  // (clusterRatio)
  std::unique_ptr<ClusterGroups> groups;
  std::unique_ptr<StayPlan> stays;
  std::unique_ptr<GroupPlacement> placement;
  bool planning = false;                       // the dry run of the records is running
};

// Clusters of a bitmap of `bits` bits at `sectors_per_cluster` x `sector_size`
// bytes per cluster (0 for none).
inline uint32_t ClustersForBitmap(uint32_t bits, uint32_t sectors_per_cluster, uint32_t sector_size) {
  if (bits == 0) return 0;
  return static_cast<uint32_t>((uint64_t{bits} - 1) / sectors_per_cluster / sector_size / 8 + 1);
}

// Bytes of a rebuilt bitmap stream of `bits` bits: whole multiples of 8 bytes.
inline uint64_t BitmapStreamBytes(uint32_t bits) { return ((uint64_t{bits} + 63) >> 3) & ~uint64_t{7}; }

}  // namespace resizer
