// The FAT variants' rules: validation, FAT entry width and size, first clusters, the dirty flag and label offsets,
// the root's place and the parameter block each lays out.
#include "fs/fat/fat_variant.h"

#include "fs/fat/fat_formatter.h"
#include "fs/fat/fat_structures.h"

namespace resizer {

namespace {

// FAT12 pairs never straddle two read batches of a multiple of 3 sectors.
constexpr uint32_t kFixedRootBatchSectors = 126;
// Entries of 32 bits fill whole sectors, so this batch need not be a multiple of 3.
constexpr uint32_t kClusterRootBatchSectors = 127;

}  // namespace

// The function-local static is built on the first call, and C++ makes that safe between threads.
// Every caller gets the same object.
const FatVariant& Fat16Variant() {
  static const fat::FixedRootVariant variant;
  return variant;
}

const FatVariant& Fat32Variant() {
  static const fat::ClusterRootVariant variant;
  return variant;
}

namespace fat {

// ---- FAT12/FAT16 ----

bool FixedRootVariant::fat32() const { return false; }
uint32_t FixedRootVariant::type_id() const { return kFSFAT16; }
RootPlace FixedRootVariant::InitialRoot() const { return RootPlace::Fixed(); }
void FixedRootVariant::PlaceNewRoot(FatGeometry&) const {}

FatGeometry FixedRootVariant::ValidateBootSector(const uint8_t* sector, uint32_t sector_size, uint64_t partition) const {
  return fat::ValidateBootSector(sector, sector_size, partition, false);
}

uint32_t FixedRootVariant::EntryBits(uint32_t clusters) const { return clusters < kFat12ClusterLimit ? 12 : 16; }

// The batch size is the 12-bit one for 16-bit entries too, which divide evenly into any batch of
// whole sectors.
FatTableShape FixedRootVariant::TableShape(uint32_t clusters, uint32_t sector_size) const {
  return FatTableShape{EntryBits(clusters), FatSectors(clusters, sector_size), kFixedRootBatchSectors};
}

// Only the low cluster word is read, and the root code handed in is ignored because the root has
// no cluster here. A directory entry with cluster 0 means the fixed root, as in the ".." entry of
// a first-level directory.
int32_t FixedRootVariant::FirstCluster(const uint8_t* entry, uint32_t clusters, int32_t) const {
  const DirEntryView d(entry);
  const uint32_t c = d.cluster_low();
  if (c == 0) return d.is_directory() ? kEntryRootCluster : kEntryNoCluster;
  // The test for 2 comes first because c - 2 would wrap for 1. With 100 clusters, numbers 2 to 101
  // become indexes 0 to 99, and 102 is invalid.
  if (c >= 2 && c - 2 < clusters) return static_cast<int32_t>(c - 2);
  return kInvalidCluster;
}

void FixedRootVariant::SetDirtyFlag(uint8_t* sector) const { sector[37] |= 1; }
uint32_t FixedRootVariant::LabelOffset() const { return 43; }
// Sector 0 is the boot sector itself, so 0 can stand for no backup.
uint32_t FixedRootVariant::BackupBootSector(uint32_t) const { return 0; }

void FixedRootVariant::WriteParameterBlock(const FatFormatter& formatter, uint8_t* area, uint32_t clusters) const {
  // The width comes from the same EntryBits test that shapes the FAT, so the parameter block and
  // the table agree on 12 or 16 bits.
  formatter.WriteFat16ParameterBlock(area, EntryBits(clusters) == 12);
}

void FixedRootVariant::AddContinuationSectors(uint8_t*, uint32_t, uint32_t, BootCodeKind) const {}

uint32_t FixedRootVariant::MinimalClusterCount(uint32_t needed, uint32_t root_clusters) const {
  // Stops at 0 instead of wrapping: 10 needed with a root share of 12 gives 0.
  return needed > root_clusters ? needed - root_clusters : 0;
}

// A larger root pushes the data area back by the same number of sectors, as DataAreaStart adds
// root_sectors; the FATs stay where they are.
void FixedRootVariant::AddAlignmentSectors(FatGeometry& g, uint32_t sectors) const { g.root_sectors += sectors; }

// ---- FAT32 ----

bool ClusterRootVariant::fat32() const { return true; }
uint32_t ClusterRootVariant::type_id() const { return kFSFAT32; }
RootPlace ClusterRootVariant::InitialRoot() const { return RootPlace::Unknown(); }
// Index 0 is cluster number 2, the first cluster of the data area.
void ClusterRootVariant::PlaceNewRoot(FatGeometry& g) const { g.root = RootPlace::AtCluster(0); }

FatGeometry ClusterRootVariant::ValidateBootSector(const uint8_t* sector, uint32_t sector_size, uint64_t partition) const {
  return fat::ValidateBootSector(sector, sector_size, partition, true);
}

uint32_t ClusterRootVariant::EntryBits(uint32_t) const { return 32; }

FatTableShape ClusterRootVariant::TableShape(uint32_t clusters, uint32_t sector_size) const {
  return FatTableShape{32, FatSectors(clusters, sector_size), kClusterRootBatchSectors};
}

int32_t ClusterRootVariant::FirstCluster(const uint8_t* entry, uint32_t clusters, int32_t root_code) const {
  const DirEntryView d(entry);
  // The high word is widened before the shift so that it cannot reach a sign bit. High 1 and low 5
  // give number 65541, index 65539.
  const uint32_t c = (uint32_t{d.cluster_high()} << 16) | d.cluster_low();
  if (c == 0) return d.is_directory() ? root_code : kEntryNoCluster;
  if (c >= 2 && c - 2 < clusters) return static_cast<int32_t>(c - 2);
  return kInvalidCluster;
}

// The FAT32 fields ahead of this byte take 28 more bytes than in FAT12/FAT16, hence 65 for 37 here
// and 71 for 43 in LabelOffset.
void ClusterRootVariant::SetDirtyFlag(uint8_t* sector) const { sector[65] |= 1; }
uint32_t ClusterRootVariant::LabelOffset() const { return 71; }
// Sector 6 has to lie inside the reserved area, so 7 reserved sectors are the least that give a
// backup.
uint32_t ClusterRootVariant::BackupBootSector(uint32_t reserved) const { return reserved > 6 ? 6 : 0; }

void ClusterRootVariant::WriteParameterBlock(const FatFormatter& formatter, uint8_t* area, uint32_t) const {
  formatter.WriteFat32ParameterBlock(area);
}

void ClusterRootVariant::AddContinuationSectors(uint8_t* area, uint32_t sector_size, uint32_t reserved,
                                                BootCodeKind kind) const {
  // Of all the kinds, only whether it is Bootmgr is passed on.
  FatFormatter::AddContinuationSectors(area, sector_size, reserved, kind == BootCodeKind::Bootmgr);
}

void ClusterRootVariant::SizeRootDirectory(const VolumeParameters&, uint32_t, uint32_t, FatGeometry&) const {}

// The root occupies ordinary clusters, so no share is taken off.
uint32_t ClusterRootVariant::MinimalClusterCount(uint32_t needed, uint32_t) const { return needed; }

uint32_t ClusterRootVariant::MaximalAlignmentSectors(const FatGeometry& g, uint32_t) const {
  // The reserved count is a 16-bit field in the boot sector, which caps it at 65535: 32 reserved
  // sectors leave room for 65503 more.
  return g.reserved_sectors < 65535u ? 65535u - g.reserved_sectors : 0;
}

// Growing the reserved area moves the FATs along with the data area. Nothing is checked here, so
// the caller must stay within MaximalAlignmentSectors.
void ClusterRootVariant::AddAlignmentSectors(FatGeometry& g, uint32_t sectors) const { g.reserved_sectors += sectors; }

}  // namespace fat

}  // namespace resizer
