// The NTFS processor (type 10): the engine's interface over the boot-sector geometry, the record store, the control-structure check, the used-cluster bitmap, the file selection, the hashes, label and dirty flag.
#pragma once

#include "engine/bitmap.h"
#include "engine/engine_errors.h"
#include "engine/fs_processor.h"
#include "fs/ntfs/ntfs_boot.h"
#include "fs/ntfs/ntfs_file_selection.h"
#include "fs/ntfs/ntfs_hashes.h"
#include "fs/ntfs/ntfs_record_check.h"
#include "fs/ntfs/ntfs_record_store.h"
#include "fs/ntfs/ntfs_resize_plan.h"
#include "fs/ntfs/ntfs_runlist.h"
#include "fs/ntfs/ntfs_structures.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace resizer {

class AttrListContext;
class FileRecord;
struct NtfsAttributeNode;

// ---------------------------------------------------------------------------
// NTFSProcessor
//
// One NTFS volume. ReadSuperblock validates the boot sector into the
// volume's NtfsGeometry (ntfs_boot.h), held whole and read through
// geometry(); the records are read and written through the record store
// (records(): NtfsRecordStore, which also loads $MFT's runs from record 0);
// ReadControlStructures loads both bitmaps and in the full mode walks every
// record (ntfs_mft_walk.cpp),
// checking the MFT bitmap, every record (NtfsRecordCheck), every index
// (ntfs_index_check.cpp) and the volume bitmap against each other while
// counting files, names, data bytes and the clusters needed at larger
// cluster sizes (ReqBlocks) into an NtfsCheckTally (ntfs_record_check.h),
// which the processor takes over when the walk has passed; the copies of the
// boot sector and of the head of $MFT are checked by
// CheckCopiesAndSystemRecords there. The file filter's selection and the exclusions
// are an NtfsFileSelection (selection()), the incremental hashes an
// NtfsIncrementalHashes, the label and dirty flag of the $Volume record are
// written by NtfsVolumeInformation.
//
// Members the resize code reads are public accessors below; the names in
// parentheses are the ones that code uses.
//
// Not safe for concurrent use: one thread of one engine operation.
// ---------------------------------------------------------------------------
class NTFSProcessor : public FSProcessor {
 public:
  using NoFileRecordMagic = resizer::NoFileRecordMagic;
  using FullCopyingRequired = resizer::FullCopyingRequired;

  NTFSProcessor();
  ~NTFSProcessor() override;

  // ---- FSProcessor operations ----
  uint32_t GetFSType() const override { return kFSNTFS; }
  void ReadSuperblock() override;
  void ReadControlStructures(uint32_t mode, const PartitionInformation* known) override;
  // Snapshot-order check (ntfs_snapshot_check.cpp): copies the MFT and both
  // bitmaps into the snapshot, then checks each record and bitmap cluster
  // once, in the order the snapshot reports positions; leaves the owned
  // clusters in the used-cluster bitmap and the counters and flags as the
  // full check does.
  void Copy() override;
  // The plan of a copy or resize (ntfs_resize_parameters.cpp) or of a new
  // volume (ntfs_layout.cpp); the copy or resize (ntfs_resize.cpp; larger
  // clusters through ntfs_resize_larger_clusters.cpp); the format.
  void CalculateParameters(const VolumeParameters* parameters, FSProcessor* source) override;
  void Resize(FSProcessor& source) override;
  void Format() override;
  // Finishes a written volume's boot sectors (total sectors, geometry, hidden
  // sectors, the backup copy) and marks it dirty when asked.
  void ReplayJournal(const VolumeParameters* parameters) override;
  void GetPartitionInformation(PartitionInformation& record) override;
  void SetPartitionInformation(const PartitionInformation& record) override;
  // A new label (UnableToSetVolumeLabel when it does not fit) and the dirty flag.
  void SetParameters(const VolumeParameters* parameters) override;
  // Swaps the used-cluster bitmap into `bitmap`.
  void GetBitmap(Bitmap& bitmap) override;
  bool SetExcludeSwapFiles(bool exclude) override;
  // File-level selection (ntfs_file_listing.cpp). SetFileFilter copies one
  // bit per MFT record (null: no filter); SetFileTraversal lists the whole
  // tree at once through the callback (never deferred, returns false) and
  // installs the selection; GetExcludedBitmap swaps the selection out.
  void SetFileFilter(const Bitmap* filter) override;
  bool SetFileTraversal(FileTraversalCallback* callback, uint64_t context, bool deferred) override;
  void GetExcludedBitmap(Bitmap& bitmap) override;
  // Incremental hashes (NtfsIncrementalHashes, ntfs_hashes.h): `records`
  // and `digests` the previous run's and this run's on return, `changed`
  // the data clusters of files new or changed; GetIncrementalBitmap then
  // swaps out the clusters every incremental backup carries.
  void CalculateIncrementalHashes(Bitmap& records, AlignedBuffer& digests, Bitmap& changed) override;
  void GetIncrementalBitmap(Bitmap& bitmap) override;
  // The file filter's selection and the excluded files (NtfsFileSelection,
  // ntfs_file_selection.h); the removal swaps its kept set in.
  const NtfsFileSelection& selection() const { return selection_; }
  NtfsFileSelection& selection() { return selection_; }
  // The selection's figures the resize reads: whether the filter leaves out
  // the file whose base record is `base`, the selected records, the filter.
  bool FilteredOut(uint32_t base) const { return selection_.FilteredOut(base); }
  const Bitmap& selected_records() const { return selection_.selected(); }
  bool file_filter() const { return selection_.active(); }
  uint32_t SetExcludeRange(uint32_t first, uint32_t second) override;
  std::string BrokenLabelRule(const std::string& label) const override;

  // ---- the volume: its geometry (ntfs_boot.h) and its records (NtfsRecordStore, ntfs_record_store.h) ----
  const NtfsGeometry& geometry() const { return geometry_; }
  NtfsRecordStore& records() { return records_; }
  const NtfsRecordStore& records() const { return records_; }

  // ---- MFT ----
  // The record store's Load, then $Boot's clusters and the label of $Volume.
  // (The MFT bitmap and the sizes of bitmaps are the store's; the attribute
  // values, bitmaps and runs are read by ntfs_attribute_stream.h.)
  void LoadMFT();

  // ---- removal of unselected files (NtfsFileRemoval, ntfs_file_removal.h) ----
  // On a volume opened for writing with the file filter set: NtfsFileRemoval::Run.
  void RemoveUnselectedFiles();
  // What the removal changes: the MFT bitmap (handed to NtfsFileRemoval::Run),
  // the selection (selection()) and the object-id and reparse-point files it
  // found.
  void SetExtensionIndexFiles(uint32_t objid_record, uint32_t reparse_record) {
    objid_record_ = objid_record;
    reparse_record_ = reparse_record;
  }

  // ---- volume layout of a new volume (ntfs_layout.cpp; the formatter writes it, ntfs_formatter.h) ----
  // Takes as this volume's the layout PlanNewLayout (ntfs_layout.h) gives
  // for the request and this partition: sectors per cluster, record and
  // index-block sizes, the MFT record count, the boot clusters, the MFT and
  // $MFTMirr start clusters and ReqBlocks for every cluster size up to 128
  // sectors; its refusals as PlanNewLayout's.
  void CalculateLayout(const VolumeParameters* parameters);
  // CalculateLayout and the rest of a new volume's plan: cluster count (the
  // partition's last sector stays for the backup boot sector), free
  // clusters, the $LogFile size, hidden sectors, a fresh serial number, the
  // label and the dirty flag. FormatImpossible when the volume cannot hold
  // its system files.
  void PlanNewVolume(const VolumeParameters* parameters);
  // The format's time stamp (100 ns units since 1601), taken once.
  uint64_t FormatTime();
  // The planned volume's dirty flag.
  bool volume_dirty() const { return volume_dirty_ != 0; }
  // What the formatter (ntfs_formatter.h) wrote: the boot sector's total
  // sectors and the MFT's one run.
  void TakeFormattedLayout(uint64_t total_sectors, StoredRunlist mft_runlist) {
    geometry_.total_sectors = total_sectors;
    records_.place().runlist = std::move(mft_runlist);
  }

  // ---- index checks (the blocks: NtfsIndexCheck, ntfs_index_check.h) ----
  // Checks an $INDEX_ROOT's header and node; the number of subnodes its
  // entries name. CorruptIndex for a defect.
  uint32_t CheckIndexRoot(ntfs::AttributeView attr) const;

  // ---- label and dirty flag (NtfsVolumeInformation, ntfs_volume_information.h) ----
  bool SetVolumeLabel(const uint16_t* label);
  void MarkVolumeDirty();

  // ---- members (read access for the resize, listing and tests) ----
  const Bitmap& used_clusters() const { return used_clusters_; }
  const Bitmap& mft_bitmap() const { return mft_bitmap_; }
  // The in-use records with allocations (pendingMftRecords).
  const Bitmap& hashed_records() const { return hashed_records_; }
  // The last check's (or the plan's) figures (NtfsCheckTally,
  // ntfs_record_check.h); the figures below are the ones the resize and its
  // plan read one by one.
  const NtfsCheckTally& tally() const { return tally_; }
  uint32_t free_records() const { return tally_.free_records; }
  uint32_t additional_names() const { return tally_.names; }
  uint32_t req_blocks(uint32_t i) const { return tally_.req_blocks[i & 7]; }  // (reqBlocks)
  uint32_t boot_clusters() const { return boot_clusters_; }            // (bootClusters)
  uint32_t logfile_clusters() const { return logfile_clusters_; }
  bool middle_backup() const { return middle_backup_; }
  // The seven index-block sector counters; the seventh also takes the
  // attribute-list sectors (the attribute-list sector counter).
  const uint64_t* index_block_sectors() const { return tally_.index_block_sectors; }
  uint32_t volume_flags() const { return flags_; }
  uint32_t objid_record() const { return objid_record_; }
  uint32_t reparse_record() const { return reparse_record_; }

  // ---- resize and copy (ntfs_resize_parameters.cpp plans; ntfs_resizer.h runs) ----
  // What the last resize to this destination reported (ntfs_resize_plan.h):
  // the relocation to larger clusters and the in-place zone.
  using RelocationSummary = NtfsRelocationSummary;
  using ZoneSummary = NtfsZoneSummary;
  const RelocationSummary& relocation_summary() const { return resize_plan_.relocation; }
  uint32_t free_clusters() const { return free_blocks_; }
  const ZoneSummary& zone_summary() const { return resize_plan_.zone; }
  // Figures the resize and its plan read from a source.
  // (The volume's id, file and directory counts and file bytes are the
  // engine's: FSProcessor::volume_id(), file_count() ...)
  const uint16_t* volume_label() const { return label_; }
  uint32_t bad_clusters() const { return bad_blocks_; }

 private:
  // The snapshot check's state and its visitor of the MFT walk (ntfs_snapshot_check.cpp).
  struct SnapshotCheck;
  void FullWalk(bool info_given);
  // Takes a check walk's figures as this volume's counters (and its file
  // counts and compression flag into the engine's fields).
  void AdoptCheckTally(const NtfsCheckTally& tally);
  // Takes a copy or resize plan (PlanCopyOrResize) as this destination's:
  // its layout as this volume's figures, its plan for the resizer.
  void AdoptResizePlan(const NtfsPlannedCopy& planned);
  void SubtractSystemAreas(bool keep);

  // Takes the engine's cluster size and count (a plan's or a resize's) into
  // the geometry too.
  void NoteClusterGeometry() {
    geometry_.sectors_per_cluster = sectors_per_block_;
    geometry_.cluster_count = block_count_;
  }

  // 1-4. The geometry (the boot sector's, or a plan's), where the records are
  //      (the MFT's runs, $MFTMirr's count) and the used clusters (without
  //      the system areas after ReadControlStructures).
  NtfsGeometry geometry_;
  NtfsRecordStore records_{*this, geometry_};
  Bitmap used_clusters_;
  // 5-6. The file filter's selection and the excluded files.
  NtfsFileSelection selection_;
  // 9-14. The counters of the last check (or of the plan): free records,
  // names, ReqBlocks, index-block sectors, the removal's work.
  NtfsCheckTally tally_;
  Bitmap mft_bitmap_;
  Bitmap hashed_records_;
  // 15-17.
  uint32_t boot_clusters_ = 0;
  uint32_t logfile_clusters_ = 0;
  uint64_t format_time_ = 0;
  bool middle_backup_ = false;
  // 22-25. Filter, extension-directory files, work table, dirty byte.
  NtfsIncrementalHashes hashes_{*this};  // and the clusters every incremental backup carries
  uint32_t objid_record_ = ntfs::kNone;   // (filterRecords)
  uint32_t reparse_record_ = ntfs::kNone;
  uint8_t volume_dirty_ = 0;
  // The plan of a copy or resize to this volume; what the last resize reported.
  NtfsResizePlan resize_plan_;
};

}  // namespace resizer
