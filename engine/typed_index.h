// Distinct index types for sectors, blocks and clusters, their conversions, and the engine's one "no block" value.
#pragma once

#include <cstdint>

namespace resizer {

// The 32-bit "no block" value: a block, cluster or list position that is
// absent in a 32-bit field or table (all ones). New code says absence with
// std::optional; this constant names the all-ones value where a 32-bit
// on-disk field or packed list still carries it.
constexpr uint32_t kNoBlock32 = 0xFFFFFFFFu;

// A 64-bit index of one unit kind. Distinct kinds never mix: a SectorIndex
// is not a BlockIndex, neither converts to or from a plain number
// implicitly, and an index moves only by a plain offset (index + n, index - n)
// or gives a distance (a - b). Conversions between kinds go through the named
// functions below, which take the units per block. The arithmetic is plain
// unsigned 64-bit arithmetic: callers bound their values first.
//
// Usage in a family:
//   BlockIndex b = BlockIndex(le32 field);
//   SectorIndex s = SectorOfBlock(b, sectors_per_block);
//   b.value() for a 32-bit list entry after checking it is below the block count.
template <typename Tag>
class DistinctIndex {
 public:
  constexpr DistinctIndex() = default;
  constexpr explicit DistinctIndex(uint64_t value) : value_(value) {}

  constexpr uint64_t value() const { return value_; }

  friend constexpr bool operator==(DistinctIndex a, DistinctIndex b) { return a.value_ == b.value_; }
  friend constexpr bool operator!=(DistinctIndex a, DistinctIndex b) { return a.value_ != b.value_; }
  friend constexpr bool operator<(DistinctIndex a, DistinctIndex b) { return a.value_ < b.value_; }
  friend constexpr bool operator<=(DistinctIndex a, DistinctIndex b) { return a.value_ <= b.value_; }
  friend constexpr bool operator>(DistinctIndex a, DistinctIndex b) { return a.value_ > b.value_; }
  friend constexpr bool operator>=(DistinctIndex a, DistinctIndex b) { return a.value_ >= b.value_; }

  friend constexpr DistinctIndex operator+(DistinctIndex a, uint64_t n) { return DistinctIndex(a.value_ + n); }
  friend constexpr DistinctIndex operator-(DistinctIndex a, uint64_t n) { return DistinctIndex(a.value_ - n); }
  // The distance from b up to a; a must not lie below b.
  friend constexpr uint64_t operator-(DistinctIndex a, DistinctIndex b) { return a.value_ - b.value_; }
  DistinctIndex& operator+=(uint64_t n) {
    value_ += n;
    return *this;
  }
  DistinctIndex& operator-=(uint64_t n) {
    value_ -= n;
    return *this;
  }

 private:
  uint64_t value_ = 0;
};

struct SectorIndexTag {};
struct BlockIndexTag {};
struct ClusterIndexTag {};

// A sector of a volume (relative to its start) or of a disk, as the caller says.
using SectorIndex = DistinctIndex<SectorIndexTag>;
// A block of a volume: the unit a family allocates (Ext blocks; the engine's
// mover also calls its copy unit a block).
using BlockIndex = DistinctIndex<BlockIndexTag>;
// A cluster of a volume: the FAT and NTFS allocation unit.
using ClusterIndex = DistinctIndex<ClusterIndexTag>;

// The first sector of block `b` with `sectors_per_block` sectors per block.
constexpr SectorIndex SectorOfBlock(BlockIndex b, uint32_t sectors_per_block) {
  return SectorIndex(b.value() * sectors_per_block);
}
// The block holding sector `s` (rounded down); `sectors_per_block` is not 0.
constexpr BlockIndex BlockOfSector(SectorIndex s, uint32_t sectors_per_block) {
  return BlockIndex(s.value() / sectors_per_block);
}
// The first sector of cluster `c` with `sectors_per_cluster` sectors per cluster.
constexpr SectorIndex SectorOfCluster(ClusterIndex c, uint32_t sectors_per_cluster) {
  return SectorIndex(c.value() * sectors_per_cluster);
}
// The cluster holding sector `s` (rounded down); `sectors_per_cluster` is not 0.
constexpr ClusterIndex ClusterOfSector(SectorIndex s, uint32_t sectors_per_cluster) {
  return ClusterIndex(s.value() / sectors_per_cluster);
}
// Whether sector `s` is the first sector of its block.
constexpr bool StartsBlock(SectorIndex s, uint32_t sectors_per_block) { return s.value() % sectors_per_block == 0; }

}  // namespace resizer
