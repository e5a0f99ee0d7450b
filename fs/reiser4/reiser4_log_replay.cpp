// The Reiser4 wandered-log run: the chain of transaction heads, validation of their records and pairs, the replay home and the marking for a copy.
#include "fs/reiser4/reiser4_log_replay.h"

#include "engine/engine_errors.h"
#include "foundation/common/adler32.h"
#include "foundation/common/byte_order.h"
#include "fs/reiser4/reiser4_processor.h"
#include "fs/reiser4/reiser4_structures.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x4C100002;
constexpr uint32_t kCacheBlocks = 128;
// Ordering keys that make the footer the last block written and the format
// superblock the one before it: a replay stopped halfway leaves the log
// unflushed, so the next mount (or replay) does it again.
constexpr uint32_t kFooterKey = 0xFFFFFFFEu;
constexpr uint32_t kFormatKey = 0xFFFFFFFDu;

[[noreturn]] void InvalidLog(unsigned site) {
  ThrowInternalError(site, kSiteFile, "Internal error: Log replay: invalid log format");
}

}  // namespace

Reiser4LogReplay::Reiser4LogReplay(Reiser4Processor& processor, uint32_t last_committed, uint32_t last_flushed)
    : processor_(processor),
      last_committed_(last_committed),
      last_flushed_(last_flushed),
      claimed_(processor.block_count_),
      current_(processor.block_count_),
      block_count_(processor.block_count_),
      cache_(processor, kCacheBlocks) {}

bool Reiser4LogReplay::IsLogBlock(uint32_t block) const {
  return block >= reiser4::kFixedAreaEnd && block < block_count_;
}

bool Reiser4LogReplay::IsHomeBlock(uint32_t block) const {
  return block >= reiser4::kMasterBlock && block < block_count_;
}

void Reiser4LogReplay::Claim(uint32_t block) {
  if (current_.Test(block)) return;
  current_.Set(block);
  current_blocks_.push_back(block);
}

// The claims of the transaction just validated join the claimed set (`keep`)
// or are forgotten.
void Reiser4LogReplay::DiscardCurrent(bool keep) {
  for (uint32_t b : current_blocks_) {
    if (keep) claimed_.Set(b);
    current_.Set(b, false);
  }
  current_blocks_.clear();
}

template <typename Visit>
bool Reiser4LogReplay::ForEachRecord(uint32_t head, bool pin, Visit visit) {
  const reiser4::TxHeadView view(cache_.Get(head, BlockCache::kCleanKey));
  const uint32_t log_blocks = block_count_ - reiser4::kFixedAreaEnd;
  const uint32_t limit = std::min(view.total(), log_blocks);
  uint32_t r = view.first_record();
  for (uint32_t n = 0; n < limit && r != head; ++n) {
    if (!IsLogBlock(r)) return false;
    const uint8_t* block = cache_.Get(r, BlockCache::kCleanKey);
    const reiser4::LogRecordView record(block);
    if (!record.HasMagic()) return false;
    if (pin) cache_.Lock(r, true);
    const bool go = visit(r, record);
    if (pin) cache_.Lock(r, false);
    if (!go) return false;
    r = record.next();
  }
  return true;
}

void Reiser4LogReplay::Collect() {
  heads_.clear();
  dropped_ = 0;
  // The chain from the last committed head back to the last flushed one:
  // each head once, never more heads than the log has blocks.
  std::unordered_set<uint32_t> visited;
  const uint32_t log_blocks = block_count_ > reiser4::kFixedAreaEnd ? block_count_ - reiser4::kFixedAreaEnd : 0;
  for (uint32_t h = last_committed_;;) {
    if (!IsLogBlock(h)) InvalidLog(1);
    if (!visited.insert(h).second || heads_.size() >= log_blocks) InvalidLog(2);
    const reiser4::TxHeadView head(cache_.Get(h, BlockCache::kCleanKey));
    if (!head.HasMagic()) InvalidLog(3);
    heads_.push_back(h);
    if (head.previous_high() == 0 && head.previous() == last_flushed_) break;
    h = head.previous();
  }
  std::reverse(heads_.begin(), heads_.end());

  // Newest first, so that a home block kept by a newer transaction decides
  // the older ones. A failed transaction leaves the list at once (Find no
  // longer names its blocks); the oldest failure cuts the list there.
  size_t keep = heads_.size();
  const size_t listed = heads_.size();
  for (size_t i = heads_.size(); i-- > 0;) {
    const bool passed = Validate(heads_[i]);
    DiscardCurrent(passed);
    if (!passed) {
      heads_.erase(heads_.begin() + static_cast<std::ptrdiff_t>(i));
      keep = i;
    }
  }
  if (heads_.size() > keep) heads_.resize(keep);
  dropped_ = static_cast<uint32_t>(listed - heads_.size());
  newest_kept_ = heads_.empty() ? last_flushed_ : heads_.back();
}

bool Reiser4LogReplay::CheckRecords(uint32_t head) {
  return ForEachRecord(head, false, [&](uint32_t r, const reiser4::LogRecordView&) {
    if (IsClaimed(r)) return false;
    Claim(r);
    return true;
  });
}

// A block already claimed must be the same thing with the same partner
// where it was claimed: in this transaction (current claims) and in the
// newer transactions that passed (claimed set).
bool Reiser4LogReplay::MatchesClaims(uint32_t head, uint32_t block, Kind kind, uint32_t partner) {
  uint32_t found = 0;
  if (current_.Test(block) && (FindAmong(block, found, head, kNoHead) != kind || found != partner)) return false;
  if (claimed_.Test(block) && (FindAmong(block, found, kNoHead, head) != kind || found != partner)) return false;
  return true;
}

bool Reiser4LogReplay::Validate(uint32_t head) {
  if (!CheckRecords(head)) return false;
  return ForEachRecord(head, true, [&](uint32_t, const reiser4::LogRecordView& record) {
    for (uint32_t i = 0; i < reiser4::LogRecordView::kEntries; ++i) {
      const uint32_t wandered = record.wandered(i), home = record.home(i);
      if (wandered == 0) break;
      if (!IsLogBlock(wandered) || !MatchesClaims(head, wandered, Kind::kWandered, home)) return false;
      if (!IsHomeBlock(home) || !MatchesClaims(head, home, Kind::kHome, wandered)) return false;
      Claim(wandered);
      Claim(home);
    }
    return true;
  });
}

Reiser4LogReplay::Kind Reiser4LogReplay::Find(uint32_t block, uint32_t& partner) {
  return FindAmong(block, partner, kNoHead, kNoHead);
}

Reiser4LogReplay::Kind Reiser4LogReplay::FindAmong(uint32_t block, uint32_t& partner, uint32_t only, uint32_t except) {
  for (uint32_t head : heads_) {
    if ((only != kNoHead && head != only) || head == except) continue;
    if (head == block) return Kind::kHead;
    Kind kind = Kind::kNone;
    // Not pinned: nothing else is read while a record's entries are examined,
    // and the caller's pinned record stays pinned.
    ForEachRecord(head, false, [&](uint32_t r, const reiser4::LogRecordView& record) {
      if (r == block) {
        kind = Kind::kRecord;
        return false;
      }
      for (uint32_t i = 0; i < reiser4::LogRecordView::kEntries; ++i) {
        const uint32_t wandered = record.wandered(i), home = record.home(i);
        if (wandered == 0) break;
        if (!IsLogBlock(wandered) || !IsHomeBlock(home)) continue;
        if (wandered == block) {
          kind = Kind::kWandered;
          partner = home;
          return false;
        }
        if (home == block) {
          kind = Kind::kHome;
          partner = wandered;
          return false;
        }
      }
      return true;
    });
    if (kind != Kind::kNone) return kind;
  }
  return Kind::kNone;
}

void Reiser4LogReplay::SetDiskBitmapBit(uint32_t block, bool used) {
  using namespace reiser4;
  const uint32_t k = block / kBlocksPerBitmap, i = block % kBlocksPerBitmap;
  const uint32_t at = static_cast<uint32_t>(BitmapBlockOf(k));
  uint8_t* bits = cache_.Get(at, at);
  const uint8_t mask = static_cast<uint8_t>(1u << (i % 8));
  if (used)
    bits[4 + i / 8] |= mask;
  else
    bits[4 + i / 8] &= static_cast<uint8_t>(~mask);
  Common::PutLe32(bits, Common::Adler32(bits + 4, BitmapBlockView::kBitsBytes));
}

void Reiser4LogReplay::Apply(Mode mode) {
  const bool replay = mode == Mode::kReplay;
  Collect();
  if (heads_.empty()) return;
  const uint32_t newest = heads_.back();
  // From here a replay writes: stopping halfway would leave home blocks of
  // one transaction half written.
  if (replay) processor_.DisableCancel();
  const uint32_t spb = processor_.sectors_per_block(), bytes = spb * processor_.sector_size();
  while (!heads_.empty()) {
    const uint32_t head = heads_.back();
    if (!replay) processor_.SetUsed(head, true);
    ForEachRecord(head, true, [&](uint32_t r, const reiser4::LogRecordView& record) {
      if (!replay) processor_.SetUsed(r, true);
      for (uint32_t i = 0; i < reiser4::LogRecordView::kEntries; ++i) {
        const uint32_t wandered = record.wandered(i), home = record.home(i);
        if (wandered == 0) break;
        if (replay) {
          const uint8_t* from = cache_.Get(wandered, BlockCache::kCleanKey);
          cache_.Lock(wandered, true);
          std::memcpy(cache_.Get(home, home), from, bytes);
          cache_.Lock(wandered, false);
          SetDiskBitmapBit(home, true);
          SetDiskBitmapBit(wandered, false);
        } else {
          processor_.SetUsed(wandered, true);
          processor_.SetUsed(home, false);
        }
      }
      if (replay) SetDiskBitmapBit(r, false);
      return true;
    });
    if (replay) SetDiskBitmapBit(head, false);
    heads_.pop_back();
  }
  if (!replay) return;
  UpdateFooterAndFormat(newest);
  last_applied_ = newest;
}

void Reiser4LogReplay::UpdateFooterAndFormat(uint32_t head_block) {
  using namespace reiser4;
  const TxHeadView head(cache_.Get(head_block, BlockCache::kCleanKey));
  cache_.Lock(head_block, true);
  uint8_t* footer = cache_.Get(kJournalFooterBlock, kFooterKey);
  Common::PutLe64(footer, head_block);
  Common::PutLe64(footer + kFooterFreeBlocksOffset, head.free_blocks());
  Common::PutLe64(footer + kFooterFileCountOffset, head.file_count());
  Common::PutLe64(footer + kFooterObjectIdOffset, head.next_object_id());
  uint8_t* format = cache_.Get(kFormatBlock, kFormatKey);
  processor_.free_blocks_ = static_cast<uint32_t>(head.free_blocks());
  // Counts that leave too few used blocks for a volume are not taken into
  // the format superblock.
  if (head.free_blocks() <= block_count_ && processor_.CountUsedNonBitmapBlocks() >= int64_t{kMasterBlock} + 8) {
    Common::PutLe64(format + kFormatFreeBlocksOffset, head.free_blocks());
    Common::PutLe64(format + kFormatObjectIdOffset, head.next_object_id());
    Common::PutLe64(format + kFormatFileCountOffset, head.file_count());
  }
  cache_.Lock(head_block, false);
  cache_.Flush();
}

}  // namespace resizer
