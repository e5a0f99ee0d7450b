// FatBlockPlaces: the old-to-new places of a FAT copy or resize on the engine's translation table.
#include "fs/fat/fat_block_places.h"

#include <algorithm>

#include "engine/engine_errors.h"

namespace resizer {

namespace {

// Records for each source block a destination cluster or a place in the fixed root. Consecutive
// placements gather in growing_, which Flush moves into table_; lookups may flush too, so even
// const calls change state. Init must come first, since with zero blocks every placement raises an
// error.
constexpr unsigned kSiteFile = 0x50100072;

constexpr char kInvalidValueText[] = "Internal error: invalid value in block map";

}  // namespace

void FatBlockPlaces::Init(uint32_t blocks, uint32_t clusters) {
  blocks_ = blocks;
  clusters_ = clusters;
  has_fixed_root_ = false;
  growing_ = Run{};
  // A cached run left from an earlier plan would answer Cluster before the table is consulted.
  found_ = Run{};
  table_.Clear();
  fixed_root_first_.reset();
  fixed_root_rest_.clear();
}

void FatBlockPlaces::Flush() const {
  if (growing_.length == 0) return;
  table_.Add(BlockIndex(growing_.old_first), BlockIndex(growing_.new_first), growing_.length);
  growing_ = Run{};
}

void FatBlockPlaces::StartRun(uint32_t block, uint32_t cluster) {
  if (block >= blocks_ || cluster >= clusters_) ThrowInternalError(1, kSiteFile, kInvalidValueText);
  if (InFixedRoot(block, true) || InFixedRoot(block, false)) ThrowInternalError(2, kSiteFile, kInvalidValueText);
  // Once a fixed root exists, SetCluster sends every block here for the checks above, so runs must
  // be able to grow here too. After 10 to 5 and 11 to 6, block 12 to 7 makes the length 3.
  if (growing_.length != 0 && block == growing_.old_first + growing_.length &&
      cluster == growing_.new_first + growing_.length) {
    ++growing_.length;
    return;
  }
  Flush();
  growing_ = Run{block, cluster, 1};
}

void FatBlockPlaces::SetFixedRoot(uint32_t block, bool first) {
  if (block >= blocks_ || Cluster(block).has_value()) ThrowInternalError(3, kSiteFile, kInvalidValueText);
  has_fixed_root_ = true;
  if (first) {
    fixed_root_first_ = block;
  } else {
    // Keeps the list ascending whatever the call order, as the binary search in InFixedRoot
    // requires.
    fixed_root_rest_.insert(std::upper_bound(fixed_root_rest_.begin(), fixed_root_rest_.end(), block), block);
  }
}

std::optional<uint32_t> FatBlockPlaces::LookUp(uint32_t block) const {
  if (block >= blocks_) return std::nullopt;
  // The block may lie in a run the table has not received yet.
  Flush();
  const std::optional<TranslationRun> run = table_.RunHolding(BlockIndex(block));
  if (!run.has_value()) return std::nullopt;
  found_ = Run{static_cast<uint32_t>(run->old_first.value()), static_cast<uint32_t>(run->new_first.value()),
               static_cast<uint32_t>(run->length)};
  // The offset within the run carries over: if block 100 maps to cluster 40, block 103 maps to 43.
  return found_.new_first + (block - found_.old_first);
}

bool FatBlockPlaces::Placed(uint32_t block) const {
  return Cluster(block).has_value() || InFixedRoot(block, true) || InFixedRoot(block, false);
}

bool FatBlockPlaces::InFixedRoot(uint32_t block, bool first) const {
  if (!has_fixed_root_ || block >= blocks_) return false;
  // An unset first block compares unequal to every number, so this is false until one is placed.
  if (first) return fixed_root_first_ == block;
  return std::binary_search(fixed_root_rest_.begin(), fixed_root_rest_.end(), block);
}

}  // namespace resizer
