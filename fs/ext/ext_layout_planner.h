// The Ext layout planner: a request (the caller's wishes, the destination's placement, a source's figures) planned into the one layout record the destination adopts whole.
#pragma once

#include "fs/ext/ext_layout_plan.h"
#include "fs/ext/ext_superblock_validator.h"

#include <cstdint>
#include <optional>

namespace resizer {

class Ext2fsProcessor;
struct VolumeParameters;

// Blocks or inodes of one group at the most (the 16-bit per-group counts, kept a multiple of 8).
constexpr uint32_t kExtMaxPerGroup = 65528;

// A layout being fitted: the geometry (block and inode sizes, first data
// block, blocks per group, group count, feature word and descriptor size
// set), the block count it tries, and the free blocks the fitted layout leaves.
struct ExtGroupLayout {
  ext::ExtGeometry geometry;
  uint32_t block_count = 0;
  uint32_t free_blocks = 0;
};

// What a copy's layout takes from its source: read-only figures, gathered
// by ExtLayoutSourceOf after the source's check.
struct ExtLayoutSource {
  uint32_t feature_word = 0;
  uint64_t block_size = 0;  // sectors per block times the source's sector size
  uint32_t inode_size = 0;
  uint32_t used_data_blocks = 0;
  uint32_t extra_index_blocks = 0;  // the mapping blocks the copy may add (the check's sum)
  // The source's planned reserved inodes (a stored record), else its first inode.
  uint32_t reserved_inodes = 0;
  uint32_t used_inodes = 0;
  // The ratio of the source's inode tables (blocks per group times inode
  // size over table blocks per group); 0 when its groups hold no tables.
  uint32_t bytes_per_inode = 0;
  std::optional<ext::InodeIndex> journal_inode;
  uint32_t journal_length = 0;
  uint32_t journal_block_total = 0;
  // The source's place: where it starts, whether it shares sectors with the
  // destination on the same disk, and its bad blocks.
  uint64_t start = 0;
  bool overlaps = false;
  uint32_t bad_blocks = 0;
};

// One layout to plan: what the caller asks (the VolumeParameters part), what
// the destination's type makes of a fresh volume, where the destination lies,
// and the source of a copy (none for a format).
struct ExtLayoutRequest {
  bool smallest = false;             // as few blocks as hold the volume
  uint32_t feature_mask = 0;         // features the caller switches ...
  uint32_t feature_values = 0;       // ... to these values
  uint32_t sectors_per_block = 0;    // 0: chosen by the size
  uint32_t alignment = 0;            // a preferred block size in sectors (formats of small volumes)
  uint32_t bytes_per_inode = 0;      // 0: the source's, else 8192
  bool keep_alignment = false;       // a copy over its source never shifts the block grid
  // The destination's type.
  bool ext4 = false;
  bool has_journal = false;
  uint32_t default_features = 0;
  uint32_t default_inode_size = 0;
  // The destination's placement (sectors); `on_disk`: written to a disk,
  // else planned only (the size loses a block less one sector).
  uint32_t sector_size = 0;
  uint64_t start = 0;
  uint64_t fs_size = 0;
  uint64_t partition_size = 0;
  bool on_disk = false;
  std::optional<ExtLayoutSource> source;
};

// The planned layout, which the destination adopts in one step: the
// geometry, what the plan decides beyond it, the counts, the journal file's
// size and blocks, and the placement after a shift of the block grid.
struct ExtPlannedLayout {
  ext::ExtGeometry geometry;
  ext::ExtLayoutPlan plan;
  uint32_t sectors_per_block = 0;
  uint32_t block_count = 0;
  uint32_t free_blocks = 0;
  uint32_t used_data_blocks = 0;
  uint32_t journal_length = 0;
  uint32_t journal_block_total = 0;
  uint64_t start = 0;
  uint64_t fs_size = 0;
  uint64_t partition_size = 0;
};

// The request of a layout of `destination`'s type and placement from the
// caller's `parameters` and an optional `source` of the family (its figures
// as its check left them); neither is changed.
ExtLayoutRequest ExtLayoutRequestFor(const Ext2fsProcessor& destination, const VolumeParameters& parameters,
                                     const Ext2fsProcessor* source);
// The request of the smallest layout that holds `volume` as its check left
// it: a copy of the same type, planned only, into the volume's own size.
ExtLayoutRequest ExtSmallestLayoutRequest(const Ext2fsProcessor& volume);

// ---------------------------------------------------------------------------
// ExtLayoutPlanner
//
// Plans a destination's layout from a request (Plan), and fits its groups
// (FitGroups): sizes the inode tables and places the groups in the block
// count so that the metadata of the placement, the inodes in use and the
// data blocks in use all fit. It reads only what it is handed (a fitting's
// source figures come in through the constructor) and writes only the
// record it returns or is handed; the destination adopts the record in one
// step, and the smallest-layout search plans with no processor at all.
//
// Safe for concurrent use: it holds no state beyond its two figures.
// ---------------------------------------------------------------------------
class ExtLayoutPlanner {
 public:
  // `min_table_blocks`: the inode-table blocks the inodes in use need;
  // `used_data_blocks`: the data blocks that must fit besides the metadata.
  ExtLayoutPlanner(uint32_t min_table_blocks, uint32_t used_data_blocks)
      : min_table_blocks_(min_table_blocks), used_data_blocks_(used_data_blocks) {}

  // Sizes the inode tables (with `smallest`, only as large as the inodes in
  // use need; else by `bytes_per_inode`, 8192 when 0, at least the block
  // size) and fits the groups into the block count, dropping a last partial
  // group whose metadata does not fit and shrinking the tables while the
  // used blocks do not fit. True with the free blocks set; false, with the
  // group and block counts as they came in, when no layout fits.
  bool FitGroups(ExtGroupLayout& layout, bool smallest, uint32_t bytes_per_inode) const;

  // Plans the layout of `request` (ext2_layout.cpp). Throws the refusals of
  // a layout: FormatImpossible / ResizeImpossible (no sector size, a block
  // size the source or the caller gives that ext does not take, a shift the
  // placement forbids, a size that holds too few blocks or not the groups'
  // metadata and what must fit), BadBlocks (an overlapping source with bad
  // blocks) and the internal errors of a search that does not close.
  static ExtPlannedLayout Plan(const ExtLayoutRequest& request);

  // The smallest block count a layout of `request` (smallest set) reaches,
  // never below the last group laid out whole (its backups, bitmaps, inode
  // table and two blocks more) nor above `limit`; nullopt when no layout
  // holds the volume.
  static std::optional<uint32_t> SmallestBlockCount(const ExtLayoutRequest& request, uint32_t limit);

 private:
  uint32_t min_table_blocks_;
  uint32_t used_data_blocks_;
};

}  // namespace resizer
