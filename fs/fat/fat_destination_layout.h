// FatDestinationLayout: the writable layout of a FAT copy or resize destination, the one face through which
// FatResizer plans and fills the new volume.
#pragma once

#include <cstdint>

#include "engine/partition_information.h"
#include "fs/fat/fat_boot_area.h"
#include "fs/fat/fat_boot_sector.h"
#include "fs/fat/fat_layout_request.h"
#include "fs/fat/fat_table.h"
#include "fs/fat/fat_walk_visitors.h"

namespace resizer {

class FATProcessor;

// ---------------------------------------------------------------------------
// FatDestinationLayout
//
// What a resize writes of its destination besides the sectors: the used
// clusters and chains of the FAT table, the clusters kept out of use, the
// counts, the root's place, the positions that move with their data, the
// boot-area image and the fixed root's image, the minimal size. It refers to
// the destination volume's own state (FATProcessor::OpenAsDestination) and
// lives no longer than the resize. Not safe for concurrent use.
// ---------------------------------------------------------------------------
class FatDestinationLayout {
 public:
  // The destination volume's state the layout writes.
  struct Parts {
    FatTable* table = nullptr;
    fat::FatGeometry* geometry = nullptr;
    FatLayoutRequest* request = nullptr;
    FatBootArea* boot = nullptr;
    FatBootCopyVisitor::Places* boot_copies = nullptr;
    uint64_t* special_sectors = nullptr;  // kSpecialSectorCount of them
    uint32_t* free_clusters = nullptr;
    uint32_t* bad_clusters = nullptr;
    uint64_t* minimal_size = nullptr;
    uint32_t sector_size = 512;
    FATProcessor* volume = nullptr;  // the destination volume itself: its sector reads and writes
  };
  explicit FatDestinationLayout(const Parts& parts) : p_(parts) {}

  // The destination's FAT table: used clusters, values and ranks.
  FatTable& table() { return *p_.table; }
  void SetTableValue(uint32_t t, int32_t v) { p_.table->SetValue(t, v); }
  // Destination cluster `cluster` is bad: taken out of use (the caller has
  // checked that a free cluster is left).
  void TakeBadCluster(uint32_t cluster) {
    p_.table->SetUsed(cluster, true);
    --*p_.free_clusters;
    ++*p_.bad_clusters;
  }
  // Clusters the source's data still needs in the new layout.
  uint32_t clusters_needed() const { return p_.request->clusters_needed; }
  // One cluster still needed is covered by a block that keeps its place
  // (the caller has checked that one is still needed).
  void TakeExactCluster(uint32_t cluster) {
    --p_.request->clusters_needed;
    p_.table->SetUsed(cluster, true);
  }
  // Where the root lies once the resizer placed it (a root in clusters).
  void SetRootPlace(const fat::RootPlace& root) { p_.geometry->root = root; }
  // The variant the copy's source has (the boot area carries over when it
  // equals the destination's).
  uint32_t other_type() const { return p_.request->other_type; }
  // The boot-area image that the destination's boot writer writes (FatBootWriter::Write).
  uint8_t* boot_image() { return p_.boot->image(); }
  // The label is written with the boot sector (a variant change moves it).
  void MarkLabelSet() { p_.request->label_set = true; }
  // Special sector `i`, BOOTSECT.DOS and BOOTSECT.DAT at their new places.
  void SetSpecialSector(uint32_t i, uint64_t sector) { p_.special_sectors[i] = sector; }
  void SetBootSectorCopies(uint64_t boot_sector_copy, uint64_t console_boot_sector) {
    p_.boot_copies->boot_sector_copy = boot_sector_copy;
    p_.boot_copies->console_boot_sector = console_boot_sector;
  }
  void set_minimal_size(uint64_t sectors) { *p_.minimal_size = sectors; }
  // Fills the new fixed root directory's image from `entries` converted
  // entries (FAT12/FAT16); a volume whose root lies in clusters refuses
  // (internal error).
  void WriteRootDirectory(const uint8_t* data, uint32_t entries);
  // Gives the boot-sector copy at absolute `sector` of the new volume (a
  // file such as BOOTSECT.DOS, moved from `source`) the new parameter block
  // and sector 0's hidden sectors; with a FAT12/16 <-> FAT32 change also the
  // variant's boot code, keeping the boot file name. True when the sector
  // was handled (the volume start needs nothing), false when it is outside
  // the data area, not a FAT boot sector, or its boot code is unknown
  // (fat_resize_sectors.cpp).
  bool FixBootSectorCopy(uint64_t sector, const FATProcessor& source);

 private:
  Parts p_;
};

}  // namespace resizer
