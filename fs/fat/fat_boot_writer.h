// FatBootWriter: the boot area, FAT copies and root directory a FAT volume writes for a new layout, its backup boot
// sector, and the relabelling of an existing volume; and the read of a source's reserved sectors.
#pragma once

#include <cstdint>

#include "fs/fat/fat_boot_area.h"
#include "fs/fat/fat_boot_sector.h"
#include "fs/fat/fat_layout_request.h"
#include "fs/fat/fat_table.h"
#include "fs/fat/fat_volume.h"
#include "fs/fat/fat_volume_label.h"

namespace resizer {

class FSProcessor;
class FatVariant;

// ---------------------------------------------------------------------------
// FatBootWriter
//
// Writes the metadata of one FAT volume over that volume's own state (its
// Parts: the geometry, FAT table, boot area, layout request and label), through
// the volume's sector reads and writes:
//  - a new layout (format, copy, resize): Prepare builds the boot-area image
//    (reserved sectors and the fixed root) and the table's first chain, Write
//    lays the parameter block into the image and writes the reserved sectors,
//    every FAT copy and the root directory;
//  - an existing volume: Relabel rewrites the root's label entry and the
//    label field of sector 0 and its backup; WriteFat rewrites one FAT copy
//    from the table.
// The writer keeps no state of its own and lives no longer than the call
// that opened it (FATProcessor::OpenBootWriter). Not safe for concurrent use.
// ---------------------------------------------------------------------------
class FatBootWriter {
 public:
  // The volume's state the writer reads and writes. The figures are those of
  // the volume's layout when the writer is opened.
  struct Parts {
    const FatVariant* variant = nullptr;
    fat::FatGeometry* geometry = nullptr;
    FatTable* table = nullptr;
    FatBootArea* boot = nullptr;
    const FatLayoutRequest* request = nullptr;
    FatVolumeLabel* label = nullptr;
    uint32_t sector_size = 512;
    uint32_t sectors_per_cluster = 1;
    uint32_t clusters = 0;
    uint64_t volume_sectors = 0;       // the total sectors a new boot sector records
    uint32_t root_entries_in_use = 0;  // the root's entries a relabel keeps
    FSProcessor* engine = nullptr;     // the engine's sector reads and writes, progress and disk geometry
    FatVolume* volume = nullptr;       // the data-sector reads (through a legacy image's chunks)
  };
  explicit FatBootWriter(const Parts& parts) : p_(parts) {}

  // ---- a new layout ----
  // Clears the table to the volume's clusters, starts the boot-area image
  // (sector 0 from the boot-code template of the area's kind), and gives a
  // fixed root its image, empty but for the label entry; a FAT32 root of a
  // new volume (no source variant) gets its cluster marked used and its chain
  // ended (internal error when the planned root cluster lies outside).
  void Prepare();
  // Lays the parameter block of the planned layout into the boot-area image
  // (FatFormatter), writes the reserved sectors, every FAT copy and the root
  // directory: the fixed root's image, or for a new FAT32 volume one cluster
  // holding only the label entry. The table must be ranked.
  void Write();

  // ---- any volume ----
  // Writes FAT copy `copy` from the table and the used-cluster bitmap
  // (WriteFatCopy), then updates progress.
  void WriteFat(uint32_t copy);
  // Writes `sector` as the backup boot sector when the variant keeps one.
  void WriteBackup(const uint8_t* sector);
  // Rewrites the root directory's label entry and sector 0's label field
  // (and the dirty flag when the request asks), then the backup boot sector:
  // the root is read whole (the fixed region, or its chain in chain order,
  // bounded by the used clusters), relabelled and written back before sector
  // 0. ResizeRequired when the root cannot take the entries, CorruptFAT for a
  // broken root chain, InvalidFileSystem when sector 0 is no FAT boot sector.
  void Relabel();

 private:
  // Relabels a root directory image of `entries` entries in place: live
  // entries keep their order, deleted ones, orphan long names and the old
  // label go, the label entry is appended when the label is not blank, the
  // rest is zeroed. ResizeRequired when the label does not fit.
  void RelabelRoot(uint8_t* entries, uint32_t count);

  Parts p_;
};

// Reads min(count, reserved sectors) sectors from the start of `volume`: the
// boot area a copy without a variant change starts from.
void ReadFatReservedSectors(FatVolume& volume, uint32_t count, uint8_t* buffer);

}  // namespace resizer
