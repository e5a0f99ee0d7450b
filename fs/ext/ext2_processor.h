// The Ext2 processor (type 6), base of the Ext3 and Ext4 processors: the engine's interface over the volume (ExtVolume), block reads through the journal overlay, journal recovery.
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
#include "fs/ext/ext_directory_tree.h"
#include "fs/ext/ext_formatter.h"
#include "fs/ext/ext_group_table.h"
#include "fs/ext/ext_in_place_notes.h"
#include "fs/ext/ext_inode_walker.h"
#include "fs/ext/ext_journal.h"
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
// (ExtVolume, `volume()`) adopts the geometry whole; ReadGroupDescriptors
// loads the volume's descriptor table. Every metadata
// read goes through ReadBlocks, which serves blocks that committed journal
// transactions replace from their journal copies (the journal overlay, filled
// by RecoverJournal), so readers see the volume as a journal replay would
// leave it while the disk stays untouched.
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
  void SetReadForResize(bool for_resize) override { in_place_notes_.SetWanted(for_resize); }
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
  // Loads the descriptor table from its home blocks and verifies it.
  void ReadGroupDescriptors();
  // Re-reads the descriptor blocks the journal overlay replaces.
  void RefreshGroupDescriptorsFromJournal();

  // ---- inode walk and block maps (ext_inode_walker.h; Ext4: ext4_extents.h) ----
  // The volume's one walker of inode maps, the member's scheme.
  ExtInodeWalker& walker() { return *walker_; }
  const ExtInodeWalker& walker() const { return *walker_; }

  // ---- metadata positions (ext2_block_lists.cpp) ----
  // Whether the block is metadata: below the first data block, a superblock
  // or descriptor copy, a bitmap or an inode-table block ("Internal error:
  // invalid block" at or beyond the block count).
  virtual bool IsMetadataBlock(uint32_t block) const;
  // The block's position in the concatenation of every group's inode table
  // (group g's table from g x table blocks per group), none outside the tables.
  virtual std::optional<uint32_t> GetInodeTableBlockIndex(uint32_t block) const;

  // ---- allocation structures (ext2_control_structures.cpp) ----
  // The blocks of the group's bitmap block as the disk holds them, or as
  // an uninitialised group's layout implies.
  void ReadGroupBlockBitmap(uint32_t g, uint8_t* buffer);
  // Removes an inode's blocks from the block bitmaps (leaves only: its data blocks from A).
  void ReleaseInodeBlocks(ext::InodeIndex index, std::optional<uint32_t> expected, bool leaves_only);
  void ExcludeUnneededBlocks();
  void CollectOrphans();
  uint32_t minimal_block_count() const { return tally_.minimal_block_count; }
  // The used-block bitmaps A and B, the inodes in use and the metadata map
  // (ext_allocation.h); a destination drops its A while it is written.
  ExtAllocation& allocation() { return allocation_; }
  const ExtAllocation& allocation() const { return allocation_; }
  // The orphan chain as CollectOrphans left it (to_delete: inode indexes, sorted).
  const ExtOrphans& orphans() const { return orphans_; }
  uint32_t condition_flags() const { return tally_.condition_flags; }

  // ---- metadata of the volume's placement ----
  // Used data blocks := block count - free blocks - CountMetadataBlocks
  // (0 when the counts do not leave any); the reading path calls it once the
  // free count is known.
  void CalculateUsedDataBlocks();
  // Refills block bitmap A (and the metadata map) with the metadata blocks of
  // the descriptors' placement and checks it; CorruptGroupDescriptor.
  void MarkMetadataBlocks();
  // Writes the superblock and descriptor copies of every group from 1 on
  // from the volume's superblock copy and descriptor table.
  void WriteGroupBackups(uint32_t alignment);

  // ---- destination layout and format (ext2_layout.cpp, ext2_format.cpp) ----
  // The feature word and inode size of a fresh volume of this member.
  virtual uint32_t GetDefaultFeatureFlags() const { return ext::kFeatSparseSuper | ext::kFeatFileType | ext::kFeatDirIndex; }
  virtual uint32_t GetDefaultInodeSize() const { return 128; }
  virtual bool HasJournalFormat() const { return false; }
  // Sizes the inode tables and fits the groups into the block count; false
  // (group and block counts restored) when no layout fits.
  bool BuildGroupLayout(const VolumeParameters* parameters, uint32_t bytes_per_inode);
  // The formatter that places and writes this volume's new layout (ext_formatter.h).
  ExtFormatter& formatter() { return formatter_; }
  const ExtFormatter& formatter() const { return formatter_; }
  // The first block after those a format gave the journal and the first
  // directories (the partition record's first free sector).
  void set_alloc_cursor(uint32_t block) { alloc_cursor_ = block; }
  uint32_t used_inodes() const { return used_inodes_; }
  uint32_t journal_length() const { return journal_length_; }
  uint32_t journal_block_total() const { return journal_block_total_; }
  // Blocks a destination plans beyond the source's used ones for mapping
  // blocks its copy may add (the sum of the walker's ExtraIndexBlocks the
  // check gathered; none for block maps); the resize hands them back as free.
  uint32_t GetExtraIndexBlocks() const { return extra_index_blocks_; }

  // ---- resize and copy (ext2_resizer.h runs it; these are its seam) ----
  // The destination's Resize builds the resizer over the source (read) and
  // itself (written); each side changes only its own state, through these.
  //
  // Source side.
  // Drops from the used-block bitmaps what does not travel: the bad-blocks
  // and resize inodes' blocks, the journal unless `journal_travels` (its
  // blocks then also leave the used and join the free count), and every
  // metadata block (only data, directory and mapping blocks stay).
  void ReleaseBlocksThatDoNotTravel(bool journal_travels);
  // After the journal's replacement blocks were written home.
  void ClearJournalOverlayCounts() { journal_.ClearOverlay(); }
  // What the last check walk counted and found (the link and attribute
  // balances a copy takes off what it reads; ext_check.h).
  const ext::CheckTally& check_tally() const { return tally_; }
  // Cancel point of a long phase (the operation's flag or gate).
  void PollCancel() const { CheckCancel(); }
  uint32_t reserved_inodes() const { return reserved_inodes_; }
  //
  // Destination side.
  // Whether the caller toggled the file-type feature / the directory index
  // against the source (CalculateParameters).
  bool rewrite_file_types() const { return rewrite_file_types_; }
  bool rewrite_dir_index() const { return rewrite_dir_index_; }
  // Data blocks taken from the free space / given back to it.
  void TakeDataBlocks(uint32_t count) {
    used_data_blocks_ += count;
    free_blocks_ -= count;
  }
  void GiveBackDataBlocks(uint32_t count) {
    used_data_blocks_ -= std::min(used_data_blocks_, count);
    free_blocks_ += count;
  }
  void set_journal_block_total(uint32_t total) { journal_block_total_ = total; }
  void set_minimal_size(uint64_t sectors) { minimal_size_ = sectors; }

  // ---- block reads ----
  // `count` blocks from `first` into `buffer` (sector-aligned), replaced
  // blocks from their newest committed journal copies.
  void ReadBlocks(uint32_t first, uint32_t count, void* buffer);
  // Whether the journal overlay replaces any of blocks [first, first + count).
  bool JournalReplacesAny(uint32_t first, uint32_t count) const { return journal_.ReplacesAny(first, count); }

  // ---- journal ----
  // Replays the journal in memory into the overlay; nothing unless the
  // superblock asks for recovery and it has not been replayed yet. On an
  // error nothing of the journal stays in force: the overlay is empty and the
  // superblock copy and descriptors are the disk's.
  void RecoverJournal();
  // The journal file's volume blocks in journal order.
  void GetJournalBlockList(std::vector<uint32_t>& out);
  void ReadJournalInode(uint8_t* inode);
  // One volume block straight from the disk; InvalidBlockList outside the
  // volume or on a block of the metadata map.
  void ReadJournalBlock(uint32_t block, void* buffer);

  // ---- file-level backup (ExtFileTraversal, ExtHashPass, ExtFileInfo; ext2_filtered_rewrite.cpp) ----
  // Keeps the callback; unless deferred, walks the tree at once (TraverseFiles).
  bool SetFileTraversal(FileTraversalCallback* callback, uint64_t context, bool deferred) override;
  // MD5 per inode over the inode record (access time zeroed) and its mapping
  // blocks (ExtHashPass). NOTE: "unchanged" is decided by metadata only: data
  // rewritten in place without any change of the inode or its mapping blocks
  // counts as unchanged, and its blocks are then taken from the previous backup.
  void CalculateIncrementalHashes(Bitmap& hashed, AlignedBuffer& digests, Bitmap& unchanged) override;
  // The walk from the root with the caller's decisions (ExtFileTraversal):
  // the inode bitmap becomes the kept inodes, block bitmap A the blocks they
  // need; `hashes`, when given, takes the kept inodes' digests.
  void TraverseFiles(ExtHashPass* hashes);
  // The filtered rewrite of ReplayJournal: only the kept inodes stay.
  void RewriteFilteredVolume();
  void WriteDirectoryFix(uint32_t block, const uint8_t* data);
  bool traversal_done() const { return traversal_done_; }
  // Whether a file filter (SetFileFilter) decides which inodes stay.
  bool file_filter_set() const { return filter_set_; }

  // ---- read access ----
  uint32_t used_data_blocks() const { return used_data_blocks_; }
  const RemapTable& journal_overlay() const { return journal_.overlay(); }
  bool journal_replayed() const { return journal_.replayed(); }
  uint32_t next_transaction_id() const { return journal_.next_transaction_id(); }
  // The volume block of the journal superblock, once a log walk has read it.
  std::optional<uint32_t> journal_superblock_block() const { return journal_.superblock_block(); }

 protected:
  // Takes what the processor keeps from the volume's superblock copy
  // (features, free counts, label, volume id, used data blocks): after
  // validation, after a journal copy replaced it and after a failed recovery restored it.
  void AdoptSuperblockCopy();
  void EnsureGroupDescriptors();

  // The log walk of RecoverJournal; `descriptors_refreshed` is set once the
  // descriptor table starts taking the journal's copies.
  void ReadJournalLog(bool& descriptors_refreshed);
  void ReloadSuperblockFromJournal();

  // The geometry, the superblock copy and the group descriptors (ext_volume.h).
  ExtVolume volume_{block_count_};
  uint32_t used_data_blocks_ = 0;

  // Destination layout and format state.
  uint32_t reserved_inodes_ = 0;
  uint32_t used_inodes_ = 0;
  uint32_t min_table_blocks_ = 0;  // inode-table blocks the used inodes need
  bool bytes_per_inode_given_ = false;
  uint32_t bytes_per_inode_ = 0;
  bool journal_is_new_ = false;
  uint32_t alloc_cursor_ = 0;
  ExtFormatter formatter_{*this};

  // ---- allocation structures (ext2_control_structures.cpp) ----
  // A: metadata, data and attribute blocks; B: mapping blocks and directory
  // data; used_blocks_: their union once the inodes are walked.
  void ReadInodeBitmaps();
  // Runs `check` on every inode of the tables that is in use, reserved or
  // an orphan to delete.
  void ReadInodeTables(ExtCheck& check);
  // Takes what a finished check walk counted into the processor's figures
  // and findings.
  void AdoptCheckTally();
  void CheckLinkBalances();
  void CheckAttributeBlocks();
  void ComputeMinimalBlockCount();
  // The block count of the smallest layout a resize of this volume makes,
  // std::nullopt when no layout holds it.
  std::optional<uint32_t> SmallestLayoutBlockCount();
  uint64_t SmallestBlockCountHolding(uint64_t data) const;
  void VerifyBlockBitmaps();
  // Each group's count of free inodes against its inode bitmap (findings).
  void CheckGroupInodeCounts();
  // Each group's count of directories against the directories the walk met,
  // and the journal fields of a volume without a journal (findings).
  void CheckGroupDirectoryCounts();
  // Superblock fields only a checker reads (desc_size without 64-bit blocks).
  void CheckSpareSuperblockFields();
  void CheckJournalFields();
 public:
  // What the inode-table walk notes for a resize that keeps every inode in
  // place (ext_in_place_notes.h); taken only on a resize's source.
  const ExtInPlaceNotes& in_place_notes() const { return in_place_notes_; }

 protected:
  ExtInPlaceNotes in_place_notes_;
  // Reads `count` bitmap blocks of groups [g, g + count) one request per run.
  template <class PerGroup>
  void ReadBitmapBatches(bool inode_bitmaps, PerGroup per_group);
  uint32_t BlocksInGroup(uint32_t g) const;
  // The walker of inode maps (ext_inode_walker.h); the Ext4 processor installs its scheme.
  // What the walker and its visitors see of this volume (ext_block_access.h).
  ExtProcessorBlockAccess block_access_{*this};
  std::unique_ptr<ExtInodeWalker> walker_ = std::make_unique<ExtInodeWalker>(block_access_);

  // The used-block bitmaps, the inodes in use and the metadata map (ext_allocation.h).
  ExtAllocation allocation_;
  // The superblock's orphan chain, as CollectOrphans left it (ext_orphans.h).
  ExtOrphans orphans_;
  // What the last check walk counted and found: the balances, the orphans'
  // blocks, the highest block and the condition word stay for later passes.
  ext::CheckTally tally_;
  bool filter_set_ = false;

  // Resize and copy state (the rest is the resizer's).
  uint32_t extra_index_blocks_ = 0;  // CountExtraIndexBlocks' sum since the inode tables were last read
  bool rewrite_file_types_ = false;  // destination: the caller toggled the file-type feature
  bool rewrite_dir_index_ = false;   // destination: the caller toggled the directory index

  // File-level backup state.
  FileTraversalCallback* traversal_callback_ = nullptr;
  uint64_t traversal_context_ = 0;
  bool traversal_done_ = false;

  uint32_t journal_length_ = 0;       // journal size in blocks
  uint32_t journal_block_total_ = 0;  // data and mapping blocks of the journal inode
  ExtJournal journal_;  // the in-memory replay (ext2_journal.cpp)
};

}  // namespace resizer
