// Slot table of an NTFS resize to larger clusters: every file's source clusters laid into groups of r slots, one group per destination cluster, with the per-group compression-unit decisions.
#pragma once

#include "engine/bitmap.h"
#include "engine/counted_bitmap.h"
#include "engine/number_array.h"
#include "engine/typed_index.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace resizer {

// ---------------------------------------------------------------------------
// ClusterSlotArray: a bit-packed NumberArray of slot values. A slot holds a
// used-cluster rank, a hole (reads as zeros in the destination) or is empty
// (never filled, also the filler after an attribute's last cluster). Stored
// as value + 2: 0 is empty, 1 a hole, n + 2 rank n.
// ---------------------------------------------------------------------------
class ClusterSlotArray {
 public:
  static constexpr uint32_t kHole = kNoBlock32;
  static constexpr uint32_t kEmpty = 0xFFFFFFFEu;

  // `count` slots, all empty, for ranks below `rank_count`.
  void Init(uint32_t count, uint32_t rank_count) { slots_.Init(count, rank_count + 1); }
  void Set(uint32_t i, uint32_t value) { slots_.Set(i, value + 2); }
  uint32_t Get(uint32_t i) const { return slots_.Get(i) - 2; }
  uint32_t Count() const { return slots_.Count(); }
  void Shrink(uint32_t count) { slots_.Shrink(count); }
  static bool IsRank(uint32_t value) { return value < kEmpty; }

 private:
  NumberArray slots_;
};

// A compressed size that differs from the estimate the record rewrite makes
// from one record: the attribute's VCN-0 extent is in FILE record `record`
// with attribute id `attribute_id`; it keeps `groups` destination clusters.
struct CompressedSizeEntry {
  uint32_t record;
  uint16_t attribute_id;
  uint32_t groups;
};

// Order of the entries: record ascending, then attribute id ascending.
inline bool CompressedSizeEntryLess(const CompressedSizeEntry& a, const CompressedSizeEntry& b) {
  return a.record != b.record ? a.record < b.record : a.attribute_id < b.attribute_id;
}

// One run of an extent's runlist; lcn kSparseRun for a sparse run.
struct RelocationRun {
  static constexpr uint32_t kSparseRun = kNoBlock32;
  uint32_t lcn;
  uint32_t length;
};

// Geometry of the two volumes that the grouping needs.
struct ClusterGroupGeometry {
  uint32_t ratio = 1;                       // r: destination / source sectors per cluster, 2 .. 128
  uint32_t source_sectors_per_cluster = 1;
  uint32_t destination_sectors_per_cluster = 1;
  uint32_t capacity_groups = 0;             // the destination's estimate of data clusters
  uint64_t source_start = 0;                // start sectors, for the on-disk grid
  uint64_t destination_start = 0;
};

// ---------------------------------------------------------------------------
// ClusterGroups: the relocation state that the gathering pass fills. Slot
// g * r + k of the table holds what lies at offset k of destination cluster
// (group) g. Attributes are appended one after the other; each starts on a
// group boundary, and a source cluster's place in its group equals its VCN
// mod r, so every destination cluster holds whole source clusters in the
// order the file reads them.
//
// Method codes per group (the table lives in method_table()):
//   0  copied unchanged;
//   1  begins a unit decompressed whole: this group and the following groups
//      of code 2, when method_table()[2] is 2, or this group alone when one
//      unit is one destination cluster;
//   2  continues the unit begun by the nearest code-1 group before it;
//   m  (method_table()[m] = s sectors) every compressed unit of s sectors in
//      the group is decompressed.
//
// Not safe for concurrent use.
// ---------------------------------------------------------------------------
class ClusterGroups {
 public:
  // Where an attribute stands while its extents are appended.
  struct AttributeCursor {
    uint64_t vcn = 0;          // next VCN expected
    bool sparse_tail = false;  // the last sparse run ended inside a compression unit
    uint32_t start = 0;        // the attribute's first slot
    uint32_t unit = 1;         // compression unit in source clusters
  };

  // `used` counts the source's used clusters (bit per cluster); it must
  // outlive this object. The slot table gets capacity_groups x r slots.
  ClusterGroups(const CountedBitmap<Bitmap>& used, const ClusterGroupGeometry& geometry);

  const ClusterGroupGeometry& Geometry() const { return geometry_; }
  uint32_t UsedCount() const { return used_count_; }
  const CountedBitmap<Bitmap>& UsedIndex() const { return used_; }

  // The source cluster of a used-cluster rank. A cursor keeps the last
  // answer, so walking ranks upward costs one scan in all.
  uint32_t GetClusterOfRank(uint32_t rank);
  // The destination cluster that sector `sector_offset` of the source
  // cluster of `rank` occupies on disk when both volumes share the disk.
  uint32_t GetDestinationGridCluster(uint32_t rank, uint32_t sector_offset);

  // Compression unit, in source clusters, of an attribute whose flags and
  // compression-unit byte are given (1 when it is not compressed). "Internal
  // error: invalid compression method" for anything but LZNT1 with a unit of
  // 16 to 128 sectors. The first unit above 1 builds the method table.
  uint32_t GetRelocationUnit(uint16_t flags, uint8_t compression_unit);

  AttributeCursor BeginAttribute(uint32_t unit) const;
  // Appends one extent (starting VCN, last VCN and its runs).
  void AddExtentToSlots(AttributeCursor& cursor, uint64_t starting_vcn, uint64_t last_vcn,
                        const std::vector<RelocationRun>& runs);
  // Ends an attribute on a group boundary and, for a compressed one, decides
  // which of its groups are decompressed.
  void CloseAttributeSlots(const AttributeCursor& cursor);

  // Compressed-size bookkeeping of an attribute spread over several records:
  // the estimate (in destination clusters) that the record rewrite would
  // make from the VCN-0 extent's compressed size (`compressed_clusters` in
  // source clusters), taken right after the VCN-0 extent was appended.
  uint64_t EstimateCompressedGroups(const AttributeCursor& cursor, uint64_t compressed_clusters) const;
  // After the attribute is closed: records an entry when its groups differ
  // from the estimate.
  void NoteCompressedSize(const AttributeCursor& cursor, uint64_t estimate, uint32_t record,
                          uint16_t attribute_id);
  // The recorded destination clusters of an attribute, if any.
  bool FindCompressedSize(uint32_t record, uint16_t attribute_id, uint32_t& groups) const;
  const std::vector<CompressedSizeEntry>& CompressedSizes() const { return compressed_sizes_; }

  // Ends the pass: "Internal error: found unrefernced blocks" when a used
  // cluster was never appended; sorts the compressed sizes and returns the
  // number of groups.
  uint32_t Finish();

  uint32_t Position() const { return position_; }
  uint32_t Groups() const { return position_ / geometry_.ratio; }
  // After the destination's start moved (DestinationShift): the grid the
  // destination-cluster look-ups use.
  void SetDestinationStart(uint64_t sector) { geometry_.destination_start = sector; }
  // Keeps the first `groups` groups (their slots and method codes) and drops
  // the rest; the caller has compacted the table.
  void KeepGroups(uint32_t groups);
  const ClusterSlotArray& Slots() const { return slots_; }
  ClusterSlotArray& Slots() { return slots_; }
  uint32_t Slot(uint32_t i) const { return slots_.Get(i); }

  bool HasDecompressionMap() const { return method_table_[1] != 0; }
  const uint8_t* MethodTable() const { return method_table_; }
  // The method code of group g (0 without a decompression map).
  uint32_t MethodCode(uint32_t g) const { return HasDecompressionMap() ? methods_.Get(g) : 0; }
  NumberArray& Methods() { return methods_; }

  // Decompresses in place the units of `count` groups read into `data`
  // (destination cluster `cluster_bytes` each), group `first_group` first,
  // as their method codes and slots say. The caller keeps code-1 spans
  // whole inside one call.
  void DecompressGroups(uint8_t* data, uint32_t first_group, uint32_t count, size_t cluster_bytes,
                        uint32_t bytes_per_sector) const;

 private:
  void Append(uint32_t value);
  void AppendHolesTo(uint32_t multiple);
  void BuildMethodTable();
  void DecideUnits(const AttributeCursor& cursor);

  const CountedBitmap<Bitmap>& used_;
  ClusterGroupGeometry geometry_;
  uint32_t used_count_ = 0;
  ClusterSlotArray slots_;
  Bitmap seen_;
  uint32_t position_ = 0;
  uint32_t cursor_rank_ = kNoBlock32;
  uint32_t cursor_cluster_ = kNoBlock32;
  uint8_t method_table_[5] = {};
  NumberArray methods_;
  std::vector<CompressedSizeEntry> compressed_sizes_;
};

}  // namespace resizer
