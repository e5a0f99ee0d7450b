// FatLayoutPlanner: the layout of a new FAT volume or of a copy or resize destination, planned from the caller's
// request and the source's read-only figures, and handed back as one FatNewLayout record.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "engine/partition_information.h"
#include "fs/fat/fat_block_reader.h"
#include "fs/fat/fat_boot_sector.h"
#include "fs/fat/fat_layout_request.h"

namespace Fdisk {
class SimpleDisk;
}

namespace resizer {

class FATProcessor;
class FATSourceProcessor;
class FSProcessor;
class FatVariant;

// What a planned layout gives its volume: the destination takes the whole
// record at once (FATProcessor::CalculateParameters) and writes it later
// (format, boot area, resize).
struct FatNewLayout {
  // Reserved sectors, FAT count and size, fixed root, data start and the
  // new root's place (the serial number is the volume's identity, not the
  // layout's).
  fat::FatGeometry geometry;
  uint32_t sectors_per_cluster = 1;
  uint32_t clusters = 0;
  // Sectors the layout covers: while planning, the room it may take (the
  // partition cut to 32 bits); once planned, data start + the clusters.
  uint64_t volume_sectors = 0;
  uint32_t free_clusters = 0;  // clusters less those the data needs
  // The clusters the files and directories need with clusters of 1, 2, 4,
  // ... 128 sectors, and the fixed root's entries in use: the source's on a
  // copy or resize, else the volume's own.
  std::array<uint32_t, 8> cluster_counts{};
  uint32_t root_entries_in_use = 0;
  FatLayoutRequest request;  // what the layout was asked for and found
};

// ---------------------------------------------------------------------------
// FatLayoutPlanner
//
// Plans the layout of one volume of one variant at one place. A source of a
// copy or resize is read only: its type, sector size, cluster counts, root
// entries, reserved sectors and FAT count, its data-area alignments and the
// range states of its blocks (numbered for the data-area shift by a hand-out
// of the planner's own, OpenBlockHandOut, as a resize reads them). The
// planner keeps no state between calls and writes nothing but the layout it
// returns; what the caller does in `settled` is the caller's. Not safe for
// concurrent use with its source.
// ---------------------------------------------------------------------------
class FatLayoutPlanner {
 public:
  // Where the new volume lies; fixed for the planner's life.
  struct Place {
    uint32_t type = 0;            // the new volume's type id (kFSFAT16 or kFSFAT32)
    uint32_t sector_size = 512;
    uint64_t start = 0;           // the volume's first sector on its disk
    uint64_t partition_size = 0;  // sectors the volume may take
    const Fdisk::SimpleDisk* disk = nullptr;  // null when the layout is only planned
  };
  // Called once the cluster size and count are settled and before the
  // data-area shift is chosen (the source's blocks are planned against a
  // destination of `sectors_per_cluster` sectors then, in a hand-out of the
  // planner's own: the source is not written).
  using ClusterSizeSettled = std::function<void(uint32_t sectors_per_cluster)>;

  FatLayoutPlanner(const FatVariant& variant, const Place& place) : variant_(variant), place_(place) {}

  // The layout for `parameters`. `current` holds the volume's figures before
  // planning (its initial geometry, cluster counts and root entries); a
  // source (FAT12/16/32 of the same sector size, else ResizeImpossible)
  // replaces the counts and entries and gives the reserved sectors and FAT
  // count the caller left open. FormatImpossible or ResizeImpossible with
  // the reason when the size cannot hold the variant or the data; BadBlocks
  // when the source has bad sectors where the new metadata goes (one disk).
  // The phases are listed in fat_layout_planner.cpp.
  FatNewLayout Plan(const VolumeParameters& parameters, FSProcessor* source, const FatNewLayout& current,
                    const ClusterSizeSettled& settled) const;

  // The data-area shift (at most `limit` sectors) under which the most of
  // `source`'s blocks keep their place below `layout`'s clusters;
  // `default_shift` when none does.
  uint32_t ChooseShift(const FatNewLayout& layout, FATSourceProcessor& source, uint32_t default_shift,
                       uint32_t limit) const;

  // The least size in sectors a copy or resize of `volume` (read with its
  // directories) into its own variant is laid out in; 0 when none.
  static uint64_t LeastCopySectors(const FATProcessor& volume);

 private:
  // The clusters the data needs with the layout's current cluster size.
  uint32_t MinimalClusters(const FatNewLayout& l) const;
  // Sets the cluster count and the least one for the current cluster size;
  // true when the size suits the variant.
  bool FitClusters(FatNewLayout& l) const;
  // Moves the data-area start onto the alignment unit by growing the fixed
  // root (FAT12/FAT16) or the reserved area (FAT32).
  void AlignDataArea(FatNewLayout& l, const VolumeParameters& p, FATSourceProcessor* source,
                     const Fdisk::SimpleDisk* source_disk) const;
  // The destination side a source's hand-out is opened against: clusters of
  // `sectors_per_cluster`, the place's type and disk.
  FatCopyTarget Target(uint32_t sectors_per_cluster) const {
    FatCopyTarget t;
    t.sectors_per_cluster = sectors_per_cluster;
    t.type = place_.type;
    t.disk = place_.disk;
    return t;
  }

  const FatVariant& variant_;
  const Place place_;
};

}  // namespace resizer
