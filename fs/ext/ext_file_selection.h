// The Ext file selection: the caller's file filter, the file traversal's callback and its walk, and the filtered rewrite that keeps only the selected inodes.
#pragma once

#include "engine/bitmap.h"
#include "engine/fs_processor.h"

#include <cstdint>

namespace resizer {

class Ext2fsProcessor;
class ExtHashPass;

// ---------------------------------------------------------------------------
// ExtFileSelection
//
// Which inodes of a volume a file-level operation keeps: a file filter the
// caller sets (the kept inodes go into the allocation's inode bitmap, and the
// reading path then walks only them), or a traversal callback that decides
// entry by entry during a walk from the root (Traverse, ExtFileTraversal),
// which leaves the kept inodes in the inode bitmap and the blocks they need
// in block bitmap A. With a file filter, the journal replay of a copy is the
// filtered rewrite (RewriteFilteredVolume), which keeps only those inodes
// and writes the directory blocks whose entries of dropped inodes it cleared
// through WriteDirectoryFix.
//
// Not safe for concurrent use: one thread of one engine operation.
// ---------------------------------------------------------------------------
class ExtFileSelection {
 public:
  explicit ExtFileSelection(Ext2fsProcessor& volume) : v_(volume) {}
  ExtFileSelection(const ExtFileSelection&) = delete;
  ExtFileSelection& operator=(const ExtFileSelection&) = delete;

  // ---- the file filter ----
  // The inodes to keep, copied into the allocation's inode bitmap; null: no
  // filter (every inode in use stays).
  void SetFilter(const Bitmap* inodes);
  // Whether a file filter decides which inodes stay.
  bool filter_set() const { return filter_set_; }

  // ---- the traversal (ext_file_traversal.cpp) ----
  void SetTraversal(FileTraversalCallback* callback, uint64_t context) {
    callback_ = callback;
    context_ = context;
  }
  bool has_traversal() const { return callback_ != nullptr; }
  // The walk from the root with the caller's decisions (ExtFileTraversal):
  // the inode bitmap becomes the kept inodes, block bitmap A the blocks they
  // need; `hashes`, when given, takes the kept inodes' digests.
  void Traverse(ExtHashPass* hashes);
  // Whether Traverse ran (block bitmap A then holds the kept inodes' blocks).
  bool traversal_done() const { return done_; }

  // ---- the filtered rewrite (ext2_filtered_rewrite.cpp) ----
  // Rewrites the volume so that only the kept inodes (the inode bitmap) and
  // the reserved ones stay: the journal written home, entries of dropped
  // inodes cleared, link and attribute counts lowered, the groups' bitmaps,
  // counts and inode tables and the superblock and descriptor copies written
  // anew; the processor then adopts the new superblock copy and the walk's figures.
  void RewriteFilteredVolume();
  // Writes one directory block back; InvalidBlockList beyond the volume.
  void WriteDirectoryFix(uint32_t block, const uint8_t* data);

 private:
  Ext2fsProcessor& v_;
  bool filter_set_ = false;
  FileTraversalCallback* callback_ = nullptr;
  uint64_t context_ = 0;
  bool done_ = false;
};

}  // namespace resizer
