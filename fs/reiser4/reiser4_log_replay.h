// The Reiser4 wandered log: collecting and validating its committed transactions, and either writing them home or marking their blocks for a copy.
#pragma once

#include "engine/bitmap.h"
#include "engine/block_writer.h"

#include <cstdint>
#include <vector>

namespace resizer {

class Reiser4Processor;

namespace reiser4 {
class LogRecordView;
}

// One run over the log between the last flushed and the last committed
// transaction. Only a contiguous history is used: when a transaction fails
// validation it and every newer one are dropped, so what is replayed (or
// kept for the next mount) always continues the last flushed transaction.
class Reiser4LogReplay {
 public:
  enum class Mode { kReplay, kMarking };
  enum class Kind { kNone, kHead, kRecord, kWandered, kHome };

  // `last_committed` and `last_flushed`: the head blocks named by the
  // journal header and footer.
  Reiser4LogReplay(Reiser4Processor& processor, uint32_t last_committed, uint32_t last_flushed);
  Reiser4LogReplay(const Reiser4LogReplay&) = delete;
  Reiser4LogReplay& operator=(const Reiser4LogReplay&) = delete;

  // Collects, then replays (writes home, updates the bitmaps, the footer and
  // the format superblock) or marks the processor's used-block bitmap.
  void Apply(Mode mode);
  // Builds the list of heads (oldest first) and drops what fails validation.
  // A head outside the log area, without its magic, or a chain that loops
  // or is longer than the log: "Internal error: Log replay: invalid log format".
  void Collect();
  // The records of the transaction at `head` are log blocks, unclaimed and
  // carry their magic.
  bool CheckRecords(uint32_t head);
  // What `block` is in the listed transactions, and its partner block (the
  // home of a wandered copy, the wandered copy of a home block).
  Kind Find(uint32_t block, uint32_t& partner);

  // The listed heads, oldest first (after Collect).
  const std::vector<uint32_t>& heads() const { return heads_; }
  // Transactions Collect dropped.
  uint32_t dropped() const { return dropped_; }
  // The head of the newest transaction Collect kept, or the last flushed
  // one when it kept none: what the journal header of a volume holding only
  // the kept history names.
  uint32_t newest_kept() const { return newest_kept_; }
  // The head whose transaction Apply wrote home last (kNoHead: none).
  static constexpr uint32_t kNoHead = 0xFFFFFFFFu;
  uint32_t last_applied() const { return last_applied_; }

 private:
  bool IsLogBlock(uint32_t block) const;
  bool IsHomeBlock(uint32_t block) const;
  bool IsClaimed(uint32_t block) const { return claimed_.Test(block) || current_.Test(block); }
  void Claim(uint32_t block);
  void DiscardCurrent(bool keep);
  bool Validate(uint32_t head);
  bool MatchesClaims(uint32_t head, uint32_t block, Kind kind, uint32_t partner);
  // Find over the transaction `only` (kNoHead: every one) but `except`.
  Kind FindAmong(uint32_t block, uint32_t& partner, uint32_t only, uint32_t except);
  void SetDiskBitmapBit(uint32_t block, bool used);
  void UpdateFooterAndFormat(uint32_t head);
  // Calls `visit` (block, view) for each record of the transaction at
  // `head`, pinned while it runs: at most its total and the log's block
  // count, stopping at a link back to the head. False when a record is not a
  // log block or lacks its magic, or when `visit` returns false.
  template <typename Visit>
  bool ForEachRecord(uint32_t head, bool pin, Visit visit);

  Reiser4Processor& processor_;
  uint32_t last_committed_;
  uint32_t last_flushed_;
  Bitmap claimed_;
  Bitmap current_;
  std::vector<uint32_t> current_blocks_;  // the blocks set in current_
  std::vector<uint32_t> heads_;
  uint32_t block_count_;
  BlockCache cache_;
  uint32_t dropped_ = 0;
  uint32_t newest_kept_ = 0;
  uint32_t last_applied_ = kNoHead;
};

}  // namespace resizer
