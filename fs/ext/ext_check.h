// The Ext consistency check: the tally its inode visitors write (counts, balances, findings) and ExtCheck, which runs them over the inode walk.
#pragma once

#include "engine/bitmap.h"
#include "engine/check_findings.h"
#include "fs/ext/ext_directory_tree.h"
#include "fs/ext/ext_structures.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace resizer {

class Ext2fsProcessor;

namespace ext {

// ---------------------------------------------------------------------------
// CheckTally
//
// What one check walk counts and finds, written by the check's visitors
// only and read by the processor once the walk ends. The balances, the
// orphans' blocks, the highest block and the condition word stay after the
// walk for the passes that use them (the minimal size, the filtered rewrite,
// the remapper's link fix-ups).
// ---------------------------------------------------------------------------
struct CheckTally {
  // The sizes of a journal inode the walk met.
  struct JournalSize {
    uint32_t length = 0;  // blocks its i_size covers
    uint32_t total = 0;   // its data and mapping blocks
  };

  // Clears every count and sizes the balances for a walk of a volume of
  // `block_count` blocks and `inodes_count` inodes; `attributes`: the
  // attribute references are counted.
  void Start(uint32_t block_count, uint32_t inodes_count, bool attributes);
  // Sizes the per-group directory counts and the entry-type records (none
  // when `entry_types` is false) for a full check.
  void StartFullCheck(uint32_t groups, uint32_t inodes_count, bool entry_types);

  uint32_t minimal_block_count = 0;  // the highest block in use
  uint32_t used_data_blocks = 0;     // data and attribute blocks met
  uint32_t directory_count = 0;
  uint32_t file_count = 0;           // regular files from the first ordinary inode on
  uint64_t file_bytes = 0;           // their sizes
  uint32_t extra_index_blocks = 0;   // what extent trees may need once their extents split
  uint32_t condition_flags = 0;      // kConditionBadLink: a symbolic link with an improper target
  std::optional<uint32_t> bad_blocks;  // the bad-blocks inode's data blocks, once met
  std::optional<JournalSize> journal;
  std::vector<uint32_t> group_directories;  // directories in use per group
  // The directory-entry file type (1-7, 0 unknown) of each inode visited,
  // two to a byte; and, as many nibbles, the type the entries naming an
  // inode the walk had not reached yet gave it: 0 none, the type + 1, or
  // kMixedEntryTypes when they gave different types.
  std::vector<uint8_t> entry_types;
  std::vector<uint8_t> pending_entry_types;
  DirectoryTree link_balance;    // per inode: names met minus links recorded
  DirectoryTree attribute_refs;  // per attribute block: the inodes naming it
  Bitmap orphan_blocks;          // the blocks of orphans to delete
  CheckFindings findings;

  static constexpr uint32_t kConditionBadLink = 0x10;
  static constexpr uint8_t kMixedEntryTypes = 9;
};

}  // namespace ext

// ---------------------------------------------------------------------------
// ExtCheck
//
// The consistency check of one walk over a volume's inode tables: block
// bookkeeping (a block claimed twice is InvalidBlockList), attribute
// references, statistics, sizes, every directory block's records with the
// link counting, and slow symbolic links' targets. Visit runs the check's
// visitor on one inode; the visitors mark the used blocks in the two bitmaps
// handed in (A: metadata, data and attribute blocks; B: mapping blocks and
// directory data) and write everything else into the tally. Finish adds the
// entry-type findings that needed the whole walk.
//
// The volume is only read (its geometry, inode bitmap, orphans and blocks),
// except that with `fix_directories` a directory block whose entries of
// inodes outside the file filter were cleared is written back.
//
// Not safe for concurrent use: one thread of one engine operation.
// ---------------------------------------------------------------------------
class ExtCheck {
 public:
  ExtCheck(Ext2fsProcessor& volume, ext::CheckTally& tally, Bitmap& used_a, Bitmap& used_b, bool fix_directories);

  // Checks inode `index`, whose bytes are `inode`.
  void Visit(ext::InodeIndex index, const uint8_t* inode);
  // The entries that named an inode before the walk reached it, against its
  // mode; the entry-type records are freed.
  void Finish();


 private:
  class FastCheckVisitor;
  class DirectoryCheckVisitor;
  class FullCheckVisitor;
  Ext2fsProcessor& volume_;
  ext::CheckTally& tally_;
  Bitmap& used_a_;
  Bitmap& used_b_;
  bool fix_directories_;
  // The volume's facts every inode reads, taken once.
  const Bitmap& inodes_in_use_;
  const std::vector<uint32_t>& orphans_to_delete_;
  uint32_t block_size_;
  uint32_t block_count_;
  uint32_t inodes_count_;
  uint32_t inodes_per_group_;
  uint32_t first_inode_;
  uint32_t feature_word_;
  uint32_t alignment_;
  bool filter_set_;
  std::optional<ext::InodeIndex> journal_inode_;
};

}  // namespace resizer
