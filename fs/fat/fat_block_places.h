// FatBlockPlaces: where a FAT copy or resize puts each source block: a destination cluster, the fixed root, or nowhere yet.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/number_array.h"

namespace resizer {

// ---------------------------------------------------------------------------
// FatBlockPlaces
//
// One place per source block of a copy or resize, indexed by block number:
// not placed, a destination cluster index, or the fixed root directory (the
// root's first block, or one of the blocks after it). Packed in as few bits
// as the largest cluster index needs. A value type for one thread.
// ---------------------------------------------------------------------------
class FatBlockPlaces {
 public:
  // `blocks` places, none placed, for a destination of `clusters` clusters.
  void Init(uint32_t blocks, uint32_t clusters) { values_.Init(blocks, clusters + (kClusterBase - 1)); }
  uint32_t Count() const { return values_.Count(); }

  void SetCluster(uint32_t block, uint32_t cluster) { values_.Set(block, cluster + kClusterBase); }
  // The block goes to the fixed root: its first block, or one after it.
  void SetFixedRoot(uint32_t block, bool first) { values_.Set(block, first ? kFixedRootFirst : kFixedRootRest); }

  // The destination cluster index of `block`; none when it is not placed or
  // goes to the fixed root (and for a block beyond the places).
  std::optional<uint32_t> Cluster(uint32_t block) const {
    if (block >= values_.Count()) return std::nullopt;
    const uint32_t v = values_.Get(block);
    return v >= kClusterBase ? std::optional<uint32_t>(v - kClusterBase) : std::nullopt;
  }
  bool Placed(uint32_t block) const { return block < values_.Count() && values_.Get(block) != kNotPlaced; }
  // True for the fixed root's first block (`first`) or a block after it.
  bool InFixedRoot(uint32_t block, bool first) const {
    return block < values_.Count() && values_.Get(block) == (first ? kFixedRootFirst : kFixedRootRest);
  }

 private:
  enum : uint32_t { kNotPlaced = 0, kFixedRootFirst = 1, kFixedRootRest = 2, kClusterBase = 3 };
  NumberArray values_;
};

}  // namespace resizer
