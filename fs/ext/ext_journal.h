// The Ext journal's in-memory replay: the overlay of committed transactions' block copies, the log walk that fills it, and where the log ended.
#pragma once

#include "engine/remap_table.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace resizer {

class Ext2fsProcessor;

// ---------------------------------------------------------------------------
// ExtJournal
//
// The journal of one volume as a replay in memory would leave it: the
// overlay maps each home block that committed transactions replace to the
// volume block of its newest journal copy (readers take replaced blocks from
// there while the disk stays untouched); the next transaction id and the
// journal superblock's block are kept for the replay disk that writes the
// overlay home. ReadLog walks the log once; the superblock and descriptor
// copies the overlay replaces are the volume's to take over.
//
// Not safe for concurrent use: one thread of one engine operation.
// ---------------------------------------------------------------------------
class ExtJournal {
 public:
  // Where ReadLog ended.
  enum class LogEnd {
    kEmpty,     // the journal superblock's start lies outside the log: nothing to replay
    kWalked,    // the log was walked; the overlay holds its committed transactions
  };

  // Walks the log held in `blocks` (the journal file's volume blocks in
  // journal order, read through `volume`'s journal reads): the journal
  // superblock (UnfinishedTransactions for one this library does not read),
  // then from the log's start, at most once round, every descriptor, commit
  // and revoke block of the sequence. The overlay is cleared first.
  LogEnd ReadLog(Ext2fsProcessor& volume, std::vector<uint32_t> blocks);

  // Nothing of the journal in force: an empty overlay, not replayed.
  void Forget();
  void ClearOverlay() { overlay_.ClearCounts(); }
  void MarkReplayed() { replayed_ = true; }

  // Whether the overlay replaces any of blocks [first, first + count).
  bool ReplacesAny(uint32_t first, uint32_t count) const;
  const RemapTable& overlay() const { return overlay_; }
  bool replayed() const { return replayed_; }
  uint32_t next_transaction_id() const { return next_transaction_id_; }
  // The volume block of the journal superblock, once a log walk has read it.
  std::optional<uint32_t> superblock_block() const { return superblock_block_; }

 private:
  RemapTable overlay_;
  bool replayed_ = false;
  uint32_t next_transaction_id_ = 0;
  std::optional<uint32_t> superblock_block_;
};

}  // namespace resizer
