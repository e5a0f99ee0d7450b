// NTFS runlists: the mapping-pairs decoder, its counting form for larger clusters, the stored VCN/LCN table, the encoder and the marking of a record's runs.
#pragma once

#include "engine/bitmap.h"
#include "fs/ntfs/ntfs_structures.h"

#include <cstdint>
#include <vector>

namespace resizer {

class FileRecord;

// ---------------------------------------------------------------------------
// Runlist: decodes the mapping pairs of one non-resident attribute extent run
// by run. Every run is checked: the header and its bytes must fit before the
// attribute's end with room for the terminator, the length must be 1 ..
// 2^32 - 1, and a real run must lie inside the volume's clusters.
// CorruptRunList on any failure. Sparse runs come out with LCN 0xFFFFFFFF.
// Not safe for concurrent use.
// ---------------------------------------------------------------------------
class Runlist {
 public:
  // `attr` is a checked attribute header (CheckAttributeHeader); a resident
  // one raises "Internal error: only non-resident attribute has runlist".
  // A real run must end at or below `cluster_count` (the volume's clusters).
  Runlist(uint32_t cluster_count, ntfs::AttributeView attr);
  // False at the terminating zero, otherwise the next run.
  bool Next(uint32_t& lcn, uint32_t& length);

 private:
  uint32_t cluster_count_;
  const uint8_t* cursor_;
  uint32_t left_;
  int64_t current_lcn_ = 0;
};

// A Runlist that also counts, for clusters 2^i times larger (i = 0 .. 7), the
// clusters the extent's real runs occupy; a larger cluster that two runs share
// is counted once.
class CountingRunlist : public Runlist {
 public:
  CountingRunlist(uint32_t cluster_count, ntfs::AttributeView attr) : Runlist(cluster_count, attr) {}
  bool Next(uint32_t& lcn, uint32_t& length);
  // i >= 8 raises "Internal error: invalid index CountingRunlist::ReqBlocks".
  uint32_t ReqBlocks(uint32_t i) const;
  uint32_t Position() const { return position_; }

 private:
  uint32_t position_ = 0;
  uint32_t covered_end_ = 0;
  uint32_t req_blocks_[8] = {};
};

// ---------------------------------------------------------------------------
// StoredRunlist: a whole attribute's mapping, runs in VCN order with a
// terminator {end VCN, 0xFFFFFFFF}; after Sort an index by LCN answers
// reverse lookups. Lookups are binary searches. Not safe for concurrent use.
// ---------------------------------------------------------------------------
class StoredRunlist {
 public:
  struct Entry {
    uint32_t vcn;
    uint32_t lcn;
  };
  StoredRunlist();

  // Appends a run at End(); joins it to the previous real run it continues.
  // "Internal error: invalid call of StoredRunlist::Add" unless vcn == End(),
  // length != 0 and the runlist is not sorted.
  void Add(uint32_t vcn, uint32_t lcn, uint32_t length);
  uint32_t End() const { return entries_[count_].vcn; }
  uint32_t Count() const { return count_; }
  const Entry& At(uint32_t k) const { return entries_[k]; }
  // The LCN of `vcn` (0xFFFFFFFF when sparse or beyond the end) and the
  // clusters left in its run.
  uint32_t VcnToLcn(uint32_t vcn, uint32_t& left) const;
  uint32_t VcnToLcn(uint32_t vcn) const {
    uint32_t left = 0;
    return VcnToLcn(vcn, left);
  }
  // Builds the LCN index ("Internal error: runlist is already sorting" the second time).
  void Sort();
  bool Sorted() const { return !index_.empty(); }
  // The VCN holding `lcn`, or 0xFFFFFFFF ("Internal error: runlist is not sorting yet" before Sort).
  uint32_t LcnToVcn(uint32_t lcn) const;
  // Marks every real run at LCN * factor in `bitmap`; CorruptRunList when a
  // bit is already set (overlapping runs) or a run leaves the bitmap.
  void MarkClusters(Bitmap& bitmap, uint32_t factor) const;

 private:
  bool CompareLcn(uint32_t a, uint32_t b) const;

  std::vector<Entry> entries_;
  std::vector<uint32_t> index_;
  uint32_t count_ = 0;
};

// ---------------------------------------------------------------------------
// RunlistEncoder: encodes mapping pairs under a size limit (terminator
// included). Runs that continue the pending one join it.
// ---------------------------------------------------------------------------
class RunlistEncoder {
 public:
  void Init(uint32_t limit);
  // "Internal error: attempt to add empty run" for length 0.
  void AddRun(uint32_t lcn, uint32_t length);
  // Writes the pending run; the encoded size with its terminator.
  // FullCopyingRequired when it passes the limit.
  uint32_t Flush();
  const uint8_t* Data() const { return out_.data(); }

 private:
  std::vector<uint8_t> out_;
  uint32_t limit_ = 0;
  uint32_t used_ = 0;
  uint32_t pending_lcn_ = 0;
  uint32_t pending_length_ = 0;
  uint32_t previous_lcn_ = 0;
};

// The one marking of an extent's runs: marks in `bitmap` the clusters of the
// runs `runs` reads from the non-resident attribute `attr` (a
// CountingRunlist keeps its ReqBlocks for the caller). CorruptRunList, for
// every reader alike, when a run leaves the bitmap or touches a marked
// cluster, or when the runs do not add up to the extent's VCN range (or pass
// 2^32 clusters). An empty extent (highest VCN one below the lowest) holds
// no runs.
template <class Runs>
void MarkRuns(Runs& runs, ntfs::AttributeView attr, Bitmap& bitmap);

// Marks in `bitmap` the clusters of the non-resident attributes of a loaded
// record that `filter` accepts for the record's base number (MarkRuns), on a
// volume of `cluster_count` clusters.
using AttributeFilter = bool (*)(ntfs::AttributeView attr, uint32_t base_record);
void MarkAttributeRuns(uint32_t cluster_count, const FileRecord& record, Bitmap& bitmap, AttributeFilter filter);
// Filter: every non-resident attribute.
bool MarkUsedClusters(ntfs::AttributeView attr, uint32_t base_record);

}  // namespace resizer
