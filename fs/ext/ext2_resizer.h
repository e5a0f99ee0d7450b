// The Ext resizer: one resize or copy of a source volume into a destination placement, its phases and the old-to-new map they share.
#pragma once

#include "engine/buffers.h"
#include "engine/translation_table.h"
#include "fs/ext/ext2_processor.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace resizer {

struct Ext2ResizeState;

// ---------------------------------------------------------------------------
// ExtSourceServices
//
// What a resize may change on its source beyond reading its layout (which
// it reads through a const reference): two services.
// - Reads: its blocks through the journal overlay and the journal file's
//   map, with the overlay's end once the journal's replacement blocks are
//   written home.
// - The release of the blocks that do not travel from its used-block
//   bitmaps, before the old-to-new map is built.
// The engine's block mover reads the source through its const layout; the
// one move that writes the source itself (the journal's replacement blocks
// written home) takes it as its destination: journal_home_side.
//
// Not safe for concurrent use: the resize's thread.
// ---------------------------------------------------------------------------
class ExtSourceServices {
 public:
  explicit ExtSourceServices(Ext2fsProcessor& source) : source_(source) {}
  void ReadBlocks(uint32_t first, uint32_t count, void* buffer) { source_.ReadBlocks(first, count, buffer); }
  void GetJournalBlockList(std::vector<uint32_t>& out) { source_.journal().GetBlockList(out); }
  void EndJournalOverlay() { source_.journal().ClearOverlay(); }
  // Drops from the source's used-block bitmaps what does not travel: the
  // bad-blocks and resize inodes' blocks, the journal unless
  // `journal_travels` (its blocks then also leave the used and join the free
  // count), and every metadata block (only data, directory and mapping
  // blocks stay); ext2_resize_sides.cpp.
  void ReleaseBlocksThatDoNotTravel(bool journal_travels);
  FSProcessor& journal_home_side() const { return source_; }

 private:
  Ext2fsProcessor& source_;
};

// ---------------------------------------------------------------------------
// Ext2Resizer
//
// Runs one resize or copy in one direction: the source volume (`old_fs`,
// read through a const reference, changed only through ExtSourceServices)
// is rebuilt in the destination placement (`new_fs`, written), both reached
// through their public members only. The destination processor
// builds the resizer in its Resize, after CalculateParameters laid it out;
// see ext2_resizer.cpp for the phase list.
//
// Positions: source block b stands at b + old_offset(), destination block d
// at d + new_offset() in the one position space of the resize, so that
// overlapping placements on one disk compare block for block.
//
// Ext4 volumes take Ext4Resizer (ext4_resizer.h), which remaps extent nodes
// and rebuilds the trees that no longer fit. MakeExtResizer picks the one
// for a source.
//
// Not safe for concurrent use: one thread of one engine operation.
// ---------------------------------------------------------------------------
class Ext2Resizer {
 public:
  Ext2Resizer(Ext2fsProcessor& old_fs, Ext2fsProcessor& new_fs);
  virtual ~Ext2Resizer();
  Ext2Resizer(const Ext2Resizer&) = delete;
  Ext2Resizer& operator=(const Ext2Resizer&) = delete;

  // Every phase, in order; ResizeImpossible before the first write when the
  // two layouts cannot be paired.
  void Run();

  const Ext2fsProcessor& old_fs() const { return old_fs_; }
  Ext2fsProcessor& new_fs() { return new_fs_; }
  uint32_t old_offset() const { return old_offset_; }
  uint32_t new_offset() const { return new_offset_; }
  Ext2ResizeState& state() { return *state_; }

  // ---- the inode numbering and the block map (ext2_remap.cpp; the blocks
  // that move are looked up in the state's Ext2MovedBlocks) ----
  // Internal inode indexes: the order inodes are packed in.
  uint32_t InodeInt2Src(uint32_t internal);
  uint32_t InodeSrc2Int(uint32_t source);
  // The destination index of used source inode `source`.
  uint32_t RemapInode(uint32_t source);
  bool DestInodeIsUsed(uint32_t destination);
  // How many of destination inodes [first, first + count), all in one
  // inode-table block, DestInodeIsUsed takes as used.
  uint32_t CountDestInodesUsed(uint32_t first, uint32_t count);
  // The destination block of used source block `block` (the same block
  // number when it keeps its place, else its run in the map of moved blocks).
  uint32_t RemapBlock(uint32_t block);
  // RemapBlock of `block` into `target`, and how many blocks from it, up to
  // `count`, map to target, target + 1, ... (at least 1): the kept blocks
  // that follow it, or the rest of its run in the map.
  uint32_t RemapRun(uint32_t block, uint32_t count, uint32_t& target);
  bool DestBlockIsUsed(uint32_t destination);
  // `count` free destination data blocks, sorted, taken from the free space.
  void AllocateBlocks(uint32_t* blocks, uint32_t count);

 protected:
  // ---- what the members of the family rewrite differently ----
  // Remaps one mapping block's entries / an inode's block map in place.
  virtual void RemapBlockList(uint32_t block, uint8_t* contents);
  virtual void RemapInodeBlocks(uint8_t* inode, uint32_t index);
  // The destination blocks a resize writes beyond the ext2 phases (rebuilt
  // extent trees and their inode-table blocks); base: none.
  virtual uint32_t CalculateResizeReserve() { return 0; }
  // Run after the reserved inode-table blocks are written; base: nothing.
  virtual void ProcessFragmentedInodes() {}
  // Whether a mapping block of the source's bitmap B travels as plain data
  // (the tree it belongs to is rebuilt); base: never.
  virtual bool TravelsUnchanged(uint32_t) const { return false; }
  // Whether source block b is rewritten by the copy: a directory or mapping
  // block of bitmap B that does not travel unchanged.
  bool Rewritten(uint32_t b) const;

  // The rewrite of a source block's copy for the destination (inode numbers,
  // block numbers, attribute references).
  void RewriteBlock(uint32_t block, uint8_t* data);
  // The source-side fix-ups a copy applies to what it reads, from the
  // source's check tally: whether directory links the check counted are to
  // be taken off the inodes' link counts, and that fix-up on one inode copy
  // (an inode not in use becomes zeros); the references the check counted
  // taken off an attribute block's copy (nothing for any other block;
  // CorruptAttributeList for a bad header).
  bool SourceHasLinkFixes() const { return old_fs_.checker().tally().link_balance.size() != 0; }
  void UpdateLinkCount(uint32_t source, uint8_t* inode) const;
  void DropAttributeReferences(uint32_t block, uint8_t* data) const;
  // The runs of `table` through the engine's block mover, each block read
  // through the source's journal overlay and rewritten on the way; on one
  // disk with `only_changed`, the blocks the rewrite leaves as they are
  // are counted, not written; `together`: runs that exchange places, read
  // whole before any write (at most MoverBatchBlocks blocks on one disk).
  void MoveRewriting(const TranslationTable& table, bool only_changed, bool together = false);
  uint32_t MoverBatchBlocks() const;

  const Ext2fsProcessor& old_fs_;
  ExtSourceServices source_;
  Ext2fsProcessor& new_fs_;
  const uint32_t block_size_;        // both volumes'
  const uint32_t inodes_per_block_;  // both volumes'
  uint32_t old_offset_ = 0;
  uint32_t new_offset_ = 0;
  // Set with the old-to-new map: both placements start on one block and no
  // block moves, so RemapBlock is the identity for every block an inode or a
  // mapping block refers to (a grow that appends groups), and a block map
  // need not be rewritten.
  bool blocks_keep_places_ = false;
  std::unique_ptr<Ext2ResizeState> state_;

 private:
  // ---- set-up (ext2_resizer.cpp) ----
  void CheckLayouts();
  void ReadReservedInodeBlocks();
  void ReleaseBlocksThatDoNotTravel();
  void PlaceInOnePositionSpace();
  void PrepareDestination();
  void KeepTablesInPlace();
  void BuildPositionClasses();
  void ReadFileTypes();
  void AnnounceWork();
  // ---- journal (ext2_resize_journal.cpp) ----
  void PlanDestinationJournal();
  void WriteJournalReplacementsHome();
  void ResetJournalSuperblock();
  // ---- data and inodes (ext2_resize_tables.cpp, ext2_resize_inodes.cpp, ext2_resize_data.cpp) ----
  void MoveDataOffInodeTables();
  void PackInodes();
  bool InodesKeepPlaces();
  // Places the waiting `inodes` in order into destination inode-table
  // blocks after the `filled` of `data` (block numbers in `numbers`), at
  // most `room` blocks; those of the reserved blocks go to their buffer.
  // Takes the placed inodes off the list and returns the blocks filled.
  uint32_t FillInodeBlocks(uint32_t room, uint8_t* data, uint64_t* numbers, uint32_t filled,
                           std::vector<uint32_t>& inodes, uint8_t* read_buffer, uint32_t& read_block);
  void MoveDataOffMetadata();
  void RewriteBlocksInPlace();
  // ---- groups (ext2_resize_groups.cpp) ----
  void WriteReservedInodeBlocks();
  void WriteBitmapsAndCounters();
  void WriteSuperblocks();

  // What the set-up fixes for the phases.
  uint32_t reserved_blocks_ = 0;  // R: inode-table blocks holding the reserved inodes (both volumes)
  bool overlap_ = false;          // both placements on one disk, sharing blocks
  bool reset_journal_ = false;    // a carried journal starts empty
  uint32_t index_count_ = 0;      // internal inode indexes
  uint32_t reserve_ = 0;          // CalculateResizeReserve
  uint32_t in_place_ = 0;         // directory and mapping blocks rewritten where they are
  bool inodes_keep_places_ = false;  // InodesKeepPlaces, as PackInodes found it
  uint32_t journal_home_ = 0;     // journal replacements written home (overlap only)
  uint32_t journal_sequence_ = 0;     // the sequence a destination journal starts with
  uint32_t journal_first_block_ = 0;  // the destination journal's superblock block
  size_t batch_bytes_ = 0;  // the mover's batches and the inode packing buffer
  AlignedBuffer reserved_inode_copies_;  // source: the first R inode-table blocks, read before any write
  AlignedBuffer reserved_inode_buffer_;  // destination: the first R inode-table blocks
};

// The resizer for a source of the family: Ext4Resizer for an Ext4 source,
// else Ext2Resizer (ext4_resizer.cpp).
std::unique_ptr<Ext2Resizer> MakeExtResizer(Ext2fsProcessor& old_fs, Ext2fsProcessor& new_fs);

}  // namespace resizer
