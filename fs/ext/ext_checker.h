// The Ext control-structure check: the inode bitmaps and tables read through the inode walk, the orphan chain, the link and attribute balances, the group counts, the minimal size and the block bitmaps, handed back as one result.
#pragma once

#include "engine/bitmap.h"
#include "engine/check_findings.h"
#include "fs/ext/ext_check.h"
#include "fs/ext/ext_in_place_notes.h"
#include "fs/ext/ext_orphans.h"

#include <cstdint>
#include <optional>

namespace resizer {

class Ext2fsProcessor;
class ExtVolume;
namespace ext {
struct ExtGeometry;
}  // namespace ext

// ---------------------------------------------------------------------------
// ExtCheckResult
//
// What one step of the check hands the processor. Every field left empty
// leaves the processor's figure as it is; `restart` clears its findings and
// its sum of extra index blocks first; `extra_index_blocks` adds to that sum
// (a filtered rewrite keeps adding to it), `flags` joins its flags word and
// the findings follow those it holds.
// ---------------------------------------------------------------------------
struct ExtCheckResult {
  struct Counts {
    uint32_t files = 0;
    uint32_t directories = 0;
    uint64_t file_bytes = 0;
  };

  bool restart = false;
  std::optional<uint32_t> used_data_blocks;
  uint32_t extra_index_blocks = 0;
  std::optional<Counts> counts;
  std::optional<uint32_t> bad_blocks;
  std::optional<ext::CheckTally::JournalSize> journal;
  std::optional<uint32_t> free_blocks;
  std::optional<uint64_t> minimal_size;  // sectors
  uint32_t flags = 0;
  CheckFindings findings;
};

// ---------------------------------------------------------------------------
// ExtChecker
//
// The check of one volume's control structures, on the volume's geometry
// and descriptors (ExtVolume), its walker of inode maps and its block reads
// through the journal overlay (all the processor's). The full check runs in
// three steps, each filling the result the processor adopts:
//   1. CheckInodes: the orphan chain, the inode bitmaps against the group
//      counts, the walk of the inode tables (ExtCheck), the group directory
//      counts and the spare superblock fields, the orphans' blocks released,
//      the link and attribute balances, the highest block in use and the
//      estimate of the minimal size;
//   2. FitSmallestLayout: the smallest layout a resize makes, read with the
//      figures of step 1 in force on the processor;
//   3. VerifyBlockBitmaps: the block bitmaps against the blocks in use and
//      the group counts of free blocks.
// With a file filter the check ends after step 1.
// EstimateSizes is the quick mode: the sizes from the free counts.
//
// The checker keeps the tally of the last walk, the orphan chain and the
// in-place notes; it writes the volume's bitmaps (ExtAllocation) and its
// count of free inodes, never the processor's figures.
//
// Not safe for concurrent use: one thread of one engine operation.
// ---------------------------------------------------------------------------
class ExtChecker {
 public:
  explicit ExtChecker(Ext2fsProcessor& volume) : p_(volume) {}
  ExtChecker(const ExtChecker&) = delete;
  ExtChecker& operator=(const ExtChecker&) = delete;

  // ---- the check's steps ----
  // Each writes what it finds into `result` as it goes, so that what a step
  // found before it stopped at an error reaches the processor too.
  void EstimateSizes(ExtCheckResult& result);
  void CheckInodes(ExtCheckResult& result);
  void FitSmallestLayout(ExtCheckResult& result);
  void VerifyBlockBitmaps(ExtCheckResult& result);
  // What a walk of ReadInodeTables counted, for a pass that runs its own
  // ExtCheck on the tally (the filtered rewrite); the tally's findings move
  // into the result.
  ExtCheckResult TakeWalkResult();

  // ---- the pieces other passes share ----
  // Reads the inode bitmaps into the inodes in use.
  void ReadInodeBitmaps();
  // Runs `check` on every inode of the tables that is in use, reserved or
  // an orphan to delete.
  void ReadInodeTables(ExtCheck& check);
  // Reads the superblock's orphan chain into orphans(); CorruptInode.
  void CollectOrphans();
  // Fills block bitmap A from the disk's block bitmaps (as an uninitialised
  // group's layout implies them); CorruptBlockBitmap on a metadata block
  // marked free.
  void ReadUsedBlocks();
  // The blocks of the group's bitmap block as the disk holds them, or as
  // an uninitialised group's layout implies.
  void ReadGroupBlockBitmap(uint32_t g, uint8_t* buffer);

  // ---- what the check keeps ----
  // What the last check walk counted and found (the link and attribute
  // balances a copy takes off what it reads; ext_check.h).
  const ext::CheckTally& tally() const { return tally_; }
  ext::CheckTally& tally() { return tally_; }
  // The orphan chain as CollectOrphans left it (to_delete: inode indexes, sorted).
  const ExtOrphans& orphans() const { return orphans_; }
  ExtOrphans& orphans() { return orphans_; }
  // What the inode-table walk notes for a resize that keeps every inode in
  // place (ext_in_place_notes.h); taken only on a resize's source.
  const ExtInPlaceNotes& in_place_notes() const { return in_place_notes_; }
  ExtInPlaceNotes& in_place_notes() { return in_place_notes_; }

 private:
  ExtVolume& volume() const;
  const ext::ExtGeometry& geometry() const;
  // Reads `count` bitmap blocks of groups [g, g + count) one request per run.
  template <class PerGroup>
  void ReadBitmapBatches(bool inode_bitmaps, PerGroup per_group);
  // The tally's figures into the result (used data blocks added to it).
  void AdoptTally(ExtCheckResult& result);
  void CheckLinkBalances();
  void CheckAttributeBlocks();
  // The highest block in use, the free count and the minimal size estimate.
  void ComputeMinimalBlockCount(ExtCheckResult& result);
  // The block count of the smallest layout a resize of this volume makes,
  // std::nullopt when no layout holds it.
  std::optional<uint32_t> SmallestLayoutBlockCount();
  uint64_t SmallestBlockCountHolding(uint64_t data) const;
  // Each group's count of free inodes against its inode bitmap (findings).
  void CheckGroupInodeCounts(CheckFindings& findings);
  // Each group's count of directories against the directories the walk met.
  void CheckGroupDirectoryCounts(CheckFindings& findings);
  // Superblock fields only a checker reads (desc_size without 64-bit blocks).
  void CheckSpareSuperblockFields(CheckFindings& findings);
  // The journal fields of a volume without a journal (findings).
  void CheckJournalFields(CheckFindings& findings);

  Ext2fsProcessor& p_;  // the volume, its walker, its allocation and its block reads
  ext::CheckTally tally_;
  ExtOrphans orphans_;
  ExtInPlaceNotes in_place_notes_;
};

}  // namespace resizer
