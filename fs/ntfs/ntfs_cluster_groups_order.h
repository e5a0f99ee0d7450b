// Order and destination of the moving cluster groups of an NTFS resize to larger clusters: the block map that lets the copy read a fixed number of groups ahead of its writes when source and destination overlap on one disk.
#pragma once

#include "fs/ntfs/ntfs_cluster_groups.h"
#include "fs/ntfs/ntfs_destination_shift.h"

#include "engine/bitmap.h"
#include "engine/counted_bitmap.h"
#include "engine/number_array.h"
#include "engine/translation_table.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace resizer {

// What the placement needs besides the groups' own geometry.
struct GroupPlacementInput {
  bool same_disk = false;                // source and destination on one disk object
  uint32_t source_clusters = 0;          // cluster counts of the two volumes
  uint32_t destination_clusters = 0;
  uint32_t source_boot_clusters = 0;     // $Boot clusters from cluster 0
  uint32_t destination_boot_clusters = 0;
  uint32_t gap_start = 0;                // destination clusters [gap_start, gap_end) for rebuilt metadata
  uint32_t gap_end = 0;
  // The stay-in-place groups of a shifted destination (null or empty: none);
  // its gap and cluster count are the ones above.
  const StayPlan* stays = nullptr;
};

// ---------------------------------------------------------------------------
// GroupPlacement: BuildBlockMap orders the groups of a ClusterGroups table
// (boot-file groups and groups reading the overlap first, each part in source
// order; a decompressed span stays whole) and gives each moving group a
// destination data index. Groups are later copied in table order; while group
// g is written, groups up to g + ReadAhead() have been read. No destination
// cluster is written before every group that reads source data there has
// been read.
//
// Positions are the destination clusters that no stay group keeps, with the
// metadata gap in place; data indexes leave the gap out. The stay groups'
// clusters are never written and their first clusters map to themselves.
//
// The old-to-new map of the move is the engine's TranslationTable, in
// source-cluster units: slot k of the group that goes to destination cluster
// d is unit d x r + k, and every source cluster of a moving group maps to
// the unit of its slot (runs of consecutive clusters in consecutive slots
// are one run; a cluster of a unit decompressed in its group is listed at
// its slot). Clusters of stay groups are in no run: they are not moved.
// Not safe for concurrent use.
// ---------------------------------------------------------------------------
class GroupPlacement {
 public:
  GroupPlacement(ClusterGroups& groups, const GroupPlacementInput& input);

  // The order and destinations, then the translation table of the move.
  void BuildBlockMap();

  // Destination cluster of a used source cluster that leads its group, from
  // the translation table ("Internal error: non-first block in
  // NTFSProcessor::RemapBlock #1" for any other used cluster outside a stay
  // group).
  uint32_t RemapBlock(uint32_t cluster) const;
  // Destination cluster of a data index (below DataClusters()) or of a
  // rebuilt-metadata index (from DataClusters() on, inside the gap).
  uint32_t MapRank(uint32_t rank) const;

  uint32_t DataClusters() const { return data_clusters_; }
  uint32_t ReadAhead() const { return read_ahead_; }
  uint32_t SpareFrom() const { return spare_from_; }
  uint32_t SpareTo() const { return spare_to_; }
  uint32_t SpareNext() const { return spare_next_; }
  bool BlockMapUsed() const { return block_map_used_; }
  // Over the positions from SpareFrom (clusters that do not stay), up to
  // SpareTo: set where the destination cluster holds moved data.
  const Bitmap& SpareUsed() const { return spare_used_; }
  // The destination cluster of group g in table order.
  uint32_t GroupDestination(uint32_t g) const;
  // Every moving source cluster to its slot's unit (see above).
  const TranslationTable& Moves() const { return moves_; }

 private:
  uint32_t LeaderRank(uint32_t g) const;
  void OrderGroups(uint32_t rank_lo, uint32_t rank_hi);
  void FillReaderTable(NumberArray& reader, uint32_t rank_lo, uint32_t rank_hi, uint32_t a, uint32_t b);
  bool SpanContinues(uint32_t g) const;
  void BuildTranslation();

  ClusterGroups& groups_;
  GroupPlacementInput input_;
  uint32_t data_clusters_ = 0;
  bool HasStays() const { return input_.stays != nullptr && input_.stays->HasStays(); }
  uint32_t StaysBelow(uint32_t cluster) const { return HasStays() ? input_.stays->StaysBelow(cluster) : 0; }
  bool IsStay(uint32_t cluster) const { return HasStays() && input_.stays->IsStay(cluster); }

  uint32_t gap_from_ = 0;  // the gap's first position: gap_start less the stay clusters below it
  uint32_t gap_high_ = 0;  // gap_from + gap length
  Bitmap leader_ranks_;
  std::unique_ptr<CountedBitmap<Bitmap>> leader_index_;
  NumberArray block_map_;
  bool block_map_used_ = false;
  uint32_t read_ahead_ = 0;
  uint32_t spare_from_ = 0, spare_to_ = 0, spare_next_ = 0;
  Bitmap spare_used_;
  TranslationTable moves_;
  mutable std::optional<TranslationRun> last_run_;  // RemapBlock's last run
};

}  // namespace resizer
