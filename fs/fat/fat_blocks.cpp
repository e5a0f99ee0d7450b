// FAT blocks for copies between volumes of other cluster sizes: the ratios (FatBlockRatiosFor), FatBlockReader's numbering
// (chain and block heads, the block map; its steps are listed in fat_block_reader.h) and block navigation.
#include <algorithm>

#include "engine/engine_errors.h"
#include "fs/fat/fat_block_reader.h"
#include "fs/fat/fat_least_size.h"
#include "fs/fat/fat_processor.h"
#include "fs/fat/fat_structures.h"

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x50100007;

}  // namespace

FatBlockRatios FatBlockRatiosFor(uint32_t source_sectors_per_cluster, uint32_t source_used,
                                 uint32_t destination_sectors_per_cluster, uint32_t destination_type) {
  FatBlockRatios r;
  r.other_type = destination_type;
  const uint32_t own = source_sectors_per_cluster, theirs = destination_sectors_per_cluster;
  if (own == 0 || theirs == 0) throw ResizeImpossible(1, kSiteFile);
  if (own > theirs) {
    if (own % theirs != 0) throw ResizeImpossible(2, kSiteFile);
    r.split = own / theirs;
    if (source_used > 0xFFFFFFFCu / r.split) throw ResizeImpossible(3, kSiteFile);
  } else {
    if (theirs % own != 0) throw ResizeImpossible(4, kSiteFile);
    r.group = theirs / own;
  }
  return r;
}

uint32_t FatRootBlockCount(const FatBlockRatios& ratios, uint32_t root_entries, uint32_t sectors_per_cluster,
                           uint32_t sector_size) {
  return ratios.group * fat::RootClustersFor(root_entries, ratios.group * sectors_per_cluster / ratios.split, sector_size);
}

void FATProcessor::SetCounterpart(const FATSourceProcessor& other) {
  const FatBlockRatios r =
      FatBlockRatiosFor(sectors_per_block_, table_.used_count(), other.sectors_per_block(), other.GetFSType());
  blocks_->SetRatios(r);
}

uint32_t FATProcessor::GetBlockCount() const { return blocks_->BlockCount(); }

std::unique_ptr<FatBlockHandOut> FATProcessor::OpenHandOut(const FatCopyTarget& target) {
  return OpenVolumeReader(*this, target, root_entries_in_use_);
}

void FatBlockReader::Number() {
  if (block_view_ != nullptr) return;
  if (!volume_.table().ranked()) ThrowInternalError(5, kSiteFile, "Internal error: FAT not read before BuildInverseFAT");
  TakeFigures();
  const uint32_t used = volume_.table().used_count();
  // 1. Chain heads.
  block_heads_.Reset(used);
  if (used != 0) block_heads_.MarkRange(0, used, true);
  uint32_t heads = used;
  for (uint32_t t = 0; t < used; ++t) {
    const int32_t v = volume_.table().Value(t);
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
  const uint32_t g = ratios_.group;
  if (g == 1) {
    // 2. Directory chains keep together.
    const Bitmap& dirs = volume_.walks().FitDirectoryBits(volume_.table().used_count());
    block_view_.reset(new CountedBitmap<Bitmap>(&dirs));
    const uint32_t k = used == 0 ? 0 : block_view_->CountSet(0, used);
    block_map_.Init(k, k + 2);
    for (uint32_t j = 0; j < k; ++j) {
      if (StateOf(j) != MapState::None) continue;
      SetBlockNumber(j, j);
      uint32_t c = block_view_->FindNthSet(0, j, used);
      for (uint32_t steps = 0; steps < used; ++steps) {
        const std::optional<uint32_t> v = volume_.table().Next(c);
        if (!v || !dirs.Test(*v)) break;
        c = *v;
        SetBlockNumber(block_view_->CountSet(0, c), j);
      }
    }
    block_heads_.Reset(0);
    numbered_blocks_ = std::max<uint32_t>(BlockCount(), 1);
    return;
  }
  // 3. Blocks of up to g clusters.
  uint64_t blocks = heads;
  for (uint32_t t = 0; t < used; ++t) {
    if (!block_heads_.Test(t)) continue;
    uint64_t length = 1;
    for (std::optional<uint32_t> v = volume_.table().Next(t); v && length <= used; v = volume_.table().Next(*v)) ++length;
    blocks += (length - 1) / g;
  }
  if (blocks > 0xFFFFFFFCu) throw ResizeImpossible(7, kSiteFile);
  numbered_blocks_ = std::max<uint32_t>(static_cast<uint32_t>(blocks), 1);
  block_map_.Init(used, numbered_blocks_ + 3);
  for (uint32_t t = 0; t < used; ++t) {
    if (!block_heads_.Test(t) || StateOf(t) != MapState::None) continue;
    MarkUnnumbered(t, MapState::ChainHead);
    uint32_t member = 1, c = t;
    for (std::optional<uint32_t> v = volume_.table().Next(c); v && member <= used; v = volume_.table().Next(c)) {
      c = *v;
      ++member;
      if ((member - 1) % g == 0) {
        block_heads_.Set(c, true);
        MarkUnnumbered(c, MapState::BlockHead);
      }
    }
  }
  block_view_.reset(new CountedBitmap<Bitmap>(&block_heads_));
  const uint32_t head_count = used == 0 ? 0 : block_view_->CountSet(0, used);
  for (uint32_t j = 0; j < head_count; ++j) {
    const uint32_t head = block_view_->FindNthSet(0, j, used);
    if (StateOf(head) != MapState::ChainHead) continue;
    const bool directory = volume_.walks().directory_clusters().Test(head);
    uint32_t current = j, member = 1, c = head;
    SetBlockNumber(c, current);
    for (std::optional<uint32_t> v = volume_.table().Next(c); v && member <= used; v = volume_.table().Next(c)) {
      c = *v;
      ++member;
      if (!directory && (member - 1) % g == 0) current = block_view_->CountSet(0, c);
      SetBlockNumber(c, current);
    }
  }
}

uint32_t FatBlockReader::NumberedBlock(uint32_t i) const {
  const std::optional<uint32_t> block = BlockMapValue(i);
  if (!block) ThrowInternalError(14, kSiteFile, "Internal error: a cluster without a block number");
  return *block;
}

uint32_t FatBlockReader::FirstBlockIndex(uint32_t table_index) const {
  if (f_.g == 1) return table_index;
  if (block_view_ == nullptr || !block_heads_.Test(table_index))
    ThrowInternalError(8, kSiteFile, "Internal error: non-first block in GetFirstBlockIndex");
  return block_view_->CountSet(0, table_index);
}

uint32_t FatBlockReader::BlockHead(uint32_t block) const {
  if (f_.g == 1) return block;
  if (block_view_ == nullptr) ThrowInternalError(9, kSiteFile, "Internal error: inverse FAT not built");
  return block_view_->FindNthSet(0, block, f_.table->used_count());
}

std::optional<uint32_t> FatBlockReader::NextBlock(uint32_t block) const {
  if (f_.g == 1) {
    const uint32_t s = f_.s;
    if ((block + 1) % s != 0) return block + 1;
    if (block / s >= f_.table->used_count()) ThrowInternalError(10, kSiteFile, "Internal error: can't get next block #2");
    const FatTable::Link link = f_.table->LinkOf(block / s);
    if (link.ends_chain()) return std::nullopt;
    const std::optional<uint32_t> n = link.next();
    if (!n) ThrowInternalError(11, kSiteFile, "Internal error: can't get next block #2");
    return *n * s;
  }
  if (!block_heads_.Test(block))
    ThrowInternalError(12, kSiteFile, "Internal error: attempt to get next of non-first block");
  uint32_t c = block;
  for (uint32_t k = 0; k < f_.g; ++k) {
    const FatTable::Link link = f_.table->LinkOf(c);
    if (link.ends_chain()) return std::nullopt;
    const std::optional<uint32_t> v = link.next();
    if (!v) ThrowInternalError(13, kSiteFile, "Internal error: can't get next block #1");
    c = *v;
  }
  return c;
}

uint32_t FATProcessor::GetRootBlockCount() const {
  return FatRootBlockCount(blocks_->ratios(), root_entries_in_use_, sectors_per_block_, sector_size_);
}

}  // namespace resizer
