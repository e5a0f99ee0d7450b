// FatVariant: what FAT12/FAT16 (a fixed root after the FATs) and FAT32 (the root in clusters) do differently, one
// strategy object per variant that the volume, its layout, its formatter and its boot area consult.
#pragma once

#include <cstdint>

#include "engine/fs_processor.h"
#include "fs/fat/fat_boot_area.h"
#include "fs/fat/fat_boot_sector.h"
#include "fs/fat/fat_layout_request.h"
#include "fs/fat/fat_table_reader.h"

namespace resizer {

class FatFormatter;

// The figures a layout fit works on: the sizes it reads and the cluster
// count it sets (FatVariant::FitClusters).
struct FatFit {
  uint32_t sector_size = 512;
  uint32_t sectors_per_cluster = 1;
  uint64_t volume_sectors = 0;
  uint32_t minimal_clusters = 0;  // the data's need with this cluster size
  const fat::FatGeometry* geometry = nullptr;
  FatLayoutRequest* request = nullptr;
  uint32_t* clusters = nullptr;  // in: anything; out: the count that fits
};

// ---------------------------------------------------------------------------
// FatVariant
//
// The variant rules, as pure functions of the figures handed in: the
// parameter block's validation, the FAT entry width and size, first
// clusters of directory entries, boot code, the dirty flag and label
// offsets, the fixed root's size, the room the data area may move by, and
// the cluster-count fit. Stateless: one shared instance per variant
// (Fat16Variant, Fat32Variant), safe for concurrent use.
// ---------------------------------------------------------------------------
class FatVariant {
 public:
  virtual ~FatVariant() = default;

  // True for FAT32 (the root in clusters, 28-bit entries).
  virtual bool fat32() const = 0;
  // The type id the variant registers under.
  virtual uint32_t type_id() const = 0;
  // The root's place before any boot sector or layout set it.
  virtual fat::RootPlace InitialRoot() const = 0;
  // The root of a new volume (not a copy): FAT32's first cluster.
  virtual void PlaceNewRoot(fat::FatGeometry& g) const = 0;

  // Checks sector 0's parameter block and gives the volume's geometry.
  virtual fat::FatGeometry ValidateBootSector(const uint8_t* sector, uint32_t sector_size, uint64_t partition) const = 0;
  // FAT entry width for `clusters` clusters: 12, 16 or 32 bits.
  virtual uint32_t EntryBits(uint32_t clusters) const = 0;
  // Sectors per FAT copy for `clusters` clusters.
  uint32_t FatSectors(uint32_t clusters, uint32_t sector_size) const {
    return fat::FatSectorsFor(clusters, sector_size, EntryBits(clusters));
  }
  // How the variant stores its FAT: entry width, copy size, read batch.
  virtual FatTableShape TableShape(uint32_t clusters, uint32_t sector_size) const = 0;
  // The first cluster of a directory entry as a cluster index below
  // `clusters`, fat::kEntryNoCluster for none, fat::kInvalidCluster for an
  // invalid number, and `root_code` for cluster 0 of a directory.
  virtual int32_t FirstCluster(const uint8_t* entry, uint32_t clusters, int32_t root_code) const = 0;

  // The boot-code kind of sector 0, against the variant's template set.
  virtual BootCodeKind DetectBootCode(const uint8_t* sector) const = 0;
  // Copies the 512-byte template of `kind` (1 to 8) of the variant's set
  // into `destination`: jump, OEM name, zero parameter block, code, names
  // and messages, 0x55 0xAA at 510. The caller fills the parameter block
  // and patches the boot file name. Any other kind is an internal error.
  virtual void WriteBootCode(uint8_t* destination, BootCodeKind kind) const = 0;
  // Sets the dirty bit in a boot-sector buffer.
  virtual void SetDirtyFlag(uint8_t* sector) const = 0;
  // The offset of the label field in the parameter block.
  virtual uint32_t LabelOffset() const = 0;
  // The sector of the backup boot sector in a reserved area of `reserved`
  // sectors; 0 for none.
  virtual uint32_t BackupBootSector(uint32_t reserved) const = 0;
  // Lays the variant's parameter block (and FAT32's FSInfo and backups)
  // into the boot area `area` of a volume of `clusters` clusters.
  virtual void WriteParameterBlock(const FatFormatter& formatter, uint8_t* area, uint32_t clusters) const = 0;
  // The boot code's further sectors (FAT32) in a boot area of `reserved`
  // sectors whose sector 0 carries `kind`.
  virtual void AddContinuationSectors(uint8_t* area, uint32_t sector_size, uint32_t reserved, BootCodeKind kind) const = 0;

  // Chooses the fixed root's size (FAT12/FAT16; FAT32: nothing) for
  // `entries_in_use` root entries.
  virtual void SizeRootDirectory(const VolumeParameters& parameters, uint32_t sector_size, uint32_t entries_in_use,
                                 fat::FatGeometry& g) const = 0;
  // The clusters the data needs: `needed` less the fixed root's share
  // `root_clusters` (FAT12/FAT16), or `needed` (FAT32).
  virtual uint32_t MinimalClusterCount(uint32_t needed, uint32_t root_clusters) const = 0;
  // Sectors the data area may still be moved by (fixed root or reserved growth).
  virtual uint32_t MaximalAlignmentSectors(const fat::FatGeometry& g, uint32_t sector_size) const = 0;
  virtual void AddAlignmentSectors(fat::FatGeometry& g, uint32_t sectors) const = 0;
  // Sets the cluster count and the request's minimum cluster count for the
  // fit's cluster size; true when the size suits the variant.
  virtual bool FitClusters(const FatFit& fit) const = 0;

  // reserved + FATs x sectors per FAT (+ the fixed root's sectors).
  static uint64_t DataAreaStart(const fat::FatGeometry& g) {
    return uint64_t{g.reserved_sectors} + uint64_t{g.fat_count} * g.sectors_per_fat + g.root_sectors;
  }
};

namespace fat {

// FAT12/FAT16: the fixed root after the FATs; fewer than 4,085 clusters is
// FAT12 (12-bit entries), otherwise FAT16. The rules live in
// fat_variant.cpp, the boot code in fat_boot_code.cpp, the layout rules in
// fat_layout_planner.cpp.
class FixedRootVariant final : public FatVariant {
 public:
  bool fat32() const override;
  uint32_t type_id() const override;
  fat::RootPlace InitialRoot() const override;
  void PlaceNewRoot(fat::FatGeometry& g) const override;
  fat::FatGeometry ValidateBootSector(const uint8_t* sector, uint32_t sector_size, uint64_t partition) const override;
  uint32_t EntryBits(uint32_t clusters) const override;
  FatTableShape TableShape(uint32_t clusters, uint32_t sector_size) const override;
  int32_t FirstCluster(const uint8_t* entry, uint32_t clusters, int32_t root_code) const override;
  BootCodeKind DetectBootCode(const uint8_t* sector) const override;
  void WriteBootCode(uint8_t* destination, BootCodeKind kind) const override;
  void SetDirtyFlag(uint8_t* sector) const override;
  uint32_t LabelOffset() const override;
  uint32_t BackupBootSector(uint32_t reserved) const override;
  void WriteParameterBlock(const FatFormatter& formatter, uint8_t* area, uint32_t clusters) const override;
  void AddContinuationSectors(uint8_t* area, uint32_t sector_size, uint32_t reserved, BootCodeKind kind) const override;
  void SizeRootDirectory(const VolumeParameters& parameters, uint32_t sector_size, uint32_t entries_in_use,
                         fat::FatGeometry& g) const override;
  uint32_t MinimalClusterCount(uint32_t needed, uint32_t root_clusters) const override;
  uint32_t MaximalAlignmentSectors(const fat::FatGeometry& g, uint32_t sector_size) const override;
  void AddAlignmentSectors(fat::FatGeometry& g, uint32_t sectors) const override;
  bool FitClusters(const FatFit& fit) const override;
};

// FAT32: the root as a cluster chain from BPB offset 44, 28-bit entries.
class ClusterRootVariant final : public FatVariant {
 public:
  bool fat32() const override;
  uint32_t type_id() const override;
  fat::RootPlace InitialRoot() const override;
  void PlaceNewRoot(fat::FatGeometry& g) const override;
  fat::FatGeometry ValidateBootSector(const uint8_t* sector, uint32_t sector_size, uint64_t partition) const override;
  uint32_t EntryBits(uint32_t clusters) const override;
  FatTableShape TableShape(uint32_t clusters, uint32_t sector_size) const override;
  int32_t FirstCluster(const uint8_t* entry, uint32_t clusters, int32_t root_code) const override;
  BootCodeKind DetectBootCode(const uint8_t* sector) const override;
  void WriteBootCode(uint8_t* destination, BootCodeKind kind) const override;
  void SetDirtyFlag(uint8_t* sector) const override;
  uint32_t LabelOffset() const override;
  uint32_t BackupBootSector(uint32_t reserved) const override;
  void WriteParameterBlock(const FatFormatter& formatter, uint8_t* area, uint32_t clusters) const override;
  void AddContinuationSectors(uint8_t* area, uint32_t sector_size, uint32_t reserved, BootCodeKind kind) const override;
  void SizeRootDirectory(const VolumeParameters& parameters, uint32_t sector_size, uint32_t entries_in_use,
                         fat::FatGeometry& g) const override;
  uint32_t MinimalClusterCount(uint32_t needed, uint32_t root_clusters) const override;
  uint32_t MaximalAlignmentSectors(const fat::FatGeometry& g, uint32_t sector_size) const override;
  void AddAlignmentSectors(fat::FatGeometry& g, uint32_t sectors) const override;
  bool FitClusters(const FatFit& fit) const override;
};

}  // namespace fat

// The shared variant instances.
const FatVariant& Fat16Variant();
const FatVariant& Fat32Variant();

}  // namespace resizer
