// FatVolume: what the walks of a FAT volume, its walker and visitors, and its directory reads and writes see of the
// volume: the validated geometry, the table, the variant, the file selection, the block numbering, the legacy image,
// the engine's sector reads and writes, and the figures a walk hands back.
#pragma once

#include <cstdint>
#include <vector>

#include "fs/fat/fat_boot_sector.h"
#include "fs/fat/fat_variant.h"

namespace resizer {

class FatBlockReader;
class FatDirectories;
class FatFileSelection;
class FatLegacyImage;
class FatTable;
class FatVolumeWalk;
class FatWalker;

// ---------------------------------------------------------------------------
// FatVolume
//
// The narrow face of one FAT volume for the code that walks and rewrites its
// directories (FatVolumeWalk, FatWalker and its visitors, FatDirectories):
// the layout and table they read, the sector reads (through the legacy
// image's chunks when that format is on) and writes, and the two steps only
// the volume can take: reading its FAT copy in use into the table before a
// walk, and taking the counts, findings, flags and label a walk found.
// Cluster arguments are cluster indexes (cluster number - 2). The volume
// that holds the walks supplies it; not safe for concurrent use.
// ---------------------------------------------------------------------------
class FatVolume {
 public:
  virtual ~FatVolume() = default;

  // ---- the layout ----
  virtual const fat::FatGeometry& geometry() const = 0;
  virtual const FatVariant& variant() const = 0;
  virtual uint32_t sector_size() const = 0;
  // Sectors per cluster as the walks read them (a legacy image's clusters
  // enlarged to whole chunks).
  virtual uint32_t cluster_sectors() const = 0;
  virtual uint32_t clusters() const = 0;
  // The bad clusters of the table last read.
  virtual uint32_t bad_clusters() const = 0;
  // The volume's first sector on its disk, and the sectors transfers may reach.
  virtual uint64_t start() const = 0;
  virtual uint64_t volume_sectors() const = 0;
  // The engine's type id of the volume (a copy's ratios and other side are
  // its hand-out's: FatBlockReader::ratios).
  virtual uint32_t type() const = 0;
  // The flags word (FATProcessor's) and the volume's 11-byte label field
  // (the root of a copy carries its hand-out's: FatBlockReader::copy_label).
  virtual uint32_t flags() const = 0;
  virtual const uint8_t* volume_label() const = 0;
  // The first cluster of an entry as a cluster index, fat::kEntryNoCluster
  // for none, fat::kInvalidCluster for an invalid number, and the root's
  // code (RootPlace::EntryCode) for cluster 0 of a directory.
  int32_t FirstCluster(const uint8_t* entry) const {
    return variant().FirstCluster(entry, clusters(), geometry().root.EntryCode());
  }
  // The root's entries in use (the walk's count, or the planned volume's).
  virtual uint32_t root_entries_in_use() const = 0;

  // ---- the components ----
  virtual FatTable& table() = 0;
  virtual const FatTable& table() const = 0;
  virtual const FatFileSelection& selection() const = 0;
  virtual const FatLegacyImage& legacy() const = 0;
  // The volume's own block numbering (its copy's split ratio and block map).
  virtual const FatBlockReader& block_reader() const = 0;
  virtual const FatVolumeWalk& walks() const = 0;
  virtual FatDirectories& directories() = 0;

  // ---- sectors ----
  // Reads `count` sectors at `sector` of the volume (through the legacy
  // image's chunks when that format is on).
  virtual void ReadDataSectors(uint64_t sector, uint32_t count, void* buffer) = 0;
  // The engine's own reads (a null buffer only touches the sectors) and writes.
  virtual void ReadSectors(uint64_t sector, uint32_t count, void* buffer) = 0;
  virtual void WriteSectors(uint64_t sector, uint32_t count, const void* buffer) = 0;
  // The absolute sectors the snapshot holds unchanged (FSProcessor::GetSnapshotData).
  virtual std::vector<uint64_t> SnapshotData() = 0;

  // ---- the steps only the volume takes ----
  // Reads the FAT copy in use into the table, comparing the other copies
  // when `compare`; with `touch_bad` the bad clusters are read too.
  virtual void ReadTable(bool compare, bool touch_bad) = 0;
  // Takes the counts, findings, flags and label of a walk (also after an
  // error, as far as it got).
  virtual void TakeWalkFigures(const FatWalker& walker) = 0;
  // Once a walk counted the clusters the files need: the least size a copy
  // of the files needs.
  virtual void UpdateLeastCopySize() = 0;
};

}  // namespace resizer
