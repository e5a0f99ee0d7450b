// FatHashes: a FAT volume's incremental-backup hashes (one MD5 per file and directory, by first cluster index), when
// they were taken, and the changed clusters and new hash state they give against a previous state.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/bitmap.h"
#include "engine/buffers.h"
#include "fs/fat/fat_table.h"
#include "fs/fat/fat_walk_visitors.h"

namespace resizer {

// ---------------------------------------------------------------------------
// FatHashes
//
// The digests a hash walk took (FatHashVisitor) and the state around them:
// whether the digests are those of the volume as it is, and whether a
// listing walk without digests cut the table (then no digest may be taken
// until the volume is read again). Compare and DirectoryClusters read the
// table the digests were taken on. Used by one thread.
// ---------------------------------------------------------------------------
class FatHashes {
 public:
  // True once a hash walk took the digests of the volume as it is.
  bool done() const { return done_; }
  void set_done(bool done) { done_ = done; }
  // False while a listing walk that takes no digests runs.
  bool digests_wanted() const { return digests_wanted_; }
  void set_digests_wanted(bool wanted) { digests_wanted_ = wanted; }
  // A listing walk cut the table to its selection without digests.
  bool traversed_without_digests() const { return traversed_without_digests_; }
  void MarkTraversedWithoutDigests() { traversed_without_digests_ = true; }
  // Sorted byte positions of the entries whose files a hash walk reads no
  // data of (a snapshot's own files); set for the walk only.
  std::vector<uint64_t>& unhashed_positions() { return unhashed_positions_; }
  // A hash walk's digests.
  void TakeRecords(std::vector<FatHashRecord>&& records) { records_ = std::move(records); }

  // Against the previous state (`records`: first cluster indexes, `digests`:
  // their MD5s at their ranks): every cluster of a chain whose digest is new
  // or differs goes into `changed` (sized to `clusters`), and `records` and
  // `digests` become the new state. With `selected` (a file filter: per table
  // index, the chain heads kept) only the selected chains count.
  void Compare(const FatTable& table, uint32_t clusters, const Bitmap* selected, Bitmap& records,
               AlignedBuffer& digests, Bitmap& changed) const;
  // The cluster indexes of the directory clusters (per table index in
  // `directories`), sized to `clusters`.
  static void DirectoryClusters(const FatTable& table, uint32_t clusters, const Bitmap& directories, Bitmap& out);

 private:
  std::vector<FatHashRecord> records_;
  bool done_ = false;
  bool digests_wanted_ = true;              // false: a hash-mode walk takes no digests
  bool traversed_without_digests_ = false;  // a listing walk cut the table without them
  std::vector<uint64_t> unhashed_positions_;
};

}  // namespace resizer
