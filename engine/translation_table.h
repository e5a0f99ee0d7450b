// resizer::TranslationTable: the runs of blocks a resize or copy moves, old place to new place, and the order a mover copies them in.
#pragma once

#include "engine/typed_index.h"

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace resizer {

// One run of the table: blocks [old_first, old_first + length) go to
// [new_first, new_first + length), block for block.
struct TranslationRun {
  BlockIndex old_first;
  BlockIndex new_first;
  uint64_t length = 0;

  BlockIndex old_end() const { return old_first + length; }
  BlockIndex new_end() const { return new_first + length; }
  friend bool operator==(const TranslationRun& a, const TranslationRun& b) {
    return a.old_first == b.old_first && a.new_first == b.new_first && a.length == b.length;
  }
};

// Where block 0 of a layout lies on its disk and how many sectors a block
// takes there: block b lies at first_sector + b * sectors_per_block.
struct LayoutPlacement {
  uint64_t first_sector = 0;
  uint32_t sectors_per_block = 1;
};

// The old-to-new map of a resize: sorted, non-overlapping runs of blocks,
// each taking its blocks to a new place. A block in no run is not moved.
//
// How a family's resize uses it (the phase shape every family follows):
//  1. open the old layout read-only and plan the new layout;
//  2. choose every destination first, never a block live in either layout,
//     and Add one run per moved extent (adjacent runs merge);
//  3. hand the table to a BlockMover (block_mover.h), which copies the runs
//     in a safe order;
//  4. rewrite every reference through Lookup: a block with no entry stays.
//
// Add refuses (internal error) a run whose old blocks are already in the
// table or whose new blocks are already the target of another run: two
// moves of one block, or two blocks into one place, would lose data.
// Lookup and Add are O(log runs). A value type, used by one thread.
class TranslationTable {
 public:
  // Adds blocks [old_first, old_first + length) -> [new_first, ...); a
  // length of 0 adds nothing. A run that continues a neighbour in both the
  // old and the new numbering is merged with it.
  // "Internal error: translation runs overlap" when old or new blocks meet
  // those of a run already added; "Internal error: translation run too long"
  // when either end passes 2^64.
  void Add(BlockIndex old_first, BlockIndex new_first, uint64_t length);

  // The flat sorted build, for tables of many short runs found in ascending
  // old order (a walk over a fragmented volume's bitmap): the runs go into
  // one sorted vector, merged with the last one when they continue it, with
  // no map node per run. "Internal error: translation runs out of order"
  // when `old_first` lies below the end of the last run appended. The new
  // blocks are checked against each other once, at the first query after
  // the build ("Internal error: translation runs overlap"). An Add on a
  // table built this way first takes its runs into the maps.
  void AppendSorted(BlockIndex old_first, BlockIndex new_first, uint64_t length);
  // The flat build in one step, for a family that gathered its runs first:
  // the table becomes `runs` (ascending old order; runs of length 0 left
  // out, neighbours that continue each other merged), its vector taken
  // over without a copy, so the build needs no second list of the runs.
  // The refusals are AppendSorted's; on a refusal the table is left empty.
  void AssignSorted(std::vector<TranslationRun> runs);

  // The new place of `old`; std::nullopt when no run holds it (not moved).
  std::optional<BlockIndex> Lookup(BlockIndex old) const;
  // The run holding `old`, if any.
  std::optional<TranslationRun> RunHolding(BlockIndex old) const;

  // The runs in ascending old order.
  std::vector<TranslationRun> Runs() const;
  size_t RunCount() const { return flat_.empty() ? by_old_.size() : flat_.size(); }
  bool empty() const { return by_old_.empty() && flat_.empty(); }
  // The blocks of every run together.
  uint64_t BlockCount() const { return blocks_; }
  void Clear();

  // The runs in the order a mover copies them so that no run writes where a
  // later run still reads, with the old layout at `from` and the new one at
  // `to` on one disk. Each run is copied piece by piece in its own
  // direction (CopiesDownward), so a run that overlaps itself is safe too.
  // The order tried: runs moving towards lower sectors in ascending order,
  // then runs moving higher in descending order; failing that, the rising
  // runs first. "Internal error: translation runs cross" when neither order
  // is safe (runs that exchange places need a free spot found by the family).
  // Layouts on two disks need no order: a mover copies them in Runs() order.
  std::vector<TranslationRun> CopyOrder(const LayoutPlacement& from, const LayoutPlacement& to) const;

  // Whether `run` must be copied from its last block down to its first: its
  // new sectors lie above its old ones (on one disk), so a copy upwards
  // would overwrite blocks it has not read yet.
  static bool CopiesDownward(const TranslationRun& run, const LayoutPlacement& from, const LayoutPlacement& to);

 private:
  // Keyed by first block: old_first -> run, and new_first -> old_first.
  std::map<uint64_t, TranslationRun> by_old_;
  std::map<uint64_t, uint64_t> by_new_;
  uint64_t blocks_ = 0;
  // The flat build (AppendSorted), in ascending old order; empty whenever
  // the maps hold runs. `flat_checked_`: its new blocks were checked.
  std::vector<TranslationRun> flat_;
  mutable bool flat_checked_ = true;
  void CheckFlat() const;
  void TakeFlatIntoMaps();
};

}  // namespace resizer
