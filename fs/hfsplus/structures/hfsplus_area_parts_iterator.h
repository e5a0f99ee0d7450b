// HFS+ fork moves: the order of a moved fork's copies, so that no block of the fork is written over before it has been read, and the check of an order against the two extent lists.
#pragma once

#include "fs/hfsplus/structures/hfsplus_area_intersection.h"
#include "fs/hfsplus/structures/hfsplus_areas.h"
#include "fs/hfsplus/structures/hfsplus_extents.h"
#include "fs/hfsplus/volume/hfsplus_block_numbering.h"

#include <cstdint>
#include <map>
#include <vector>

namespace resizer {
namespace hfsplus {

// A fork's extents as runs of fork blocks: which volume blocks hold a fork
// block, and which fork block a volume block holds. Built once, looked up
// in logarithmic time. Extents of 0 blocks are left out.
class ForkRuns {
 public:
  explicit ForkRuns(const ExtentsDescriptorArray& list);
  uint32_t GetBlockCount() const { return block_count_; }
  uint32_t GetVolumeIndex() const { return volume_index_; }
  // The volume blocks from fork block f to the end of its extent; empty past the fork.
  BlockArea GetAreaFromFileBlock(uint32_t f) const;
  // The fork block a volume block holds, or kMissingBlock.
  uint32_t GetFileBlockOfVolumeBlock(uint32_t block) const;

 private:
  struct Run {
    uint32_t file_block;
    uint32_t start;
    uint32_t count;
  };
  std::vector<Run> by_file_;  // in fork order
  std::vector<Run> by_disk_;  // in volume-block order
  uint32_t block_count_ = 0;
  uint32_t volume_index_;
};

// A set of block ranges [first, first + n) in 32-bit numbers, kept merged:
// the fork blocks of a move not yet copied (the source and the target list
// always hold the same fork blocks, so one set serves both), or the source
// blocks not yet read. Not safe for concurrent use.
class BlockRanges {
 public:
  bool IsEmpty() const { return ranges_.empty(); }
  // The first range: its first block, and its length in *length.
  uint32_t GetFirst(uint32_t* length) const;
  // Adds [first, first + n), which must not meet a held range.
  void Give(uint32_t first, uint32_t n);
  // Removes [first, first + n), which must be held whole.
  void Take(uint32_t first, uint32_t n);
  // The held parts of [first, first + n), in order, as (first, length).
  std::vector<std::pair<uint32_t, uint32_t>> HeldWithin(uint32_t first, uint32_t n) const;
  // Either mistake (a range given twice, taken when not held) raises
  // "Internal error: Cannot move file on a new location".

 private:
  std::map<uint32_t, uint64_t> ranges_;  // first block -> one past the last
};

// The copies that move a fork from `source` (its present extents) to
// `target` (its new extents), as pairs of equally long areas (read from the
// source list's numbering, written in the target list's), in the order they
// must be made. Each pair is at most `step` blocks and lies within one extent
// of each list, and is copied whole through the work buffer before the next
// (read all, then write all), so a pair may overlap itself. `under_targets`
// holds the pieces of the source list that lie on disk under the target
// list (map 0 of an AreaIntersectionArray); a pair whose target lies over
// source pieces not yet copied is preceded by the copies of those pieces.
// A fork whose copies cannot be ordered (its blocks would have to trade
// places) raises "Internal error: Cannot move file on a new location", as do
// lists of different block counts and a step of 0.
std::vector<BlockAreaPair> PlanForkCopies(const BlockNumbering& numbering, uint32_t step,
                                          const ExtentsDescriptorArray& source, const ExtentsDescriptorArray& target,
                                          const AreaWithOffsetArray& under_targets);

// Checks an order of copies against the two lists on its own: the pairs
// cover every fork block once, each from its source block to its target
// block, at most `step` blocks and within one extent of each list, and no
// copy writes over a source block of the fork that a later copy reads.
// Any breach raises "Internal error: Cannot move file on a new location".
void CheckForkCopies(const BlockNumbering& numbering, uint32_t step, const ExtentsDescriptorArray& source,
                     const ExtentsDescriptorArray& target, const std::vector<BlockAreaPair>& order);

}  // namespace hfsplus
}  // namespace resizer
