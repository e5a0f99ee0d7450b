// The Ext journal's in-memory replay: the journal file's reads, the overlay of committed transactions' block copies, the log walk that fills it, where the log ended, and the superblock and descriptors the replay replaces.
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
// overlay home. Recover walks the log once (ReadLog) and has the volume take
// over the superblock and descriptor copies the overlay replaces. The
// journal file is read through the volume's walker of inode maps; its blocks
// straight from the disk.
//
// Not safe for concurrent use: one thread of one engine operation.
// ---------------------------------------------------------------------------
class ExtJournal {
 public:
  explicit ExtJournal(Ext2fsProcessor& volume) : p_(volume) {}
  ExtJournal(const ExtJournal&) = delete;
  ExtJournal& operator=(const ExtJournal&) = delete;

  // Where ReadLog ended.
  enum class LogEnd {
    kEmpty,     // the journal superblock's start lies outside the log: nothing to replay
    kWalked,    // the log was walked; the overlay holds its committed transactions
  };

  // ---- the journal file ----
  // The journal inode's bytes (inode size) from its inode table.
  void ReadInode(uint8_t* inode);
  // The journal file's volume blocks in journal order.
  void GetBlockList(std::vector<uint32_t>& out);
  // One volume block straight from the disk; InvalidBlockList outside the
  // volume or on a block of the metadata map.
  void ReadBlock(uint32_t block, void* buffer);

  // ---- recovery ----
  // Replays the journal in memory into the overlay; nothing unless the
  // superblock asks for recovery and it has not been replayed yet. On an
  // error nothing of the journal stays in force: the overlay is empty and the
  // superblock copy and descriptors are the disk's.
  void Recover();
  // Walks the log held in `blocks` (the journal file's volume blocks in
  // journal order): the journal superblock (UnfinishedTransactions for one
  // this library does not read), then from the log's start, at most once
  // round, every descriptor, commit and revoke block of the sequence. The
  // overlay is cleared first.
  LogEnd ReadLog(std::vector<uint32_t> blocks);
  // The volume takes the superblock the overlay holds for block 0's home
  // (UnfinishedTransactions when it disagrees with the volume's geometry).
  void ReloadSuperblock();
  // Re-reads the descriptor blocks the overlay replaces, then verifies the table.
  void RefreshGroupDescriptors();

  // The journal file's size in blocks (its i_size) and its data and mapping
  // blocks, as the last read of the journal inode, a check walk, a layout or
  // a partition record set them.
  uint32_t length() const { return length_; }
  uint32_t block_total() const { return block_total_; }
  void set_length(uint32_t length) { length_ = length; }
  void set_block_total(uint32_t total) { block_total_ = total; }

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
  // The log walk of Recover; `descriptors_refreshed` is set once the
  // descriptor table starts taking the journal's copies.
  void ReadLogAndTakeOver(bool& descriptors_refreshed);

  Ext2fsProcessor& p_;  // the volume, its walker and its block reads
  RemapTable overlay_;
  bool replayed_ = false;
  uint32_t next_transaction_id_ = 0;
  std::optional<uint32_t> superblock_block_;
  uint32_t length_ = 0;       // journal size in blocks
  uint32_t block_total_ = 0;  // data and mapping blocks of the journal inode
};

}  // namespace resizer
