// ExtFormatter: the superblock, descriptor table, bitmaps, inode tables, first directories and journal of a new Ext layout, placed from a processor's computed geometry.
#pragma once

#include "fs/ext/ext_metadata_allocator.h"

#include <cstdint>
#include <vector>

namespace resizer {

class Ext2fsProcessor;

// Where a source keeps a group's bitmaps and inode table (KeepGroupPlaces).
struct ExtGroupPlace {
  uint32_t block_bitmap = 0;
  uint32_t inode_bitmap = 0;
  uint32_t inode_table = 0;
};

// ---------------------------------------------------------------------------
// ExtFormatter
//
// Lays out and writes a new volume over the geometry its processor computed
// (Ext2fsProcessor::BuildGroupLayout, ext2_layout.cpp): PrepareSuperblock
// builds the superblock and descriptor table in memory and places every
// group's bitmaps and inode table; Format then writes a fresh volume (the
// root and lost+found directories, the journal when planned); WriteMetadata
// writes the journal, the superblock, the descriptor table and every copy. A
// resize uses PrepareSuperblock, WriteJournalInode and WriteMetadata for its
// destination.
//
// Reads the geometry through the processor's accessors and writes through
// its views, setters and sector services; owns what a layout being placed
// needs (the blocks taken, the kept places, the journal's block list). One
// per processor; not safe for concurrent use.
// ---------------------------------------------------------------------------
class ExtFormatter {
 public:
  explicit ExtFormatter(Ext2fsProcessor& volume) : v_(volume) {}
  ExtFormatter(const ExtFormatter&) = delete;
  ExtFormatter& operator=(const ExtFormatter&) = delete;

  // The in-memory superblock and descriptor table of the computed geometry,
  // bitmaps and inode tables placed (first those KeepGroupPlaces names).
  // "Internal error: invalid options for destination fs" for meta_bg or a
  // resize inode.
  void PrepareSuperblock();
  // Where a source keeps its groups' bitmaps and inode tables, with its flex
  // size: the next PrepareSuperblock places group g (of the places given)
  // there when its flex size is the same and the blocks lie free in the
  // group's own area, so that a resize in place leaves those tables alone.
  // The other groups' bitmaps and tables then go where neither `avoid_a`
  // nor `avoid_b` marks a block (the blocks the source keeps in use), when
  // their area has such room; the bitmaps must outlive that call.
  void KeepGroupPlaces(std::vector<ExtGroupPlace> places, uint32_t groups_per_flex, const Bitmap* avoid_a,
                       const Bitmap* avoid_b) {
    kept_places_ = std::move(places);
    kept_groups_per_flex_ = groups_per_flex;
    allocator_.SetAvoided(avoid_a, avoid_b);
  }
  // A fresh volume: PrepareSuperblock, the mount and check policy, the
  // journal's and the two directories' blocks, every group's counts,
  // bitmaps and inode table, then WriteMetadata. Writes exactly the sectors
  // it announces to the progress.
  void Format();
  // Fills the journal inode from the journal block list (no block written).
  void WriteJournalInode(uint8_t* inode) const;
  // The journal (when planned), then the superblock and descriptor table and every copy.
  void WriteMetadata();
  // Writes the superblock and descriptor copies of every group from 1 on
  // from the volume's superblock copy and descriptor table (buffers aligned
  // to `alignment`).
  void WriteGroupBackups(uint32_t alignment);

  // The journal blocks WriteMetadata lays out: none, or `list` (data blocks,
  // then mapping blocks; `total` of them, which the processor records).
  void ClearJournalPlan() {
    journal_list_.clear();
    journal_list_ready_ = false;
  }
  void SetJournalPlan(std::vector<uint32_t> list, uint32_t total);
  bool journal_list_ready() const { return journal_list_ready_; }

 private:
  // Group g's places from kept_places_ taken in the allocator when they lie
  // free within [area, limit); false (nothing taken) otherwise.
  bool TakeKeptPlace(uint32_t g, uint32_t area, uint32_t limit);
  // The journal's data and mapping blocks from `cursor` (Format).
  void PlaceJournal(uint32_t& cursor);
  // Every group's free inode, directory and free block counts (Format).
  void CountGroups();
  // The blocks Format writes besides the journal and the copies: every
  // block taken, less the bitmaps and tables uninitialised groups leave out.
  uint64_t CountFormatBlocks() const;
  // The root and lost+found directory blocks into `buffer` (two blocks).
  void BuildDirectoryBlocks(uint8_t* buffer) const;
  // Group g's block bitmap, inode bitmap and inode table, through `buffer`
  // (kPieceBytes); the first piece of a table holding used inodes carries
  // the root's, lost+found's and the journal's inodes.
  void WriteGroup(uint32_t g, uint8_t* buffer, uint32_t root_block, uint32_t lost_block, uint32_t now);

  Ext2fsProcessor& v_;
  ExtMetadataAllocator allocator_;  // blocks taken by metadata and allocations while a layout is placed
  std::vector<ExtGroupPlace> kept_places_;  // KeepGroupPlaces, used by the next PrepareSuperblock
  uint32_t kept_groups_per_flex_ = 0;
  std::vector<uint32_t> journal_list_;  // journal data blocks, then its mapping blocks
  bool journal_list_ready_ = false;
};

}  // namespace resizer
