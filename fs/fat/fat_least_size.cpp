// The least volume size of a FAT copy or resize, by the layout rules of the destination (fat_layout_planner.cpp).
#include "fs/fat/fat_least_size.h"

#include <algorithm>

#include "fs/fat/fat_boot_sector.h"
#include "fs/fat/fat_structures.h"

namespace resizer {
namespace fat {

uint32_t LeastClusterCount(const LeastSizeInputs& in, uint32_t spc) {
  uint32_t k = 0;
  while ((1u << k) < spc && k < 7) ++k;
  uint64_t n = in.cluster_counts[k];
  if (in.fat32) {
    n = std::max<uint64_t>(n, in.allow_small_fat32 ? kSmallFat32MinClusters : kNewFat32MinClusters);
    return n > kFat32MaxClusters ? 0 : static_cast<uint32_t>(n);
  }
  // The fixed root is counted among the clusters but lies outside them.
  const uint64_t per_cluster = uint64_t{spc} * in.sector_size / kDirEntrySize;
  const uint64_t root = per_cluster == 0 ? 0 : (uint64_t{in.root_entries_in_use} + per_cluster - 1) / per_cluster;
  n = std::max<uint64_t>(n > root ? n - root : 0, 1);
  // Counts on the FAT12/FAT16 boundary are laid out as FAT12's largest.
  if (n > kNewFat12MaxClusters && n < kNewFat16MinClusters) n = kNewFat16MinClusters;
  return n > kNewFat16MaxClusters ? 0 : static_cast<uint32_t>(n);
}

uint32_t RootClustersFor(uint32_t entries, uint32_t unit, uint32_t sector_size) {
  const uint64_t per_unit = uint64_t{unit} * sector_size / kDirEntrySize;
  if (per_unit == 0) return 0;
  return static_cast<uint32_t>((uint64_t{entries} + per_unit - 1) / per_unit);
}

uint64_t LeastVolumeSectors(const LeastSizeInputs& in) {
  uint64_t best = 0;
  const uint32_t largest = in.allow_128_sectors ? 128 : 64;
  for (uint32_t spc = 1; spc <= largest; spc *= 2) {
    const uint32_t n = LeastClusterCount(in, spc);
    if (n == 0) continue;
    const uint32_t bits = in.fat32 ? 32 : n < kFat12ClusterLimit ? 12 : 16;
    const uint64_t total = uint64_t{in.reserved_sectors} + in.root_sectors +
                           uint64_t{in.fat_count} * FatSectorsFor(n, in.sector_size, bits) + uint64_t{spc} * n;
    if (best == 0 || total < best) best = total;
  }
  return best;
}

}  // namespace fat
}  // namespace resizer
