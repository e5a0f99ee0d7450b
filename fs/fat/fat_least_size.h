// The cluster-count bounds of a new FAT volume and the least volume size a copy or resize of a volume can be laid out in.
#pragma once

#include <array>
#include <cstdint>

namespace resizer {
namespace fat {

// New volumes keep their cluster count clear of the width boundaries, so
// that every reader takes the same FAT width from the count.
constexpr uint32_t kNewFat12MaxClusters = 4084;
constexpr uint32_t kNewFat16MinClusters = 4087;
constexpr uint32_t kNewFat16MaxClusters = 65518;
constexpr uint32_t kNewFat32MinClusters = 65536;
constexpr uint32_t kSmallFat32MinClusters = 65526;

// What the least size of a copy or resize depends on: the destination's
// fixed parts as the layout sets them for a volume of this variant, and the
// clusters the files and directories need per cluster size.
struct LeastSizeInputs {
  bool fat32 = false;
  uint32_t sector_size = 512;
  uint32_t fat_count = 2;
  uint32_t reserved_sectors = 1;
  uint32_t root_sectors = 0;         // the fixed root (FAT12/FAT16), 0 for FAT32
  uint32_t root_entries_in_use = 0;  // a fixed root's entries (not in clusters)
  // Clusters needed with clusters of 1, 2, 4, ... 128 sectors, the root
  // directory included.
  std::array<uint32_t, 8> cluster_counts{};
  bool allow_128_sectors = false;  // 64 KiB clusters may be used (512-byte sectors)
  bool allow_small_fat32 = false;  // FAT32 from kSmallFat32MinClusters
};

// The least size in sectors of a volume of the inputs' variant holding the
// files: the smallest over the cluster sizes of reserved sectors, fixed
// root, FATs and the clusters needed (at least the variant's least count,
// off the FAT12/FAT16 boundary). 0 when no cluster size can hold them.
uint64_t LeastVolumeSectors(const LeastSizeInputs& in);

// The least count of `sectors_per_cluster`-sector clusters a volume of the
// inputs' variant must have, 0 when the variant cannot hold the files with
// that cluster size.
uint32_t LeastClusterCount(const LeastSizeInputs& in, uint32_t sectors_per_cluster);

// The clusters of `unit` sectors that `entries` root directory entries fill:
// ceiling(entries / entries per unit); 0 for a unit of no whole entry.
uint32_t RootClustersFor(uint32_t entries, uint32_t unit, uint32_t sector_size);

}  // namespace fat
}  // namespace resizer
