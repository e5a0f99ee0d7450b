// FatVolumeWalk: the walks a FAT volume runs over its directory tree (each one FatWalker with the visitors it needs)
// and what they leave for later operations: the walk results, the directory clusters and their ranks, the digests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "engine/bitmap.h"
#include "engine/counted_bitmap.h"
#include "fs/fat/fat_file_selection.h"
#include "fs/fat/fat_hashes.h"
#include "fs/fat/fat_table.h"
#include "fs/fat/fat_walk_results.h"

namespace resizer {

class FatVolume;
class FatWalker;
struct FatTraversal;
struct FatWalkSettings;
struct FatWalkVisitors;

// ---------------------------------------------------------------------------
// FatVolumeWalk
//
// The walks of one volume's directory tree, each after the FAT copy in use
// is read into the volume's table (the others compared when `compare`):
//  - counting: the root only (counts and the used clusters);
//  - whole tree: the check, a copy or resize source (the cluster fill and
//    the directory clusters), a listing with the traversal callback;
//  - touching: every file cluster read once (a snapshot copy);
//  - hashing: the digests and the directory clusters;
//  - removing filtered: the entries a file filter left out deleted;
//  - imaging: the entries and file tails an image of chosen clusters needs.
// Every walk is one FatWalker over the volume's narrow face (fat_volume.h);
// the walk applies its table repairs, the volume takes its figures (counts,
// findings, flags, label) through FatVolume::TakeWalkFigures, this object
// keeps the rest, also after an error (as far as it got).
// Table-indexed results are valid while the table they were built on is.
// Not safe for concurrent use.
// ---------------------------------------------------------------------------
class FatVolumeWalk {
 public:
  FatVolumeWalk();
  ~FatVolumeWalk();

  // ---- the walks ----
  void Counting(FatVolume& volume, bool compare);
  // With `traversal` the walk is a listing: its callback sees every entry.
  void WholeTree(FatVolume& volume, bool compare, const FatTraversal* traversal = nullptr);
  void Touching(FatVolume& volume);
  void RemovingFiltered(FatVolume& volume);
  // An image of the clusters `image` (per cluster index; the table as the
  // image holds it): the sorted byte positions of the entries whose first
  // cluster is outside it, appended to `deleted`, and per file with data in
  // it its first cluster and the bytes past its size in its last cluster,
  // sorted into `tails`. The walk only reads: the volume keeps its figures.
  void Imaging(FatVolume& volume, const Bitmap& image, std::vector<uint64_t>& deleted,
               std::vector<std::pair<uint32_t, uint32_t>>& tails);
  // After a copy with an active file filter (none: the internal error):
  // reads the FAT copy in use and walks the tree again (copies not
  // compared), marks the entries (and long-name entries) of files and
  // directories outside the filter deleted (0xE5) and writes each changed
  // directory back. The left-out clusters get table value -3; the FATs on
  // disk are not written here.
  void RemoveFilteredEntries(FatVolume& volume);
  // Takes the digests (a hashing walk) unless they are those of the volume
  // as it is.
  void EnsureHashes(FatVolume& volume, const FatTraversal* traversal = nullptr);
  // A listing: a walk whose callback sees every entry and decides the
  // selection; with `deferred` (an incremental backup follows) it takes the
  // digests too, unless they were taken already.
  void Traverse(FatVolume& volume, const FatTraversal& traversal, bool deferred);

  // ---- what the walks found ----
  const FatWalkResults& results() const { return results_; }
  FatWalkResults& results() { return results_; }
  FatHashes& hashes() { return hashes_; }
  const FatHashes& hashes() const { return hashes_; }
  // The fill the whole-tree walk's FatFillVisitor collected.
  uint32_t ClusterFill(uint32_t t) const { return results_.ClusterFill(t); }
  bool DirectoryFill(uint32_t t) const { return results_.DirectoryFill(t); }
  // Per table index: the directory clusters of the last whole-tree or hash walk.
  const Bitmap& directory_clusters() const { return directory_clusters_; }
  // The directory bits, sized to `used` clusters (cleared) when no walk
  // sized them.
  const Bitmap& FitDirectoryBits(uint32_t used);
  // Absolute sector of a one-sector BOOTSECT.DOS in the root (0: none) and
  // of BOOTSECT.DAT in the console directory CMDCONS (0: none); a copy or
  // resize sets them at their new places on its destination.
  uint64_t boot_sector_copy() const { return results_.boot.boot_sector_copy; }
  uint64_t console_boot_sector() const { return results_.boot.console_boot_sector; }
  void SetBootSectorCopies(uint64_t boot_sector_copy, uint64_t console_boot_sector) {
    results_.boot.boot_sector_copy = boot_sector_copy;
    results_.boot.console_boot_sector = console_boot_sector;
  }
  // Ranks of the directory clusters, built at their first use after a walk.
  const CountedBitmap<Bitmap>& DirectoryRanks() const;
  // The used sectors of the directory chain from table index `start` of
  // `volume`, rebuilt from the digits the walk stored (the root's from
  // `root_entries`, its entries in use in the copy), and the chain's length
  // in `clusters`.
  uint64_t DirectoryUsedSectors(const FatVolume& volume, uint32_t start, uint32_t& clusters,
                                uint32_t root_entries) const;

  // ---- the selection a listing walk left ----
  // Cuts `table` to the selection (the table value of every chain left out
  // becomes fat::kInvalidCluster, its directory bit goes) and keeps only
  // the chain heads in the selection.
  void CutToSelection(FatTable& table);
  // Per cluster index, the first clusters of the selected chains; past the
  // clusters (at `slots`) the bit that says the selected empty files follow,
  // then theirs. One clear bit when nothing was selected or `table` is unread.
  void SelectionBitmap(const FatTable& table, const FatEntrySlots& slots, Bitmap& out) const;
  // Frees the set-aside chains in `table` (each walk bounded by the used
  // cluster count) and gives the used clusters without the free, bad and
  // left-out ones.
  void TakeKeptClusters(FatTable& table, Bitmap& out);
  // Where the selected empty files' bits rank (FatFileSelection): past the
  // volume's clusters, per directory cluster and fixed-root slot.
  static FatEntrySlots EntrySlots(const FatVolume& volume);

 private:
  void Hashing(FatVolume& volume, const FatTraversal* traversal);
  // What every walk is handed: the volume's settings.
  FatWalkSettings Settings(const FatVolume& volume, bool whole_tree, const FatTraversal* traversal) const;
  // Applies the walk's table repairs: cut chains end, clusters no chain
  // reached become invalid.
  static void TakeRepairs(FatWalker& walker, FatTable& table);
  // One walk with `visitors` (and a selection with a callback); the volume
  // takes its figures, this object the rest, also after an error.
  void Run(FatVolume& volume, const FatWalkSettings& settings, FatWalkVisitors visitors);

  FatWalkResults results_;
  Bitmap directory_clusters_;  // per table index
  mutable std::unique_ptr<CountedBitmap<Bitmap>> directory_ranks_;
  FatHashes hashes_;
};

}  // namespace resizer
