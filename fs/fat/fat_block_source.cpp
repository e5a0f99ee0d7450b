// FAT block source for copies and resizes: the state of a source sector range, the blocks that may stay in place,
// and the hand-out of the source's blocks in chain order, one chain segment at a time, sized in destination clusters.
//
// A pass (StartCoping, then GetBlocks until it returns 0):
//  1. StartCoping clears the placed-blocks bitmap; with a destination on the
//     same disk and source clusters split into pieces it also notes the
//     pieces whose destination position is free space there;
//  2. GetBlocks walks the table indexes from the block cursor: a directory
//     travels as one unit (its whole chain), a file block of a group of
//     clusters as one unit, a split file cluster piece by piece;
//  3. every block is handed out at most once per pass.
#include <algorithm>

#include "engine/engine_errors.h"
#include "fs/fat/fat_processor.h"
#include "fs/fat/fat_structures.h"

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x50100042;



constexpr uint32_t kFiller = FATProcessor::kListFiller;
constexpr uint32_t kFixedRootStart = FATProcessor::kListFixedRoot;
constexpr uint32_t kNotInBatch = FATProcessor::kListNone;

constexpr char kGetBlocksText[] = "Internal error: error during second pass";

// Nothing could be handed out: the planning pass turns it into NotEnoughMemory.
Common::Error GetBlocksError(unsigned site) { return Common::Error(site, kSiteFile, 0x70001, kGetBlocksText); }

}  // namespace

bool IsGetBlocksError(const Common::Error& e) {
  if (e.GetCode() != 0x70001) return false;
  Common::Utf16String text;
  e.GetText(text);
  return text == Common::Utf16String(kGetBlocksText, kGetBlocksText + sizeof kGetBlocksText - 1);
}

uint64_t FATProcessor::DirectoryUsedSectors(uint32_t start, uint32_t& clusters) const {
  const uint32_t spc = sectors_per_block_;
  uint64_t sectors = 1, power = 1;
  clusters = 0;
  for (uint32_t cur = start; clusters < table_.used_count();) {
    ++clusters;
    if (spc == 1) {
      if (DirectoryFill(cur)) ++sectors;
    } else if (power <= (uint64_t{1} << 40)) {
      sectors += uint64_t{ClusterFill(cur)} * power;
      power *= spc;
    }
    const int32_t v = TableValue(cur);
    if (v < 0) break;
    cur = static_cast<uint32_t>(v);
  }
  // NOTE: the root's entries in use may exceed its chain when a merge adds
  // entries to it; the blocks beyond the chain then travel as fillers of the
  // root's unit and are written as new root clusters.
  if (geometry_.root.cluster().has_value() && start == TableIndexOf(*geometry_.root.cluster()))
    return std::max<uint64_t>(RootClustersNeeded(1), 1);
  // A fill the scan did not record cannot claim more than the chain holds.
  return std::min<uint64_t>(std::max<uint64_t>(sectors, 1), uint64_t{clusters} * spc);
}

bool FATProcessor::IsPlaced(uint64_t block) const { return block < placed_.End() && placed_.Test(static_cast<uint32_t>(block)); }

uint32_t FATProcessor::GetRangeState(uint64_t start, uint32_t count) const {
  uint32_t flags = kRangeExact;
  const uint64_t data = start_ + geometry_.data_start;
  uint64_t n = count;
  // NOTE: the fixed root directory is read from disk when it is handed out
  // (the first batch without a destination): until then a range over it
  // holds source data that must not be overwritten.
  // The data part of the range still adds its flags (a bad cluster there).
  uint32_t root_flags = 0;
  if (geometry_.root.fixed() && geometry_.root_sectors != 0 && start < data && start + n > data - geometry_.root_sectors) {
    if (copy_state_ == 1) root_flags = kRangeUsed | kRangeUnplaced;
    if (copy_state_ == 0) root_flags = kRangeUsed;
  }
  if (start < data) {
    if (start + n <= data) return root_flags;
    n -= data - start;
    start = data;
    flags &= ~kRangeExact;
  }
  const uint32_t spc = sectors_per_block_;
  const uint64_t rel = start - data;
  const uint64_t data_sectors = uint64_t{block_count_} * spc;
  if (rel >= data_sectors || n == 0) return root_flags;
  n = std::min(n, data_sectors - rel);
  const uint32_t c0 = static_cast<uint32_t>(rel / spc), c1 = static_cast<uint32_t>((rel + n - 1) / spc);
  if (table_.used_count() == 0 || !table_.ranked()) {
    for (uint32_t c = c0; c <= c1; ++c)
      if (!table_.IsUsed(c)) return root_flags | kRangeFree;
    return root_flags | kRangeUsed;
  }
  const uint32_t s = split_ratio_, g = group_ratio_, b = spc / s;
  uint32_t t = table_.IsUsed(c0) ? TableIndexOf(c0) : table_.IndexOf(c0);
  // Exact test.
  bool exact = rel % b == 0 && table_.IsUsed(c0) && !directory_clusters_.Test(t) && TableValue(t) != fat::kInvalidCluster;
  if (exact && g > 1) {
    exact = block_heads_.Test(t);
    uint64_t total = 0;
    uint32_t cur = t;
    for (uint32_t k = 0; exact && k < g; ++k) {
      total += spc == 1 ? 1 : ClusterFill(cur) + 1;
      if (total > n) exact = false;
      const int32_t v = TableValue(cur);
      if (v == fat::kEndOfChain || k + 1 == g) break;
      if (v < 0 || static_cast<uint32_t>(v) != t + k + 1 || c0 + k + 1 >= block_count_ || !table_.IsUsed(c0 + k + 1))
        exact = false;
      cur = static_cast<uint32_t>(v);
    }
  } else if (exact && spc > 1) {
    const uint64_t e = uint64_t{c0} * spc + ClusterFill(t) + 1;
    exact = rel < e && std::min<uint64_t>(e - rel, b) <= n;
  }
  if (!exact) flags &= ~kRangeExact;
  for (uint32_t c = c0; c <= c1; ++c) {
    if (!table_.IsUsed(c)) {
      flags |= kRangeFree;
      continue;
    }
    const int32_t v = TableValue(t);
    if (v == fat::kInvalidCluster) {
      flags |= kRangeFree;
    } else if (v == fat::kBadCluster) {
      flags |= kRangeBad;
      flags &= ~kRangeExact;
    } else if (directory_clusters_.Test(t) || spc == 1) {
      flags |= kRangeUsed;
      if (copy_state_ != 0 && (flags & kRangeUnplaced) == 0) {
        const uint64_t block = g == 1 ? uint64_t{s} * t : static_cast<uint64_t>(BlockMapValue(t));
        if (!IsPlaced(block)) flags |= kRangeUnplaced;
      }
    } else {
      const uint32_t first = c == c0 ? static_cast<uint32_t>(rel % spc) : 0;
      const uint32_t last = c == c1 ? static_cast<uint32_t>((rel + n - 1) % spc) : spc - 1;
      const uint32_t limit = std::min(last, ClusterFill(t));
      if (first <= limit) {
        flags |= kRangeUsed;
        if (copy_state_ != 0 && (flags & kRangeUnplaced) == 0) {
          if (g == 1) {
            for (uint64_t k = uint64_t{t} * s + first / b; k <= uint64_t{t} * s + limit / b; ++k)
              if (!IsPlaced(k)) flags |= kRangeUnplaced;
          } else if (!IsPlaced(static_cast<uint64_t>(BlockMapValue(t)))) {
            flags |= kRangeUnplaced;
          }
        }
      }
    }
    ++t;
  }
  return flags | root_flags;
}

uint32_t FATProcessor::MapExactBlock(uint64_t sector) {
  const uint32_t b = sectors_per_block_ / split_ratio_;
  if ((GetRangeState(sector, group_ratio_ * b) & kRangeExact) == 0) return kNotInBatch;
  const uint64_t p = (sector - start_ - geometry_.data_start) / b;
  const uint64_t c = p / split_ratio_;
  if (c >= block_count_ || !table_.IsUsed(static_cast<uint32_t>(c)))
    ThrowInternalError(1, kSiteFile, "Internal error: exact block can't be free");
  const uint32_t t = TableIndexOf(static_cast<uint32_t>(c));
  if (group_ratio_ > 1) {
    if (!block_heads_.Test(t)) ThrowInternalError(2, kSiteFile, "Internal error: exact block should be first");
    placed_.Set(block_view_->CountSet(0, t), true);
    return t;
  }
  const uint64_t block = uint64_t{split_ratio_} * t + p % split_ratio_;
  placed_.Set(static_cast<uint32_t>(block), true);
  return static_cast<uint32_t>(block);
}

FATProcessor::BlockSpan FATProcessor::GetBlockSpan(uint32_t t) const {
  BlockSpan span;
  const uint32_t spc = sectors_per_block_, g = group_ratio_;
  if (!directory_clusters_.Test(t)) {
    if (g == 1) {
      span.single = true;
      span.clusters = 1;
      span.sectors = spc == 1 ? 1 : ClusterFill(t) + 1;
      span.start = t;
      return span;
    }
    uint32_t cur = GetBlockHead(static_cast<uint32_t>(BlockMapValue(t)));
    span.start = cur;
    for (uint32_t k = 0; k < g; ++k) {
      ++span.clusters;
      span.sectors += spc == 1 ? 1 : ClusterFill(cur) + 1;
      const int32_t v = TableValue(cur);
      if (v < 0) break;
      cur = static_cast<uint32_t>(v);
    }
    return span;
  }
  uint32_t start;
  if (g == 1)
    start = block_view_->FindNthSet(0, static_cast<uint32_t>(BlockMapValue(block_view_->CountSet(0, t))), table_.used_count());
  else
    start = GetBlockHead(static_cast<uint32_t>(BlockMapValue(t)));
  span.start = start;
  span.sectors = DirectoryUsedSectors(start, span.clusters);
  return span;
}

void FATProcessor::StartCoping(const FATProcessor* destination) {
  const uint32_t blocks = group_ratio_ > 1 ? (table_.used_count() == 0 ? 0 : block_view_->CountSet(0, table_.used_count()))
                                           : GetBlockCount();
  placed_.Reset(blocks);
  copy_state_ = 1;
  block_cursor_ = 0;
  over_free_.Reset(0);
  if (destination == nullptr || split_ratio_ == 1) return;
  if (destination->disk() != disk_)
    ThrowInternalError(3, kSiteFile, "Internal error: invalid dest drive in StartCoping");
  over_free_.Reset(GetBlockCount());
  const uint32_t b = sectors_per_block_ / split_ratio_;
  for (uint32_t t = 0; t < table_.used_count(); ++t) {
    const BlockSpan span = GetBlockSpan(t);
    if (!span.single) continue;
    uint64_t u = (span.sectors + uint64_t{group_ratio_} * b - 1) / (uint64_t{group_ratio_} * b);
    for (uint32_t k = t * split_ratio_; u > 0 && k < (t + 1) * split_ratio_; ++k, --u) {
      const uint64_t piece = start_ + geometry_.data_start + uint64_t{ClusterOf(t)} * sectors_per_block_ + uint64_t{k - t * split_ratio_} * b;
      if ((destination->GetRangeState(piece, b) & kRangeFree) != 0) over_free_.Set(k, true);
    }
  }
}

uint32_t FATProcessor::GetBlocks(const FATProcessor* destination, uint32_t* list, uint32_t capacity,
                                 uint32_t& root_position) {
  const uint32_t spc = sectors_per_block_, s = split_ratio_, g = group_ratio_, b = spc / s;
  const uint64_t unit = uint64_t{g} * b;
  root_position = kNotInBatch;
  uint32_t n = 0;
  if (copy_state_ == 1 && destination == nullptr) {
    if (geometry_.root.fixed()) {
      const uint32_t r = GetRootBlockCount();
      if (r > capacity) throw GetBlocksError(4);
      if (r > 0) {
        list[0] = kFixedRootStart;
        for (uint32_t i = 1; i < r; ++i) list[i] = kFiller;
        root_position = 0;
      }
      n = r;
      capacity -= r;
    }
    copy_state_ = 2;
    block_cursor_ = 0;
  } else if (copy_state_ == 2 && destination != nullptr) {
    ThrowInternalError(5, kSiteFile, "Internal error: coping not restarted during resize");
  } else if (copy_state_ == 0) {
    ThrowInternalError(6, kSiteFile, "Internal error: coping not started during resize");
  }
  const uint32_t root_table =
      geometry_.root.cluster().has_value() ? TableIndexOf(*geometry_.root.cluster()) : kFiller;
  while (block_cursor_ < table_.used_count()) {
    const uint32_t t = block_cursor_;
    const int32_t v = TableValue(t);
    if (v == fat::kBadCluster || v == fat::kInvalidCluster) {
      ++block_cursor_;
      continue;
    }
    BlockSpan span;
    if (g == 1) {
      bool all = true;
      for (uint32_t k = 0; k < s && all; ++k) all = IsPlaced(uint64_t{t} * s + k);
      if (all) {
        ++block_cursor_;
        continue;
      }
      span = GetBlockSpan(t);
      if (s == 1) span.single = false;
    } else {
      span = GetBlockSpan(t);
      if (IsPlaced(block_view_->CountSet(0, span.start))) {
        ++block_cursor_;
        continue;
      }
    }
    const uint64_t u = (span.sectors + unit - 1) / unit;
    if (capacity == 0) {
      if (n > 0) return n;
      throw GetBlocksError(7);
    }
    if (!span.single) {
      const uint64_t e = u * g;
      if (capacity / s < span.clusters || e > capacity) break;
      if (span.start == root_table) root_position = n;
      uint32_t written = 0;
      if (g == 1) {
        uint32_t cur = span.start;
        for (uint32_t m = 0; m < span.clusters; ++m) {
          if (cur >= table_.used_count()) ThrowInternalError(8, kSiteFile, "Internal error: invalid block number in GetBlocks #1");
          for (uint32_t k = 0; k < s; ++k) {
            if (written < e) list[n + written++] = cur * s + k;
            placed_.Set(cur * s + k, true);
          }
          const int32_t next = TableValue(cur);
          if (next < 0) break;
          cur = static_cast<uint32_t>(next);
        }
      } else {
        placed_.Set(block_view_->CountSet(0, span.start), true);
        uint32_t cur = span.start;
        for (uint32_t m = 0; m < span.clusters; ++m) {
          if (cur >= table_.used_count()) ThrowInternalError(9, kSiteFile, "Internal error: invalid block number in GetBlocks #2");
          if (written < e) list[n + written++] = cur;
          const int32_t next = TableValue(cur);
          if (next < 0) break;
          cur = static_cast<uint32_t>(next);
        }
      }
      while (written < e) list[n + written++] = kFiller;
      capacity -= static_cast<uint32_t>(e);
      n += static_cast<uint32_t>(e);
    } else {
      uint64_t left = u;
      for (uint32_t k = t * s; k < (t + 1) * s; ++k) {
        if (left == 0) {
          placed_.Set(k, true);
          continue;
        }
        --left;
        const bool qualifies = !IsPlaced(k) && (destination == nullptr || over_free_.Test(k));
        if (!qualifies) continue;
        if (capacity == 0) {
          if (n > 0) return n;
          throw GetBlocksError(10);
        }
        list[n++] = k;
        --capacity;
        placed_.Set(k, true);
      }
    }
    ++block_cursor_;
  }
  if (block_cursor_ < table_.used_count() && n == 0) throw GetBlocksError(11);
  return n;
}

uint64_t FATProcessor::GetCopyPosition() const {
  if (block_cursor_ < table_.used_count())
    return start_ + geometry_.data_start + uint64_t{ClusterOf(block_cursor_)} * sectors_per_block_;
  return start_ + geometry_.volume_sectors;
}

}  // namespace resizer
