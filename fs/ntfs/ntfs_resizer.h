// The NTFS resizer: one copy or resize of a source volume into a planned destination, run by the destination, phase by phase.
#pragma once

#include "fs/ntfs/ntfs_formatter.h"
#include "fs/ntfs/ntfs_processor.h"
#include "fs/ntfs/ntfs_resize.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace resizer {

class FileRecord;
class RunlistEncoder;

// The set bits of `bits` below `end`, ascending, each found when the loop
// reaches it (FindNextSet from the bit after the last one): a bit the loop
// body sets or clears ahead of the cursor is seen, one behind it is not.
class SetBitRange {
 public:
  struct End {};
  class Iterator {
   public:
    Iterator(const Bitmap& bits, uint32_t end)
        : bits_(bits), end_(end), at_(end == 0 ? kBitNotFound : bits.FindNextSet(0, end)) {}
    uint32_t operator*() const { return at_; }
    Iterator& operator++() {
      at_ = bits_.FindNextSet(at_ + 1, end_);
      return *this;
    }
    bool operator!=(End) const { return at_ != kBitNotFound && at_ < end_; }

   private:
    const Bitmap& bits_;
    uint32_t end_;
    uint32_t at_;
  };
  SetBitRange(const Bitmap& bits, uint32_t end) : bits_(bits), end_(end) {}
  Iterator begin() const { return Iterator(bits_, end_); }
  End end() const { return End(); }

 private:
  const Bitmap& bits_;
  uint32_t end_;
};

// ---------------------------------------------------------------------------
// NtfsDestinationLayout
//
// The figures of a planned destination that a resize changes: its placement
// (an in-place zone or a larger-cluster shift moves its start), its cluster
// counts, the $MFT and $MFTMirr it gets, the counters its writes raise, and
// its resize plan (the caller's wishes read, the relocation summary
// written). The destination's Resize builds it over its own members and
// hands it to its resizer; nobody else writes them.
// ---------------------------------------------------------------------------
struct NtfsDestinationLayout {
  uint64_t& start;
  uint32_t& hidden_sectors;
  uint64_t& partition_size;
  uint64_t& fs_size;
  uint32_t& cluster_count;
  uint32_t& free_clusters;
  uint32_t (&req_blocks)[8];
  uint64_t& sectors_written;
  uint64_t& minimal_size;
  uint64_t (&special_sectors)[kSpecialSectorCount];
  NtfsRecordPlace& records;  // $MFT's runs and $MFTMirr's count
  NtfsGeometry& geometry;    // the first clusters of $MFT and $MFTMirr
  uint32_t& free_records;
  uint64_t& boot_total_sectors;
  NtfsResizePlan& plan;
};

// ---------------------------------------------------------------------------
// NtfsSourceServices
//
// What a resize may do to its source beyond reading its layout (which it
// reads through a const reference):
// - the full read of its control structures when the caller did not ask
//   for it;
// - sector and record reads, and record writes once the records are routed
//   to the destination (RouteRecordsTo: the record store's delegate), with
//   the runlist's reverse index;
// - handing its file selection over (DropSelection);
// - its writable record store once the records are routed, for records
//   saved in place (RoutedRecords), and a fresh system record's attributes
//   with the source's format time (InitSystemRecord).
// The record readers (FileRecord, the attribute streams) read through the
// source's const record store (src_.records()); the engine's block mover
// takes the const source.
//
// Not safe for concurrent use: the resize's thread.
// ---------------------------------------------------------------------------
class NtfsSourceServices {
 public:
  // `volume`: the source as the engine sees it (its full read, its sector
  // reads, its file filter); `records` and `formatter`: the source's own.
  NtfsSourceServices(FSProcessor& volume, NtfsRecordStore& records, NtfsFormatter& formatter)
      : volume_(volume), records_(records), formatter_(formatter) {}
  void ReadControlStructures() { volume_.ReadControlStructures(0, nullptr); }
  void ReadSectors(uint64_t first, uint32_t count, void* buffer) { volume_.ReadSectors(first, count, buffer); }
  void ReadRecord(uint8_t* buffer, uint32_t number) { records_.Read(buffer, number); }
  void ReadRecords(uint8_t* buffer, uint32_t first, uint32_t count) { records_.ReadMany(buffer, first, count); }
  void WriteRecord(const uint8_t* buffer, uint32_t number) { records_.Write(buffer, number); }
  void WriteRecords(const uint8_t* buffer, uint32_t first, uint32_t count) {
    records_.WriteMany(buffer, first, count);
  }
  void SortRunlist() { records_.SortRunlist(); }
  // Record I/O of the source goes through `destination`, the destination's
  // record store (null: its own disk again).
  void RouteRecordsTo(NtfsRecordStore* destination) { records_.SetDelegate(destination); }
  void DropSelection() { volume_.SetFileFilter(nullptr); }
  NtfsRecordStore& RoutedRecords() { return records_; }
  void InitSystemRecord(FileRecord& record) { formatter_.InitSystemRecord(record); }

 private:
  FSProcessor& volume_;
  NtfsRecordStore& records_;
  NtfsFormatter& formatter_;
};

// ---------------------------------------------------------------------------
// NtfsResizer
//
// Built by the destination's Resize over the source (read through its public
// const interface, changed only through NtfsSourceServices; after the move its
// records are read through the destination) and the destination with the
// layout it hands over. Execute is the driver (ntfs_resize.cpp, with the
// phase list); each phase lives in its own ntfs_resize_<phase>.cpp or the
// file named beside it below.
//
// Not safe for concurrent use: the thread of the engine operation only.
// ---------------------------------------------------------------------------
class NtfsResizer {
 public:
  NtfsResizer(NTFSProcessor& source, NTFSProcessor& destination, NtfsDestinationLayout layout);
  NtfsResizer(const NtfsResizer&) = delete;
  NtfsResizer& operator=(const NtfsResizer&) = delete;

  // The whole copy or resize; every refusal comes before the first write.
  void Execute();

  // ---- remap (ntfs_resize_remap.cpp) ----
  // The destination cluster of a used unit (one destination cluster's worth
  // of a source cluster) and of a rank among the moved units.
  uint32_t RemapBlock(uint32_t unit) const;
  uint32_t MapRank(uint32_t rank) const;

  // ---- the in-flight record fix-up (ntfs_resize_record_fixup.cpp) ----
  // Reads `count` units (kNoBlock32: zeros) into `buffer` and rewrites there
  // the pending FILE records they hold (each leaves the pending set and adds
  // one to `updated`); the list itself is left unchanged.
  void ReadUnitsAndFixRecords(const uint32_t* list, uint32_t count, uint8_t* buffer, uint32_t& updated);
  // Step 2 alone, over units already read into `buffer`.
  void FixRecordsInUnits(const uint32_t* list, uint32_t count, uint8_t* buffer, uint32_t& updated);

 private:
  // FullCopyingRequired unless the $MFT head records and the $MFTMirr
  // records stay on consecutive destination clusters (ntfs_resize_remap.cpp).
  void CheckMftContiguity() const;
  void CheckContiguousRemap(uint32_t first_cluster, uint32_t records) const;

  // ---- planning (ntfs_resize.cpp, ntfs_resize_zone.cpp) ----
  void PlanRecords();
  // The in-place zone: true when one is in force and the records are planned with it.
  bool SetupInPlaceZone();
  bool SetupZoneAfterBootArea(uint32_t all_data);
  bool Refuse(NtfsZoneSummary::Outcome why);

  // ---- the record update (ntfs_resize_record_update.cpp) ----
  // Rewrites a loaded record in memory for the destination; true when
  // anything changed. FullCopyingRequired when an attribute cannot be
  // rewritten or the record would overflow.
  bool UpdateFileRecord(FileRecord& record, uint32_t* removed);
  // Its parts: the rebuilt streams' sizes, the resident attributes, the
  // remapped runs of an extent with equal or smaller clusters.
  NtfsStreamSizes RebuiltStreamSizes(uint32_t base) const;
  void UpdateResidentAttribute(uint32_t base, ntfs::MutableAttributeView attr, const NtfsStreamSizes& stream,
                               bool& changed);
  void EncodeRemappedRuns(ntfs::AttributeView attr, RunlistEncoder& encoder, bool& changed);

  // ---- record rebuild and patches (ntfs_resize_record_rebuild.cpp, ntfs_resize_patches.cpp) ----
  // The dry run before anything is written: every pending record not in
  // `skip` is updated in memory; records that do not change leave the
  // pending set (and `pending_copy`, when given; with a copy, skipped records
  // leave the pending set too). A file whose record overflows is rebuilt.
  // FullCopyingRequired when $MFTMirr, $LogFile or $Volume overflow or a
  // file cannot be rebuilt in the free records and clusters.
  void PrepareRecordUpdates(const Bitmap& skip, Bitmap* pending_copy);
  // Rebuilds the file of base record `base_reference` (a 64-bit file
  // reference) into queued record images and patch clusters.
  void RebuildFileRecords(uint64_t base_reference);
  // Its steps, in order: every attribute of every record of the file; the
  // non-resident ones re-cut into extents that fit a record; for a file
  // that needs more than one record, $MFT's first extent cut to reach its
  // first extension record, the new list, the first-fit placement and the
  // free records it takes; the attribute ids and list entries.
  void CollectFileAttributes(FileRecord& base, NtfsRebuild& rebuild);
  void RecutNonResidentAttributes(NtfsRebuild& rebuild);
  void CutMftData(NtfsRebuild& rebuild);
  void BuildAttributeList(NtfsRebuild& rebuild);
  void PlaceAttributes(NtfsRebuild& rebuild);
  void TakeFreeRecords(NtfsRebuild& rebuild);
  void NumberAttributes(NtfsRebuild& rebuild);
  // Re-cuts the non-resident attribute whose first extent is nodes[at] into
  // extents of at most `max_length` bytes, one ending at VCN `cut` when it
  // is not all ones; returns the position after the new extents.
  size_t SplitAttribute(std::vector<NtfsAttributeNode>& nodes, size_t at, uint32_t max_length, uint64_t cut);
  // $MFT's first extension record when it had none: record 15, which must
  // be a reserved record in use holding no file ("Internal error: record 15
  // is free" / FullCopyingRequired); leaves the pending set. Its reference.
  uint64_t TakeMftExtensionRecord();
  // Moves the list value of the resident `list_node` (null: none) into a new
  // patch cluster block that reuses the clusters of `old_list` (the old
  // non-resident list attribute, or none) and makes `list_node` non-resident;
  // returns the list data in the block (null without a new list).
  uint8_t* MakeAttrlistPatch(NtfsAttributeNode* list_node, std::optional<ntfs::AttributeView> old_list);
  // A free destination cluster for patch data; FullCopyingRequired when none is left.
  uint32_t AllocatePatchCluster();
  // All records but $MFT, $LogFile, $Bitmap, $BadClus and their extension records.
  void MarkOrdinaryRecords(Bitmap& skip);
  void WriteRebuiltRecords(const std::vector<uint64_t>& records, uint32_t used,
                           const std::vector<NtfsAttributeNode>& nodes, const std::vector<uint8_t>& header);
  void QueueRecordImage(FileRecord& record);
  // Writes every patch cluster and queued record to the destination (records
  // through the destination once they live there).
  void WritePatches();
  void FreePatches();
  // Sectors WritePatches writes.
  uint64_t PatchWorkSectors() const;

  // ---- larger clusters (ntfs_resize_larger_clusters.cpp) ----
  void PrepareLargerClusters();
  void MoveLargerClusterGroups();
  // Decodes every unit the move will decompress; FullCopyingRequired for a damaged one.
  void CheckCompressedUnits();
  bool LargerClusterBitmapUsed(uint32_t x) const;
  std::optional<ntfs::AttributeView> NextExtentForLargerClusters(FileRecord& record, ntfs::AttributeView attr);

  // ---- the writing phases (ntfs_resize.cpp, ntfs_resize_rescale.cpp) ----
  void MoveClusters();
  void WriteDestinationMftRunlist();
  void WriteBootSectors();
  void UpdateRecords();
  void RescaleIndexes();
  uint64_t CountRescaleSectors();
  void WriteMftMirror();
  void WriteSystemStreams();
  void HandOverSelection();
  void TranslateSpecialSectors();

  const NTFSProcessor& src_;   // the source layout
  NtfsSourceServices source_;  // what the resize may do to the source
  NTFSProcessor& dst_;        // the destination's services
  NtfsDestinationLayout out_;
  NtfsResizeState state_;
  NtfsZoneSummary zone_;
  bool zone_tried_ = false;

  // The set bits of a record bitmap below the record count.
  SetBitRange Records(const Bitmap& bits) const { return SetBitRange(bits, src_.records().record_count()); }
};

}  // namespace resizer
