// The Ext2 processor (type 6), base of the Ext3 and Ext4 processors: the engine's interface over the volume (ExtVolume), the check (ExtChecker) and the journal (ExtJournal), block reads through the journal overlay.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/array_ptr.h"
#include "engine/bitmap.h"
#include "engine/buffers.h"
#include "engine/fs_processor.h"
#include "engine/remap_table.h"
#include "fs/ext/ext_allocation.h"
#include "fs/ext/ext_block_map.h"
#include "fs/ext/ext_block_range_list.h"
#include "fs/ext/ext_check.h"
#include "fs/ext/ext_checker.h"
#include "fs/ext/ext_directory_tree.h"
#include "fs/ext/ext_file_selection.h"
#include "fs/ext/ext_formatter.h"
#include "fs/ext/ext_group_table.h"
#include "fs/ext/ext_in_place_notes.h"
#include "fs/ext/ext_inode_walker.h"
#include "fs/ext/ext_journal.h"
#include "fs/ext/ext_layout_plan.h"
#include "fs/ext/ext_orphans.h"
#include "fs/ext/ext_processor_block_access.h"
#include "fs/ext/ext_structures.h"
#include "fs/ext/ext_superblock_validator.h"
#include "fs/ext/ext_volume.h"

namespace resizer {

class ExtHashPass;

// ---------------------------------------------------------------------------
// Ext2fsProcessor
//
// One ext2-format volume. ReadSuperblock validates the superblock
// (ext::ValidateSuperblock with this member's rules) and the volume
// (ExtVolume, `volume()`) adopts the geometry whole and loads its descriptor
// table through ReadBlocks (volume().ReadGroupDescriptors). Every metadata
// read goes through ReadBlocks, which serves blocks that committed journal
// transactions replace from their journal copies (the journal overlay, filled
// by journal().Recover()), so readers see the volume as a journal replay would
// leave it while the disk stays untouched. The control-structure check is
// ExtChecker's: ReadControlStructures runs its steps and adopts each result.
//
// The members of the family differ in their rules (Rules), the walker of
// inode maps (walker(): Ext4 installs Ext4InodeWalker, the extent trees)
// and the descriptor checksums (the volume's variant); every field accessor
// is the volume's and folds the 64-bit forms through the views.
//
// Not safe for concurrent use: one thread of one engine operation.
// ---------------------------------------------------------------------------
class Ext2fsProcessor : public FSProcessor {
 public:
  Ext2fsProcessor();
  ~Ext2fsProcessor() override;

  // ---- FSProcessor operations ----
  uint32_t GetFSType() const override { return kFSExt2; }
  std::string BrokenLabelRule(const std::string& label) const override;
  void ReadSuperblock() override;
  // Reads and checks the allocation structures (mode bit 0: quick mode, the
  // sizes only); see ext2_control_structures.cpp.
  void ReadControlStructures(uint32_t mode, const PartitionInformation* known) override;
  void CalculateParameters(const VolumeParameters* parameters, FSProcessor* source) override;
  void Resize(FSProcessor& source) override;
  void Format() override { formatter_.Format(); }
  void GetBitmap(Bitmap& bitmap) override;
  // The used-block bitmap of the snapshot the disk serves, from the block
  // bitmap the disk reports for it (GetBitmap when the disk cannot report one
  // or the volume needs recovery); see ext2_snapshot_bitmap.cpp.
  void GetBackupBitmap(Bitmap& bitmap) override;
  void SetFileFilter(const Bitmap* inodes) override;
  // A resize's source: the inode-table walk takes the in-place notes.
  void SetReadForResize(bool for_resize) override { checker_.in_place_notes().SetWanted(for_resize); }
  void GetExcludedBitmap(Bitmap& bitmap) override;
  // Without a file filter: rewrites the superblock and descriptor copies of
  // every group from 1 on from the primary ones. Nothing else is written.
  void ReplayJournal(const VolumeParameters* parameters) override;
  void GetPartitionInformation(PartitionInformation& record) override;
  void SetPartitionInformation(const PartitionInformation& record) override;
  // Changes the label in the primary superblock only.
  void SetParameters(const VolumeParameters* parameters) override;
  // Recovers the journal in memory, then every block it replaces.
  void GetRemappedBlocks(NumberArray& numbers) override;
  // A disk presenting the volume with its journal replayed (reads), able to
  // write the replay home and empty the journal (Replay). Caller owns it.
  std::unique_ptr<Fdisk::SimpleDisk> CreateRemapDisk() override;

  // ---- what tells the members apart ----
  virtual const ext::ProcessorRules& Rules() const { return ext::kExt2Rules; }

  // ---- the volume: geometry, superblock copy, group descriptors and their placement (ext_volume.h) ----
  const ExtVolume& volume() const { return volume_; }
  ExtVolume& volume() { return volume_; }
  // Takes what the processor keeps from the volume's superblock copy
  // (features, free counts, label, volume id, used data blocks): after
  // validation, after a journal copy replaced it and after a failed recovery restored it.
  void AdoptSuperblockCopy();

  // ---- inode walk and block maps (ext_inode_walker.h; Ext4: ext4_extents.h) ----
  // The volume's one walker of inode maps, the member's scheme.
  ExtInodeWalker& walker() { return *walker_; }
  const ExtInodeWalker& walker() const { return *walker_; }

  // ---- allocation structures (ext2_control_structures.cpp) ----
  // Removes an inode's blocks from the block bitmaps (leaves only: its data blocks from A).
  void ReleaseInodeBlocks(ext::InodeIndex index, std::optional<uint32_t> expected, bool leaves_only);
  void ExcludeUnneededBlocks();
  // The used-block bitmaps A and B, the inodes in use, the metadata map and
  // the data blocks in use (ext_allocation.h); a destination drops its A
  // while it is written, and takes and gives back data blocks through it.
  ExtAllocation& allocation() { return allocation_; }
  const ExtAllocation& allocation() const { return allocation_; }
  // The control-structure check (ext_checker.h): what its last walk
  // counted and found (the link and attribute balances a copy takes off
  // what it reads) and the orphan chain (orphans()).
  ExtChecker& checker() { return checker_; }
  const ExtChecker& checker() const { return checker_; }

  // ---- destination layout and format (ext2_layout.cpp, ext2_format.cpp) ----
  // The formatter that places and writes this volume's new layout (ext_formatter.h).
  ExtFormatter& formatter() { return formatter_; }
  const ExtFormatter& formatter() const { return formatter_; }
  // What the layout planned beyond the geometry: inodes to hold, the table
  // sizing, a new journal, what a copy rewrites, the format's cursor, the
  // extra mapping blocks a copy plans (on a source: the check's sum of the
  // walker's ExtraIndexBlocks; none for block maps) (ext_layout_plan.h).
  const ext::ExtLayoutPlan& plan() const { return plan_; }
  ext::ExtLayoutPlan& plan() { return plan_; }

  // ---- resize and copy (ext2_resizer.h runs it; these are its seam) ----
  // The destination's Resize builds the resizer over the source (read) and
  // itself (written); each side changes only its own state, through these.
  //
  // Source side (what it releases before the resizer reads it: ExtSourceServices;
  // the cancel point of a long phase is the base's PollCancel).
  //
  // Destination side.
  // (What a copy rewrites: plan().rewrite_file_types, plan().rewrite_dir_index.)
  void set_minimal_size(uint64_t sectors) { minimal_size_ = sectors; }

  // ---- block reads ----
  // `count` blocks from `first` into `buffer` (sector-aligned), replaced
  // blocks from their newest committed journal copies.
  void ReadBlocks(uint32_t first, uint32_t count, void* buffer);

  // ---- journal (ext_journal.h) ----
  // The journal's reads, its in-memory replay (the overlay ReadBlocks serves)
  // and the journal file's sizes.
  ExtJournal& journal() { return journal_; }
  const ExtJournal& journal() const { return journal_; }

  // ---- file-level backup (ExtFileSelection, ExtHashPass, ExtFileInfo) ----
  // Keeps the callback; unless deferred, walks the tree at once (the selection's Traverse).
  bool SetFileTraversal(FileTraversalCallback* callback, uint64_t context, bool deferred) override;
  // MD5 per inode over the inode record (access time zeroed) and its mapping
  // blocks (ExtHashPass). NOTE: "unchanged" is decided by metadata only: data
  // rewritten in place without any change of the inode or its mapping blocks
  // counts as unchanged, and its blocks are then taken from the previous backup.
  void CalculateIncrementalHashes(Bitmap& hashed, AlignedBuffer& digests, Bitmap& unchanged) override;
  // The file filter, the traversal callback and the walk they drive, and
  // the filtered rewrite of ReplayJournal (ext_file_selection.h).
  ExtFileSelection& selection() { return selection_; }
  const ExtFileSelection& selection() const { return selection_; }

  // ---- read access ----


 protected:
  // The geometry, the superblock copy and the group descriptors (ext_volume.h).
  ExtVolume volume_{block_count_};

  // Destination layout and format state.
  ext::ExtLayoutPlan plan_;
  ExtFormatter formatter_{*this};

 public:
  // ---- allocation structures (ext2_control_structures.cpp) ----
  // Takes one step's result of the check (ExtCheckResult) into the
  // processor's figures, findings and flags (the check's steps and the
  // filtered rewrite's walk).
  void AdoptCheck(const ExtCheckResult& result);
  // What the inode-table walk notes for a resize that keeps every inode in
  // place (ext_in_place_notes.h); taken only on a resize's source.
  const ExtInPlaceNotes& in_place_notes() const { return checker_.in_place_notes(); }

 protected:
  // The walker of inode maps (ext_inode_walker.h); the Ext4 processor installs its scheme.
  // What the walker and its visitors see of this volume (ext_block_access.h).
  ExtProcessorBlockAccess block_access_{*this};
  std::unique_ptr<ExtInodeWalker> walker_ = std::make_unique<ExtInodeWalker>(block_access_);

  // The used-block bitmaps, the inodes in use and the metadata map (ext_allocation.h).
  ExtAllocation allocation_{free_blocks_};
  // The control-structure check: the tally of its last walk, the orphan
  // chain and the in-place notes (ext_checker.h).
  ExtChecker checker_{*this};
  ExtFileSelection selection_{*this};

  ExtJournal journal_{*this};  // the journal's reads and in-memory replay (ext2_journal.cpp)
};

}  // namespace resizer
