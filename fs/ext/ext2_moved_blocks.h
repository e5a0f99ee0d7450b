// The old-to-new map of the blocks an Ext resize moves: the engine's translation tables, one per kind of move, built once from the frozen position classes.
#pragma once

#include "engine/translation_table.h"

#include <cstdint>
#include <optional>

namespace resizer {

struct Ext2ResizeState;

// ---------------------------------------------------------------------------
// Ext2MovedBlocks
//
// Every source block a resize moves, with the destination block it goes to,
// in the source's and the destination's block numbers. A block in no table
// keeps its place (a used data block on destination data) or does not
// travel. The tables are built once, when the position classes are frozen,
// by pairing the classes in position order: the k-th source block that must
// leave (first those on destination inode tables, then those on other
// destination metadata or beyond it) takes the k-th target (free
// destination data first, then source inode-table blocks on destination
// data, which phase C vacates).
//
// The kinds, each the table of one phase:
//  - to_free        B: used data on destination inode tables -> free data;
//  - exchanged_data B: used data on destination inode tables that, with no
//                   free data left, takes the place of a source inode-table
//                   block on destination data;
//  - exchanged_tables B: those inode-table blocks -> the data blocks' places
//                   (the partners of exchanged_data, run for run);
//  - off_metadata   D: used data on other destination metadata or outside
//                   the destination.
// "Internal error: invalid block after remap" when the targets run out or
// a target lies outside the destination (the layout was planned wrongly);
// raised at the build, before the first write.
//
// Not safe for concurrent use (a table checks its flat build at its first
// query): the resize's one thread.
// ---------------------------------------------------------------------------
class Ext2MovedBlocks {
 public:
  // From the classes of `state`; source block b stands at position
  // b + source_offset, destination block d at d + destination_offset.
  Ext2MovedBlocks(const Ext2ResizeState& state, uint32_t source_offset, uint32_t destination_offset);

  const TranslationTable& to_free() const { return to_free_; }
  const TranslationTable& exchanged_data() const { return exchanged_data_; }
  const TranslationTable& exchanged_tables() const { return exchanged_tables_; }
  const TranslationTable& off_metadata() const { return off_metadata_; }

  // The run of a moving source block `block`: a used data block that lies
  // on destination inode tables (`on_tables`) or elsewhere off destination
  // data, or (`used_data` false) a source inode-table block. nullopt when no
  // table holds it.
  std::optional<TranslationRun> RunOf(uint32_t block, bool used_data, bool on_tables) const;

  // The exchange of the data run `run` (of exchanged_data), from `first`
  // old block on for `count` blocks, as its two directions: Add both to one
  // table for a mover that reads every block before it writes one.
  void AddExchange(const TranslationRun& run, uint64_t first, uint64_t count, TranslationTable& table) const;

 private:
  uint32_t source_offset_;
  uint32_t destination_offset_;
  TranslationTable to_free_;
  TranslationTable exchanged_data_;
  TranslationTable exchanged_tables_;
  TranslationTable off_metadata_;
};

}  // namespace resizer
