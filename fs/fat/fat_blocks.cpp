// FAT blocks for copies between volumes of other cluster sizes: the ratios, the inverse FAT (chain and block heads, the
// block map) and block navigation.
//
// Building the inverse FAT:
//  1. chain heads: every table index without a predecessor whose chain is
//     valid; two predecessors of one cluster, or a bad or invalid cluster
//     that is some chain's successor, cannot be inverted;
//  2. group ratio 1: the block map gives every directory cluster the rank
//     of its chain's first directory cluster (directories travel whole);
//  3. group ratio g > 1: members 1, g+1, 2g+1 ... of every chain head block
//     heads; the block map gives every cluster its block number, a
//     directory chain keeping the number of its first block throughout.
#include <algorithm>

#include "engine/engine_errors.h"
#include "fs/fat/fat_processor.h"
#include "fs/fat/fat_structures.h"

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x50100007;

}  // namespace

void FATProcessor::SetCounterpart(const FATSourceProcessor& other) {
  counterpart_type_ = other.GetFSType();
  const uint32_t own = sectors_per_block_, theirs = other.sectors_per_block();
  if (own == 0 || theirs == 0) throw ResizeImpossible(1, kSiteFile);
  if (own > theirs) {
    if (own % theirs != 0) throw ResizeImpossible(2, kSiteFile);
    split_ratio_ = own / theirs;
    group_ratio_ = 1;
    if (table_.used_count() > 0xFFFFFFFCu / split_ratio_) throw ResizeImpossible(3, kSiteFile);
  } else {
    if (theirs % own != 0) throw ResizeImpossible(4, kSiteFile);
    split_ratio_ = 1;
    group_ratio_ = theirs / own;
  }
  block_view_.reset();
}

void FATProcessor::BuildInverseFAT() {
  if (block_view_ != nullptr) return;
  if (!table_.ranked()) ThrowInternalError(5, kSiteFile, "Internal error: FAT not read before BuildInverseFAT");
  const uint32_t used = table_.used_count();
  // 1. Chain heads.
  block_heads_.Reset(used);
  if (used != 0) block_heads_.MarkRange(0, used, true);
  uint32_t heads = used;
  for (uint32_t t = 0; t < used; ++t) {
    const int32_t v = TableValue(t);
    uint32_t cleared;
    if (v >= 0)
      cleared = static_cast<uint32_t>(v);
    else if (v == fat::kBadCluster || v == fat::kInvalidCluster)
      cleared = t;
    else
      continue;
    if (!block_heads_.Test(cleared)) ThrowInternalError(6, kSiteFile, "Internal error: unable to invert FAT");
    block_heads_.Set(cleared, false);
    --heads;
  }
  const uint32_t g = group_ratio_;
  if (g == 1) {
    // 2. Directory chains keep together.
    if (directory_clusters_.End() != used) directory_clusters_.Reset(used);
    block_view_.reset(new CountedBitmap<Bitmap>(&directory_clusters_));
    const uint32_t k = used == 0 ? 0 : block_view_->CountSet(0, used);
    block_map_.Init(k, k + 2);
    for (uint32_t j = 0; j < k; ++j) {
      if (BlockMapValue(j) != fat::kInvalidCluster) continue;
      SetBlockMap(j, j);
      uint32_t c = block_view_->FindNthSet(0, j, used);
      for (uint32_t steps = 0; steps < used; ++steps) {
        const int32_t v = TableValue(c);
        if (v < 0 || !directory_clusters_.Test(static_cast<uint32_t>(v))) break;
        c = static_cast<uint32_t>(v);
        SetBlockMap(block_view_->CountSet(0, c), j);
      }
    }
    block_heads_.Reset(0);
    source_block_count_ = std::max<uint32_t>(GetBlockCount(), 1);
    return;
  }
  // 3. Blocks of up to g clusters.
  uint64_t blocks = heads;
  for (uint32_t t = 0; t < used; ++t) {
    if (!block_heads_.Test(t)) continue;
    uint64_t length = 1;
    for (int32_t v = TableValue(t); v >= 0 && length <= used; v = TableValue(static_cast<uint32_t>(v))) ++length;
    blocks += (length - 1) / g;
  }
  if (blocks > 0xFFFFFFFCu) throw ResizeImpossible(7, kSiteFile);
  source_block_count_ = std::max<uint32_t>(static_cast<uint32_t>(blocks), 1);
  block_map_.Init(used, source_block_count_ + 3);
  for (uint32_t t = 0; t < used; ++t) {
    if (!block_heads_.Test(t) || BlockMapValue(t) != fat::kInvalidCluster) continue;
    SetBlockMap(t, -1);
    uint32_t member = 1, c = t;
    for (int32_t v = TableValue(c); v >= 0 && member <= used; v = TableValue(c)) {
      c = static_cast<uint32_t>(v);
      ++member;
      if ((member - 1) % g == 0) {
        block_heads_.Set(c, true);
        SetBlockMap(c, -2);
      }
    }
  }
  block_view_.reset(new CountedBitmap<Bitmap>(&block_heads_));
  const uint32_t head_count = used == 0 ? 0 : block_view_->CountSet(0, used);
  for (uint32_t j = 0; j < head_count; ++j) {
    const uint32_t head = block_view_->FindNthSet(0, j, used);
    if (BlockMapValue(head) != -1) continue;
    const bool directory = directory_clusters_.Test(head);
    uint32_t current = j, member = 1, c = head;
    SetBlockMap(c, current);
    for (int32_t v = TableValue(c); v >= 0 && member <= used; v = TableValue(c)) {
      c = static_cast<uint32_t>(v);
      ++member;
      if (!directory && (member - 1) % g == 0) current = block_view_->CountSet(0, c);
      SetBlockMap(c, current);
    }
  }
}

uint32_t FATProcessor::GetFirstBlockIndex(uint32_t table_index) const {
  if (group_ratio_ == 1) return table_index;
  if (block_view_ == nullptr || !block_heads_.Test(table_index))
    ThrowInternalError(8, kSiteFile, "Internal error: non-first block in GetFirstBlockIndex");
  return block_view_->CountSet(0, table_index);
}

uint32_t FATProcessor::GetBlockHead(uint32_t block) const {
  if (group_ratio_ == 1) return block;
  if (block_view_ == nullptr) ThrowInternalError(9, kSiteFile, "Internal error: inverse FAT not built");
  return block_view_->FindNthSet(0, block, table_.used_count());
}

uint32_t FATProcessor::GetNextBlock(uint32_t block) const {
  if (group_ratio_ == 1) {
    const uint32_t s = split_ratio_;
    if ((block + 1) % s != 0) return block + 1;
    if (block / s >= table_.used_count()) ThrowInternalError(10, kSiteFile, "Internal error: can't get next block #2");
    const int32_t n = TableValue(block / s);
    if (n == fat::kEndOfChain) return kNoBlock;
    if (n < 0) ThrowInternalError(11, kSiteFile, "Internal error: can't get next block #2");
    return static_cast<uint32_t>(n) * s;
  }
  if (!block_heads_.Test(block))
    ThrowInternalError(12, kSiteFile, "Internal error: attempt to get next of non-first block");
  uint32_t c = block;
  for (uint32_t k = 0; k < group_ratio_; ++k) {
    const int32_t v = TableValue(c);
    if (v == fat::kEndOfChain) return kNoBlock;
    if (v < 0) ThrowInternalError(13, kSiteFile, "Internal error: can't get next block #1");
    c = static_cast<uint32_t>(v);
  }
  return c;
}

uint32_t FATProcessor::RootClustersNeeded(uint32_t unit) const {
  const uint64_t per_unit = uint64_t{unit} * sector_size_ / fat::kDirEntrySize;
  if (per_unit == 0) return 0;
  return static_cast<uint32_t>((uint64_t{root_entries_in_use_} + per_unit - 1) / per_unit);
}

uint32_t FATProcessor::GetRootBlockCount() const {
  return group_ratio_ * RootClustersNeeded(group_ratio_ * sectors_per_block_ / split_ratio_);
}

uint32_t FATProcessor::GetRootFirstBlock() const {
  const std::optional<uint32_t> root = geometry_.root.cluster();
  if (!root.has_value()) return kFixedRootBlock;
  return TableIndexOf(*root) * split_ratio_;
}

}  // namespace resizer
