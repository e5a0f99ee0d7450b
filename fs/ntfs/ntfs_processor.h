// The NTFS processor (type 10): the engine's interface over the boot-sector geometry, the record store, the control-structure check, the used-cluster bitmap, the file selection, the hashes, label and dirty flag.
#pragma once

#include "engine/bitmap.h"
#include "engine/engine_errors.h"
#include "engine/fs_processor.h"
#include "fs/ntfs/ntfs_boot.h"
#include "fs/ntfs/ntfs_file_selection.h"
#include "fs/ntfs/ntfs_formatter.h"
#include "fs/ntfs/ntfs_hashes.h"
#include "fs/ntfs/ntfs_layout.h"
#include "fs/ntfs/ntfs_record_check.h"
#include "fs/ntfs/ntfs_record_store.h"
#include "fs/ntfs/ntfs_resize_plan.h"
#include "fs/ntfs/ntfs_runlist.h"
#include "fs/ntfs/ntfs_structures.h"
#include "fs/ntfs/ntfs_volume_information.h"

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
// geometry(), and the engine's cluster size and count (sectors_per_block(),
// block_count(): their one home); the new volume's plan is PlanNewVolume's
// (ntfs_layout.h), written by the formatter (formatter()); the records are
// read and written through the record store (records(): NtfsRecordStore,
// which also loads $MFT's runs from record 0);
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
// written by NtfsVolumeInformation (volume_information()), which holds the
// dirty byte.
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
  uint32_t SetExcludeRange(uint32_t first, uint32_t second) override;
  std::string BrokenLabelRule(const std::string& label) const override;

  // ---- the volume: its geometry (ntfs_boot.h) and its records (NtfsRecordStore, ntfs_record_store.h) ----
  const NtfsGeometry& geometry() const { return geometry_; }
  NtfsRecordStore& records() { return records_; }
  const NtfsRecordStore& records() const { return records_; }

  // ---- MFT ----
  // The record store's Load, then takes its $Boot clusters (BootClusters) and
  // the label of $Volume (VolumeName).
  // (The MFT bitmap and the sizes of bitmaps are the store's; the attribute
  // values, bitmaps and runs are read by ntfs_attribute_stream.h.)
  void LoadMFT();

  // ---- removal of unselected files (NtfsFileRemoval, ntfs_file_removal.h) ----
  // On a volume opened for writing with the file filter set: the records
  // loaded, then NtfsFileRemoval::Run over an NtfsRemovalVolume built here.
  // What the removal changes: the MFT bitmap (handed to NtfsFileRemoval::Run)
  // and the selection (selection()).
  void RemoveUnselectedFiles();

  // ---- the formatter of a new volume (NtfsFormatter, ntfs_formatter.h; the plan: PlanNewVolume, ntfs_layout.h) ----
  NtfsFormatter& formatter() { return formatter_; }

  // ---- label and dirty flag (NtfsVolumeInformation, ntfs_volume_information.h) ----
  NtfsVolumeInformation& volume_information() { return volume_information_; }
  const NtfsVolumeInformation& volume_information() const { return volume_information_; }

  // ---- members (read access for the resize, listing and tests) ----
  const Bitmap& used_clusters() const { return used_clusters_; }
  const Bitmap& mft_bitmap() const { return mft_bitmap_; }
  // The in-use records with allocations (pendingMftRecords).
  const Bitmap& hashed_records() const { return hashed_records_; }
  // The last check's (or the plan's) figures (NtfsCheckTally,
  // ntfs_record_check.h): free records, names, ReqBlocks, the index-block
  // sectors (the seventh also takes the attribute-list sectors), the
  // extension index files.
  const NtfsCheckTally& tally() const { return tally_; }
  uint32_t volume_flags() const { return flags_; }

  // ---- resize and copy (ntfs_resize_parameters.cpp plans; ntfs_resizer.h runs) ----
  // What the last resize to this destination reported (ntfs_resize_plan.h):
  // the relocation to larger clusters and the in-place zone.
  using RelocationSummary = NtfsRelocationSummary;
  using ZoneSummary = NtfsZoneSummary;
  const RelocationSummary& relocation_summary() const { return resize_plan_.relocation; }
  uint32_t free_clusters() const { return free_blocks_; }
  const ZoneSummary& zone_summary() const { return resize_plan_.zone; }
  // Figures the resize and its plan read from a source.
  // (The volume's label, id, file and directory counts and file bytes are
  // the engine's: FSProcessor::label(), volume_id(), file_count() ...)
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
  // Takes a new volume's plan (PlanNewVolume, ntfs_layout.h) as this volume's
  // figures: the layout, the cluster counts, the $LogFile, hidden sectors,
  // label, dirty flag, serial number and counters.
  void AdoptNewVolumePlan(const NtfsNewVolume& plan);
  void SubtractSystemAreas(bool keep);

  // 1-4. The geometry (the boot sector's, or a plan's), where the records are
  //      (the MFT's runs, $MFTMirr's count) and the used clusters (without
  //      the system areas after ReadControlStructures).
  NtfsGeometry geometry_;
  NtfsRecordStore records_{*this, geometry_};
  Bitmap used_clusters_;
  // 5-6. The file filter's selection and the excluded files.
  NtfsFileSelection selection_;
  // 9-14. The counters of the last check (or of the plan): free records,
  // names, ReqBlocks, index-block sectors, the removal's work, the
  // extension index files.
  NtfsCheckTally tally_;
  Bitmap mft_bitmap_;
  Bitmap hashed_records_;
  // 22-25. Work table; the label and the dirty byte.
  // The hashes over the members they read and fill (NtfsHashedVolume), and
  // the clusters every incremental backup carries.
  NtfsIncrementalHashes hashes_{{records_, selection_, used_clusters_, hashed_records_, mft_bitmap_}};
  NtfsVolumeInformation volume_information_{records_};
  // The formatter over the members it reads and writes (NtfsFormattedVolume),
  // and the time stamp of the records it makes.
  NtfsFormatter formatter_{{records_, geometry_, tally_, volume_information_, *this}};
  // The plan of a copy or resize to this volume; what the last resize reported.
  NtfsResizePlan resize_plan_;
};

}  // namespace resizer
