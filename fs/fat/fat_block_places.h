// FatBlockPlaces: where a FAT copy or resize puts each source block: a destination cluster (runs in the engine's
// translation table), the fixed root, or nowhere yet.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/translation_table.h"

namespace resizer {

// ---------------------------------------------------------------------------
// FatBlockPlaces
//
// One place per source block of a copy or resize, indexed by block number:
// not placed, a destination cluster index, or the fixed root directory (the
// root's first block, or one of the blocks after it). The clusters are runs
// of the engine's TranslationTable, old block to new cluster; a run grows
// while blocks and clusters both continue it, and lookups in ascending block
// order (the table and the positions) find the run they stay in at once.
// A block placed twice, or two blocks in one cluster, is an internal error.
// A value type for one thread.
// ---------------------------------------------------------------------------
class FatBlockPlaces {
 public:
  // `blocks` places, none placed, for a destination of `clusters` clusters.
  void Init(uint32_t blocks, uint32_t clusters);
  uint32_t Count() const { return blocks_; }

  // "Internal error: invalid value in block map" for a block or cluster
  // beyond the places, or a block of the fixed root.
  void SetCluster(uint32_t block, uint32_t cluster) {
    if (growing_.length != 0 && block == growing_.old_first + growing_.length &&
        cluster == growing_.new_first + growing_.length && block < blocks_ && cluster < clusters_ && !has_fixed_root_) {
      ++growing_.length;
      return;
    }
    StartRun(block, cluster);
  }
  // The block goes to the fixed root: its first block, or one after it.
  void SetFixedRoot(uint32_t block, bool first);
  // Takes the run still growing into the table, where a block placed twice
  // or a cluster given twice is raised: the planner calls it once every
  // block is placed, before the first write (a lookup does it too).
  void Finish() const { Flush(); }

  // The destination cluster index of `block`; none when it is not placed or
  // goes to the fixed root (and for a block beyond the places).
  std::optional<uint32_t> Cluster(uint32_t block) const {
    if (growing_.Holds(block)) return growing_.new_first + (block - growing_.old_first);
    if (found_.Holds(block)) return found_.new_first + (block - found_.old_first);
    return LookUp(block);
  }
  bool Placed(uint32_t block) const;
  // True for the fixed root's first block (`first`) or a block after it.
  bool InFixedRoot(uint32_t block, bool first) const;

 private:
  // A run of 32-bit numbers: blocks [old_first, + length) to clusters from new_first.
  struct Run {
    uint32_t old_first = 0;
    uint32_t new_first = 0;
    uint32_t length = 0;
    bool Holds(uint32_t block) const { return block - old_first < length; }
  };
  // Checks the place, adds the growing run to the table and starts another.
  void StartRun(uint32_t block, uint32_t cluster);
  // Adds the run being grown to the table.
  void Flush() const;
  // Cluster through the table (the run found is kept for the next lookup).
  std::optional<uint32_t> LookUp(uint32_t block) const;

  uint32_t blocks_ = 0;
  uint32_t clusters_ = 0;
  bool has_fixed_root_ = false;
  // The run still growing (not yet in the table), and the last run a lookup
  // found. `mutable`: a lookup first moves the growing run into the table.
  mutable Run growing_;
  mutable Run found_;
  mutable TranslationTable table_;
  std::optional<uint32_t> fixed_root_first_;
  std::vector<uint32_t> fixed_root_rest_;  // ascending
};

}  // namespace resizer
