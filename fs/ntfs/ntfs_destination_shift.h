// Destination shift of an NTFS resize to larger clusters on one disk: the forward move of the destination's start that lets the most groups stay where their source clusters lie, the stay-in-place groups, their holes and the gap for the rebuilt metadata.
#pragma once

#include "fs/ntfs/ntfs_cluster_groups.h"

#include "engine/bitmap.h"
#include "engine/bitmap_views.h"
#include "engine/counted_bitmap.h"

#include <cstdint>
#include <memory>

namespace resizer {

// The two volumes as the shift sees them. Sizes and starts in sectors.
struct DestinationShiftInput {
  bool same_disk = false;  // source and destination on one disk object
  bool keep_alignment = false;
  uint64_t source_start = 0;
  uint32_t source_clusters = 0;
  uint64_t destination_start = 0;
  uint64_t destination_size = 0;  // the destination partition's sectors
  uint32_t destination_clusters = 0;
  uint32_t destination_free = 0;
  uint32_t destination_boot_clusters = 0;
  uint32_t data_groups = 0;  // the destination's data clusters (groups of the gathering pass)
  uint32_t log_file_clusters = 0;
  uint32_t record_count = 0;  // FILE records of the volume
  uint32_t bytes_per_sector = 512;
};

// ---------------------------------------------------------------------------
// StayPlan: the outcome of ShiftDestination.
//
// Stay clusters are destination clusters that a group keeps in place: the
// group's source clusters already lie there, in file order. Bit i of the
// stay bitmap stands for destination cluster first + i. Stay holes hold r
// bits per stay group, in the order of their clusters: set at the slots that
// are holes (source clusters there belong to no part of this file and are
// zeroed after the move).
//
// Positions count destination clusters that do not stay; the metadata gap
// [gap_start, gap_end) holds no stay cluster and its first position is
// gap_from.
//
// Not safe for concurrent use.
// ---------------------------------------------------------------------------
class StayPlan {
 public:
  StayPlan() = default;
  StayPlan(const StayPlan&) = delete;
  StayPlan& operator=(const StayPlan&) = delete;

  uint64_t shift = 0;                 // sectors the destination's start moved forward
  uint64_t destination_start = 0;     // after the shift
  uint64_t destination_size = 0;
  uint32_t destination_clusters = 0;
  uint32_t destination_free = 0;
  uint32_t gap_start = 0, gap_end = 0, gap_from = 0;
  uint32_t data_clusters = 0;         // groups that move
  uint32_t stay_groups = 0;

  bool HasStays() const { return stay_groups != 0; }
  bool IsStay(uint32_t cluster) const { return stay_groups != 0 && stay_window_->Test(cluster); }
  // Stay clusters below `cluster`.
  uint32_t StaysBelow(uint32_t cluster) const { return stay_groups != 0 ? stay_index_->CountSet(0, cluster) : 0; }
  // The destination cluster of position n (the n-th cluster that does not stay).
  uint32_t PositionCluster(uint32_t n) const { return stay_groups != 0 ? stay_index_->FindNthClear(0, n) : n; }
  // The next stay cluster at or after `from` and the first cluster after `from`
  // that does not stay; kBitNotFound when none.
  uint32_t NextStay(uint32_t from) const {
    return stay_groups != 0 ? stay_index_->FindNthSet(from, 0, kBitNotFound) : kBitNotFound;
  }
  uint32_t NextMoving(uint32_t from) const { return stay_groups != 0 ? stay_index_->FindNthClear(from, 0) : from; }
  uint32_t FirstStay() const { return first_; }
  const Bitmap& StayBits() const { return stay_bitmap_; }
  const Bitmap& StayHoles() const { return stay_holes_; }
  uint32_t HoleCount() const { return stay_holes_.CountSet(0, stay_holes_.End()); }

  // The destination cluster of a used source cluster that begins a stay
  // group (the slots before it in its group are holes); "Internal error:
  // non-first block in NTFSProcessor::RemapBlock #2" / "#3" otherwise.
  uint32_t StayCluster(uint32_t source_cluster, uint64_t source_start, uint32_t source_spc, uint32_t ratio) const;

 private:
  friend void ShiftDestination(StayPlan&, ClusterGroups&, const DestinationShiftInput&);
  uint32_t first_ = 0;
  Bitmap stay_bitmap_;
  std::unique_ptr<BitmapWindow> stay_window_;
  std::unique_ptr<CountedBitmap<BitmapWindow>> stay_index_;
  Bitmap stay_holes_;
};

// The shift, on the groups of the gathering pass: chooses the destination's
// start (at most r - 1 source clusters past the first one on the source's
// grid, within the destination's slack, none with keep_alignment unless the
// grids already agree), marks the groups that stay, places the metadata gap
// after the stay zone or over the window with the fewest stay clusters (those
// groups move after all), and compacts the slot table and method codes to the
// moving groups; SetDestinationStart follows the new start. Groups with a
// non-zero method code never stay. On different disks, or when nothing can
// stay, only the gap is set and every group moves.
void ShiftDestination(StayPlan& plan, ClusterGroups& groups, const DestinationShiftInput& input);

// The start code of group g if it could stay: b + r, b being the source
// cluster on which its slot 0 would lie, when every rank of the group lies at
// b + its slot, the code lies in [lowest, highest] and (phase >= 0) its residue
// mod r is `phase`; -1 otherwise. "Internal error: empty destination block"
// for a group without a rank.
int64_t GetStayPosition(ClusterGroups& groups, uint32_t g, int64_t lowest, int64_t highest, int64_t phase);

}  // namespace resizer
