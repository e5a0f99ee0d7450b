// FatDirectories: a FAT volume's directories as bytes: reads and writes of directory clusters and the fixed root,
// and the conversion of a directory's entries for a new layout (fat_directory_copy.cpp).
#pragma once

#include <cstdint>
#include <vector>

namespace resizer {

class FatBlockPlaces;
class FatBlockReader;
class FatVolume;

// ---------------------------------------------------------------------------
// FatDirectories
//
// The directory reads and writes of one volume, over its narrow face
// (fat_volume.h): its layout (the data area's start, the cluster size, the
// fixed root's sectors) and its sector reads, which go through the legacy
// image's chunks when that format is on. Cluster arguments are cluster
// indexes (cluster number - 2). Held by the volume; not safe for concurrent
// use.
// ---------------------------------------------------------------------------
class FatDirectories {
 public:
  explicit FatDirectories(FatVolume& volume) : volume_(volume) {}

  // Reads or writes a directory over the cluster indexes `clusters` (in
  // order; runs of consecutive ones in one request), whole clusters.
  void ReadClusters(const std::vector<uint32_t>& clusters, uint8_t* data);
  void WriteClusters(const std::vector<uint32_t>& clusters, const uint8_t* data);
  // Writes the fixed root directory's sectors (FAT12/FAT16).
  void WriteFixedRoot(const uint8_t* data);
  // Reads `count` sectors from sector `offset` of cluster index `cluster`.
  void ReadClusterSectors(uint32_t cluster, uint32_t offset, uint32_t count, void* buffer);
  // The fixed root directory converted (Convert) into `capacity` entries.
  void ReadFixedRoot(uint8_t* destination, uint32_t capacity, const FatBlockPlaces* map, uint32_t map_offset,
                     const FatBlockReader* numbering = nullptr, uint32_t root_cluster = 0);

  // Converts `source_count` entries of a directory (the root when `root`)
  // into `capacity` destination entries, which may be the same buffer: dead
  // entries dropped, first clusters renumbered through `map` (indexed
  // by block number + `map_offset`; null keeps them), the high word
  // written when either side is FAT32, the root's label re-created, the rest
  // zeroed. Broken invariants raise the internal error.
  // `chain` holds the table indexes of the directory's clusters in order
  // (null: the fixed root, or a directory read without a file filter); with
  // a file filter it decides which empty files stay. `numbering` gives the
  // block numbers of first clusters and the label the root's label entry
  // carries (null: the volume's own reader's).
  // Entries naming the root receive `root_cluster` (0, or the cluster of
  // the folder a merge makes of this volume's root).
  void Convert(const uint8_t* source, uint32_t source_count, uint8_t* destination, uint32_t capacity,
               const FatBlockPlaces* map, uint32_t map_offset, bool root, const std::vector<uint32_t>* chain = nullptr,
               const FatBlockReader* numbering = nullptr, uint32_t root_cluster = 0) const;

 private:
  FatVolume& volume_;
};

}  // namespace resizer
