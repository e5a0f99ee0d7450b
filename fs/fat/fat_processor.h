// The FAT processors' common classes: FATSourceProcessor (a volume as a source of clusters) and FATProcessor (a real
// FAT volume: layout, FAT table, directory scan, bitmaps, listing, hashes).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "engine/bitmap.h"
#include "engine/buffers.h"
#include "engine/counted_bitmap.h"
#include "engine/fs_processor.h"
#include "engine/number_array.h"
#include "engine/typed_index.h"
#include "foundation/common/utf8.h"
#include "fs/fat/fat_block_places.h"
#include "fs/fat/fat_block_reader.h"
#include "fs/fat/fat_boot_area.h"
#include "fs/fat/fat_boot_sector.h"
#include "fs/fat/fat_boot_writer.h"
#include "fs/fat/fat_destination_layout.h"
#include "fs/fat/fat_directories.h"
#include "fs/fat/fat_file_selection.h"
#include "fs/fat/fat_hashes.h"
#include "fs/fat/fat_layout_request.h"
#include "fs/fat/fat_legacy_image.h"
#include "fs/fat/fat_table.h"
#include "fs/fat/fat_table_reader.h"
#include "fs/fat/fat_variant.h"
#include "fs/fat/fat_volume.h"
#include "fs/fat/fat_volume_label.h"
#include "fs/fat/fat_volume_walk.h"
#include "fs/fat/fat_walk_visitors.h"

namespace resizer {

class FatResizer;
struct FatWalkSettings;
class FatWalker;
struct FatTraversal;
struct FatWalkVisitors;
class FATProcessor;
struct FatBootAreaPlan;

// ---------------------------------------------------------------------------
// FATSourceProcessor
//
// The FAT face of a volume as a source of clusters. Keeps the table of the
// clusters the volume's files and directories would need with clusters of 1,
// 2, 4, ... 128 sectors. Not safe for concurrent use.
// ---------------------------------------------------------------------------
class FATSourceProcessor : public FSProcessor {
 public:
  // A block number or table index that is not there (end of chain).
  static constexpr uint32_t kNoBlock = kNoBlock32;
  // The root's first block of a fixed root directory in a list word
  // (FatBlockHandOut::RootFirstBlock: none).
  static constexpr uint32_t kFixedRootBlock = 0xFFFFFFFEu;

  FATSourceProcessor() { cluster_counts_.fill(1); }
  const std::array<uint32_t, 8>& cluster_counts() const { return cluster_counts_; }

  // ---- the blocks a copy or resize moves between two FAT volumes ----
  // A block is a destination-cluster-sized piece of a source cluster (split
  // ratio s = source / destination cluster size), one cluster (equal sizes),
  // or up to g consecutive clusters of one chain from a block head (group
  // ratio g = destination / source cluster size). The numbering, the state
  // of a sector range and a pass are the source's hand-out (hand_out).

  // A hand-out of this source's blocks planned against `target` (the
  // cluster sizes must divide each other and the block numbers fit 32 bits,
  // else ResizeImpossible): a plain volume's reader, a merge's hand-out;
  // null for a source that hands its blocks out itself (hand_out). Reads
  // the source and writes nothing into it.
  virtual std::unique_ptr<FatBlockHandOut> OpenHandOut(const FatCopyTarget&) { return nullptr; }
  // The root directory's entries in use in a copy of this source: the
  // volume's own count, and more when a merge adds entries to it.
  virtual uint32_t RootEntriesInCopy() const = 0;
  // Writes (volume start + data area start) mod `unit` into out[0] and
  // returns the number of values written (a real volume: 1).
  virtual uint32_t GetDataAlignment(uint32_t* out, uint32_t unit) const = 0;

  // Range-state flags of FatBlockHandOut::RangeState.
  enum : uint32_t { kRangeUsed = 1, kRangeUnplaced = 2, kRangeBad = 4, kRangeExact = 8, kRangeFree = 16 };
  // A list word that is no block: "not in this batch" for a root position,
  // "no exact block there" (block lists hold FatListEntry words,
  // fat_block_reader.h).
  static constexpr uint32_t kListNone = 0xFFFFFFFDu;
  // The blocks of this source outside a copy: a real volume's own
  // FatBlockReader, or a source that is its own hand-out (set by each at
  // construction). A copy reads a hand-out of its own (OpenHandOut).
  FatBlockHandOut& hand_out() const { return *hand_out_; }
  // The real volume behind this source as the read-only source layout of a
  // copy or resize (its boot area, positions, identity and boot code carry
  // over to a destination); null when there is none.
  virtual const FATProcessor* source_volume() const { return nullptr; }

 protected:
  std::array<uint32_t, 8> cluster_counts_;
  FatBlockHandOut* hand_out_ = nullptr;  // not owned: the volume's reader or the source itself
};

// ---------------------------------------------------------------------------
// FATProcessor
//
// One FAT12, FAT16 or FAT32 volume. ReadSuperblock validates sector 0
// (fat_boot_sector.h). ReadControlStructures reads the FAT copy in use into
// the compact FAT table (one value per used cluster, in cluster order: the
// table index of the next cluster, or end of chain -1, bad -2, invalid -3),
// compares the other copies when asked, then scans the directory tree in disk
// order (FatWalker, fat_walker.h; the walks in fat_volume_walk.h): chains are
// checked against sizes and against each other, counts are taken, swap files
// and the excluded entry are set aside, a traversal callback sees every
// entry, digests are taken.
//
// Cluster index: cluster number - 2. Table index: rank of a used cluster.
//
// Flags word: 0x1 repaired in memory (lost clusters, a chain longer or
// shorter than its file, a file of size 0 with clusters, odd FAT marks),
// 0x2 the FAT copies differ, 0x4 orphan long-name entries, 0x40 FAT too short.
//
// Legacy image format (fat_legacy_image.cpp): after EnableLegacyImageFormat
// the volume is read from a chunked old image through the disk's ranged
// reads; a disk without a legacy chunk size, or one whose chunks are not whole
// clusters, is refused (UnsupportedImageVersion). Its clusters then appear k
// times larger (k = clusters per chunk) and its FAT links blocks of k.
//
// Not safe for concurrent use: one thread of one engine operation.
// ---------------------------------------------------------------------------
class FATProcessor : public FATSourceProcessor {
 public:
  // A volume of `variant` (FAT12/FAT16 or FAT32), whose rules the volume,
  // its layout, formatter and boot area consult.
  explicit FATProcessor(const FatVariant& variant);
  ~FATProcessor() override;

  // ---- FSProcessor operations ----
  void ReadSuperblock() override;
  void ReadControlStructures(uint32_t mode, const PartitionInformation* known) override;
  void CalculateParameters(const VolumeParameters* parameters, FSProcessor* source) override;
  void Resize(FSProcessor& source) override;
  void Format() override;
  void SetFileFilter(const Bitmap* filter) override;
  void GetPartitionInformation(PartitionInformation& record) override;
  void SetPartitionInformation(const PartitionInformation& record) override;
  void GetBitmap(Bitmap& bitmap) override;
  uint64_t GetBlockAreaStart() const override { return geometry_.data_start; }
  void CalculateIncrementalHashes(Bitmap& records, AlignedBuffer& digests, Bitmap& changed) override;
  void GetIncrementalBitmap(Bitmap& bitmap) override;
  void GetRegionBoundaries(NumberArray& numbers) override;
  bool SetFileTraversal(FileTraversalCallback* callback, uint64_t context, bool deferred) override;
  // A new FATMergeProcessor presenting this volume with `second` (FAT12/16/32
  // of the same sector size, else MergeImpossible) as the folder `directory`
  // of its root; the result owns both processors.
  FSProcessor* Merge(FSProcessor* second, const uint16_t* directory) override;
  void GetExcludedBitmap(Bitmap& bitmap) override;
  std::unique_ptr<ChunkEnumerator> CreateChunkEnumerator(const Bitmap& used) override;
  bool SetExcludeSwapFiles(bool exclude) override { return selection_.SetExcludeSystemFiles(exclude); }
  uint32_t SetExcludeRange(uint32_t first, uint32_t second) override;
  std::string BrokenLabelRule(const std::string& label) const override;
  void EnableLegacyImageFormat() override;
  void Copy() override;
  void ReplayJournal(const VolumeParameters* parameters) override;
  void SetParameters(const VolumeParameters* parameters) override;

  // ---- destination layout, labels and writers (fat_layout_planner.cpp, fat_format.cpp, fat_boot_writer.cpp) ----
  // The layout is planned by FatLayoutPlanner (fat_layout_planner.h).
  // The writer of this volume's boot area, FAT copies, root and label
  // (fat_boot_writer.h), over this volume's state as it is now.
  FatBootWriter OpenBootWriter();
  uint32_t GetDataAlignment(uint32_t* out, uint32_t unit) const override;
  // The label (fat_volume_label.h): its 11-byte field, and setters that also
  // write its UTF-16 form into this volume's label area.
  FatVolumeLabel& volume_label() { return volume_label_; }
  const FatVolumeLabel& volume_label() const { return volume_label_; }

  // ---- the variant and the boot area (fat_variant.h, fat_boot_area.h) ----
  const FatVariant& variant() const { return variant_; }
  const FatBootArea& boot() const { return boot_; }

  // ---- figures ----
  const fat::FatGeometry& geometry() const { return geometry_; }
  // The compact FAT table (fat_table.h).
  const FatTable& table() const { return table_; }
  uint32_t flags() const { return flags_; }
  // The volume as its walks and directory reads see it (fat_volume.h): the
  // first cluster of an entry, the root's entries in use.
  const FatVolume& volume() const;
  FatVolume& volume();

  // The first half of ReadControlStructures: reads the FAT copy in use into
  // the table and compares the other copies when `compare`.
  // With `touch_bad`, the bad clusters are read too (a snapshot copy).
  void ReadFATs(bool compare, bool touch_bad = false);

  // ---- blocks (fat_blocks.cpp) ----
  std::unique_ptr<FatBlockHandOut> OpenHandOut(const FatCopyTarget& target) override;
  uint32_t RootEntriesInCopy() const override { return root_entries_in_use_; }
  // Gives the volume's own reader the ratios against `other`
  // (FatBlockRatiosFor); a copy or resize does not use it: it reads through
  // a hand-out of its own (OpenHandOut).
  void SetCounterpart(const FATSourceProcessor& other);
  // The list entries the root occupies, and split ratio x used clusters,
  // under the own reader's ratios.
  uint32_t GetRootBlockCount() const;
  uint32_t GetBlockCount() const;
  // The volume's own block reader, its hand-out (a resize reads its source
  // through a reader of its own).
  const FatBlockReader& block_reader() const { return *blocks_; }

  // ---- directories (fat_directories.h) ----
  // The directory reads, writes and conversion of this volume.
  FatDirectories& directories() { return directories_; }
  const FatDirectories& directories() const { return directories_; }

  // ---- resize positions (fat_resize_sectors.cpp) ----
  // The absolute sector on this destination of the data that starts a used
  // cluster of `source` at absolute `sector`, through the move's block map;
  // 0 stays 0, the source's start becomes this start; 0 for
  // any other position (mid-cluster, outside the data area, a free cluster,
  // a block that was not placed).
  uint64_t TranslateSector(uint64_t sector, const FATProcessor& source, const FatBlockPlaces& map) const;
  // The same with the block numbering of `blocks` (the source's hand-out).
  uint64_t TranslateSector(uint64_t sector, const FATProcessor& source, const FatBlockHandOut& blocks,
                           const FatBlockPlaces& map) const;

  // ---- copy and resize into this planned volume (fat_resize.cpp) ----
  const FATProcessor* source_volume() const override { return this; }

  // ---- the writable layout of this volume as a copy or resize destination ----
  // What FatResizer (fat_resizer.h) writes while it plans and fills this
  // volume (fat_destination_layout.h). Only a resizer whose destination this
  // volume is takes it; a source is only read, through its const figures.
  FatDestinationLayout OpenAsDestination();

  // ---- the walks of the directory tree and the file selection (fat_volume_walk.h) ----
  // The walks, what they found (fills, directory clusters, selection,
  // digests) and the file selection they are handed.
  FatVolumeWalk& walks() { return walks_; }
  const FatVolumeWalk& walks() const { return walks_; }
  const FatFileSelection& selection() const { return selection_; }

 protected:
  // ---- legacy image format (fat_legacy_image.h) ----
  FatLegacyImage legacy_;
  // The volume's layout: what the boot sector gave (ReadSuperblock), or what
  // CalculateParameters and the stored record set for a new volume (then
  // the boot sector's own figures, such as total_sectors, stay 0). The data
  // start is 1 and the root's place unknown until one of them ran.
  fat::FatGeometry geometry_ = InitialGeometry();
  static fat::FatGeometry InitialGeometry() {
    fat::FatGeometry g;
    g.data_start = 1;
    g.root = fat::RootPlace::Unknown();
    return g;
  }
  FatVolumeLabel volume_label_{label_};  // the 8-bit label field, bound to the label area (fat_volume_label.h)
  const FatVariant& variant_;
  FatBootArea boot_;  // boot identity and the images of a new layout (fat_boot_area.h)
  uint32_t root_entries_in_use_ = 0;

  // FAT table (read by FatTableReader, fat_table_reader.h).
  FatTable table_;

  // The walks and what they found (fat_volume_walk.h); the file filter and
  // the set-aside files (fat_file_selection.h).
  FatVolumeWalk walks_;
  FatFileSelection selection_;
  // The volume's narrow face for its walks and directories (fat_processor_volume.cpp).
  class Volume;
  std::unique_ptr<FatVolume> MakeVolume();
  std::unique_ptr<FatVolume> volume_ = MakeVolume();
  FatDirectories directories_{*volume_};  // directory reads, writes and conversion (fat_directories.h)

  // The block numbering and copy pass behind this volume's FATSourceProcessor operations.
  std::unique_ptr<FatBlockReader> blocks_;

  // Destination layout.
  FatLayoutRequest layout_request_;  // what the new layout was asked for and found (fat_layout_request.h)
};

// True for the error GetBlocks raises when nothing could be handed out
// ("Internal error: error during second pass").
bool IsGetBlocksError(const Common::Error& e);

}  // namespace resizer
