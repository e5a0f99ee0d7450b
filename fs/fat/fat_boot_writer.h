// FatBootWriter: the boot area, FAT copies and root directory a FAT volume writes for a new layout, its backup boot
// sector, the relabelling and post-copy fix-up of an existing volume; and the read of a source's reserved sectors.
#pragma once

#include <cstdint>

#include "fs/fat/fat_boot_area.h"
#include "fs/fat/fat_layout_request.h"
#include "fs/fat/fat_volume.h"
#include "fs/fat/fat_volume_label.h"

namespace resizer {

class FSProcessor;

// ---------------------------------------------------------------------------
// FatBootWriter
//
// Writes the metadata of one FAT volume through the volume's face (its
// validated geometry, variant, FAT table and sector reads and writes,
// fat_volume.h) and the parts the face does not hold: the boot area, the
// layout request and the label.
//  - A new layout (format, copy, resize): Prepare builds the boot-area image
//    (reserved sectors and the fixed root) and the table's first chain; Write
//    lays the parameter block into the image and writes the reserved sectors,
//    every FAT copy and the root directory.
//  - An existing volume: Relabel rewrites the root's label entry and the
//    label field of sector 0; MarkDirty sets the dirty flag; after a copy,
//    FixUpBootSector, WriteFats, MirrorFatInUse and RewriteFsInfo bring
//    sector 0, the FAT copies and FSInfo in line; WriteBackup follows sector
//    0 with its backup.
// The writer keeps no state of its own: it reads the volume's figures when
// it runs, and lives no longer than the call that opened it
// (FATProcessor::OpenBootWriter). Not safe for concurrent use.
// ---------------------------------------------------------------------------
class FatBootWriter {
 public:
  // `engine` is the same volume as the engine sees it: progress and the
  // disk's geometry.
  FatBootWriter(FatVolume& volume, FatBootArea& boot, const FatLayoutRequest& request, FatVolumeLabel& label,
                FSProcessor& engine)
      : volume_(volume), boot_(boot), request_(request), label_(label), engine_(engine) {}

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
  // (WriteFatCopy), then updates progress; WriteFats writes every copy.
  void WriteFat(uint32_t copy);
  void WriteFats();
  // Copies the FAT copy in use over the other copies, in pieces of at most
  // the engine's I/O buffer.
  void MirrorFatInUse();
  // FAT32: rewrites FSInfo's free count (`free_clusters`) and next-free hint
  // from the table, and its backup, when `boot_sector` (sector 0) names an
  // FSInfo sector inside the reserved area that carries both signatures.
  void RewriteFsInfo(const uint8_t* boot_sector, uint32_t free_clusters);
  // Writes `sector` as the backup boot sector when the variant keeps one.
  void WriteBackup(const uint8_t* sector);
  // A copied or restored volume's sector 0 (`sector`, as read): unless
  // `keep`, the disk's geometry and `hidden_sectors`; with `dirty`, the dirty
  // flag; then written with its backup. Nothing when `keep` and not `dirty`.
  void FixUpBootSector(uint8_t* sector, bool keep, uint32_t hidden_sectors, bool dirty);
  // Rewrites the root directory's label entry and sector 0's label field
  // (and the dirty flag when the request asks), then the backup boot sector:
  // the root is read whole (the fixed region, or its chain in chain order,
  // bounded by the used clusters), relabelled and written back before sector
  // 0. ResizeRequired when the root cannot take the entries, CorruptFAT for a
  // broken root chain, InvalidFileSystem when sector 0 is no FAT boot sector.
  void Relabel();
  // Sets the dirty flag in sector 0 and its backup; InvalidFileSystem when
  // sector 0 is no FAT boot sector.
  void MarkDirty();

 private:
  // Relabels a root directory image of `entries` entries in place: live
  // entries keep their order, deleted ones, orphan long names and the old
  // label go, the label entry is appended when the label is not blank, the
  // rest is zeroed. ResizeRequired when the label does not fit.
  void RelabelRoot(uint8_t* entries, uint32_t count);

  FatVolume& volume_;
  FatBootArea& boot_;
  const FatLayoutRequest& request_;
  FatVolumeLabel& label_;
  FSProcessor& engine_;
};

// Reads min(count, reserved sectors) sectors from the start of `volume`: the
// boot area a copy without a variant change starts from.
void ReadFatReservedSectors(FatVolume& volume, uint32_t count, uint8_t* buffer);

}  // namespace resizer
