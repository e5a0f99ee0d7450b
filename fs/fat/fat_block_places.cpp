// FatBlockPlaces: the old-to-new places of a FAT copy or resize on the engine's translation table.
#include "fs/fat/fat_block_places.h"

#include <algorithm>

#include "engine/engine_errors.h"

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x50100072;

constexpr char kInvalidValueText[] = "Internal error: invalid value in block map";

}  // namespace

void FatBlockPlaces::Init(uint32_t blocks, uint32_t clusters) {
  blocks_ = blocks;
  clusters_ = clusters;
  growing_ = TranslationRun{};
  found_ = TranslationRun{};
  table_.Clear();
  fixed_root_first_.reset();
  fixed_root_rest_.clear();
}

void FatBlockPlaces::Flush() const {
  if (growing_.length == 0) return;
  table_.Add(growing_.old_first, growing_.new_first, growing_.length);
  growing_ = TranslationRun{};
}

void FatBlockPlaces::SetCluster(uint32_t block, uint32_t cluster) {
  if (block >= blocks_ || cluster >= clusters_) ThrowInternalError(1, kSiteFile, kInvalidValueText);
  if (InFixedRoot(block, true) || InFixedRoot(block, false))
    ThrowInternalError(2, kSiteFile, kInvalidValueText);
  if (growing_.length != 0 && growing_.old_end().value() == block && growing_.new_end().value() == cluster) {
    ++growing_.length;
    return;
  }
  Flush();
  growing_ = TranslationRun{BlockIndex(block), BlockIndex(cluster), 1};
}

void FatBlockPlaces::SetFixedRoot(uint32_t block, bool first) {
  if (block >= blocks_ || Cluster(block).has_value()) ThrowInternalError(3, kSiteFile, kInvalidValueText);
  if (first) {
    fixed_root_first_ = block;
  } else {
    fixed_root_rest_.insert(std::upper_bound(fixed_root_rest_.begin(), fixed_root_rest_.end(), block), block);
  }
}

std::optional<uint32_t> FatBlockPlaces::Cluster(uint32_t block) const {
  if (block >= blocks_) return std::nullopt;
  if (std::optional<uint32_t> c = ClusterInRun(growing_, block)) return c;
  if (std::optional<uint32_t> c = ClusterInRun(found_, block)) return c;
  Flush();
  const std::optional<TranslationRun> run = table_.RunHolding(BlockIndex(block));
  if (!run.has_value()) return std::nullopt;
  found_ = *run;
  return ClusterInRun(found_, block);
}

bool FatBlockPlaces::Placed(uint32_t block) const {
  return Cluster(block).has_value() || InFixedRoot(block, true) || InFixedRoot(block, false);
}

bool FatBlockPlaces::InFixedRoot(uint32_t block, bool first) const {
  if (block >= blocks_) return false;
  if (first) return fixed_root_first_ == block;
  return std::binary_search(fixed_root_rest_.begin(), fixed_root_rest_.end(), block);
}

}  // namespace resizer
