// The FAT boot-sector validator: turns sector 0 into a volume geometry or the recognition error.
#pragma once

#include <cstdint>
#include <optional>

namespace resizer {
namespace fat {

// The first-cluster codes of a directory entry besides a cluster index: no
// cluster (an empty file), the root directory (cluster 0 of a directory
// entry), and the invalid code kInvalidCluster (fat_structures.h).
enum : int32_t { kEntryNoCluster = -1, kEntryRootCluster = -2 };

// ---------------------------------------------------------------------------
// RootPlace: where a FAT volume's root directory lies: the fixed region
// between the FATs and the data area (FAT12/FAT16), a cluster chain from a
// first cluster index (FAT32), or not known (a destination whose root is not
// planned yet, a volume made from a stored record). A value type.
// ---------------------------------------------------------------------------
class RootPlace {
 public:
  static constexpr RootPlace Fixed() { return RootPlace(Kind::kFixed, 0); }
  static constexpr RootPlace Unknown() { return RootPlace(Kind::kUnknown, 0); }
  static constexpr RootPlace AtCluster(uint32_t index) { return RootPlace(Kind::kCluster, index); }

  constexpr bool fixed() const { return kind_ == Kind::kFixed; }
  constexpr bool known() const { return kind_ != Kind::kUnknown; }
  // The first cluster index of a root kept in clusters.
  constexpr std::optional<uint32_t> cluster() const {
    return kind_ == Kind::kCluster ? std::optional<uint32_t>(cluster_) : std::nullopt;
  }
  // True when the root lies in clusters from cluster index `index`.
  constexpr bool StartsAt(int64_t index) const { return kind_ == Kind::kCluster && index == int64_t{cluster_}; }
  // The code a directory entry naming this root carries as its first
  // cluster: the cluster index, kEntryRootCluster for the fixed root, the
  // invalid code while not known.
  constexpr int32_t EntryCode() const {
    return kind_ == Kind::kCluster ? static_cast<int32_t>(cluster_) : kind_ == Kind::kFixed ? kEntryRootCluster : -3;
  }

 private:
  enum class Kind : uint8_t { kFixed, kCluster, kUnknown };
  constexpr RootPlace(Kind kind, uint32_t cluster) : kind_(kind), cluster_(cluster) {}
  Kind kind_;
  uint32_t cluster_;
};

// What a valid boot sector says, with every derived figure already checked.
struct FatGeometry {
  bool fat32 = false;
  bool fat12 = false;  // fixed-root volumes: fewer than 4,085 clusters
  uint32_t sector_size = 0;
  uint32_t sectors_per_cluster = 0;
  uint32_t reserved_sectors = 0;
  uint32_t fat_count = 0;
  uint32_t sectors_per_fat = 0;
  uint32_t root_entries = 0;    // fixed root: entries at offset 17
  uint32_t root_sectors = 0;    // fixed root: sectors of the root directory
  uint64_t total_sectors = 0;   // as the boot sector gives it
  uint64_t volume_sectors = 0;  // data start + clusters x sectors per cluster
  uint64_t data_start = 0;      // sector of cluster 2 from the volume's start
  uint32_t clusters = 0;
  uint32_t flags = 0;         // 0x40: the FAT is too short and the count was lowered
  RootPlace root = RootPlace::Fixed();  // FAT32: the root's first cluster index
  uint32_t fat_copy_in_use = 0;
  bool fats_mirrored = true;
  uint32_t serial = 0;
  uint8_t label[11] = {};
};

// FAT size in sectors for `clusters` clusters: 12-bit, 16-bit or 32-bit entries.
uint32_t FatSectorsFor(uint32_t clusters, uint32_t sector_size, uint32_t bits);

// Validates sector 0 (`sector_size` bytes, at least 512) of a volume of
// `partition_sectors` sectors as a fixed-root (FAT12/FAT16) or FAT32 volume.
// Another kind of volume raises InvalidFileSystem; a FAT32 version other than
// 0 raises ErrorInSuperblock 0x7000A; a volume larger than its partition
// raises ErrorInSuperblock 0x70006.
FatGeometry ValidateBootSector(const uint8_t* sector, uint32_t sector_size, uint64_t partition_sectors, bool fat32);

}  // namespace fat
}  // namespace resizer
