// The Ext file traversal: the walk from the root with the caller's decisions, whose selection becomes the kept inodes and the blocks they need.
#pragma once

#include "fs/ext/ext2_file_info.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace resizer {

class ExtHashPass;

// ---------------------------------------------------------------------------
// ExtFileTraversal
//
// One walk of a volume's tree from the root: every entry the callback is
// asked about (or kept without asking), inodes read in an elevator order
// through one cached inode-table block, directories listed by a visitor on
// the inode walk. Run leaves the kept inodes in `inodes` and the blocks they
// need in `blocks` (which holds the metadata map when the walk starts); a
// hashing pass, when one is handed in, takes each kept inode's digest. The
// volume is only read.
//
// Not safe for concurrent use: one thread of one engine operation.
// ---------------------------------------------------------------------------
class ExtFileTraversal {
 public:
  using EntryRecord = ext::EntryRecord;
  using Runs = std::vector<std::pair<uint32_t, uint32_t>>;

  // `callback` null is "Internal error: no file traversal set" when Run starts.
  ExtFileTraversal(Ext2fsProcessor& volume, FileTraversalCallback* callback, uint64_t context, Bitmap& blocks,
                   Bitmap& inodes, ExtHashPass* hashes);
  ExtFileTraversal(const ExtFileTraversal&) = delete;
  ExtFileTraversal& operator=(const ExtFileTraversal&) = delete;

  void Run();
  // A copy of `record` with its inode loaded through the cached table block
  // and the block to read next for it (0: process at once).
  std::unique_ptr<EntryRecord> LoadEntryData(const EntryRecord& record);

 private:
  // 0 kept, 3 dropped, 4 queued or parked; owns `record`.
  uint32_t ProcessEntry(std::unique_ptr<EntryRecord> record);
  // Keeps an inode: the kept bitmap, its attribute block and runs in the
  // blocks (a block met twice is InvalidBlockList), its digest.
  void RetainInode(uint32_t index, uint32_t ea_block, const Runs& runs, const uint8_t* digest);

  Ext2fsProcessor& volume_;
  FileTraversalCallback* callback_;
  uint64_t context_;
  Bitmap& blocks_;
  Bitmap& inodes_;
  ExtHashPass* hashes_;
  std::unique_ptr<ext::TraversalState> state_;
};

}  // namespace resizer
