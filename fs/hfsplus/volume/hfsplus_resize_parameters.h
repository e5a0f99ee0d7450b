// HFS+ copy and resize planning: the destination's block count, journal, special-file sizes, free space and the disk area both volumes share, from what the source holds and where the destination lies; pure, refusing what cannot be done.
#pragma once

#include "fs/hfsplus/structures/hfsplus_areas.h"

#include <array>
#include <cstdint>
#include <vector>

namespace resizer {
namespace hfsplus {

// A B-tree file's size as its header records it.
struct TreeSize {
  uint32_t node_size = 0;
  uint32_t total_nodes = 0;
  uint64_t Bytes() const { return uint64_t{node_size} * total_nodes; }
};

// What the planning reads of the opened and checked source.
struct ResizeSource {
  uint64_t start_sector = 0;   // on its disk
  uint64_t fs_sectors = 0;     // total blocks x sectors per block
  uint32_t sector_size = 0;
  uint32_t sectors_per_block = 0;
  uint32_t attributes = 0;     // the header's volume attributes
  uint32_t journal_info_block = 0;
  uint32_t journal_blocks = 0;
  uint32_t file_count = 0;
  uint32_t folder_count = 0;
  std::array<uint32_t, 6> special_file_counters{};
  uint32_t user_file_blocks = 0;  // blocks of the files other than the special and journal files
  TreeSize extents;
  TreeSize catalog;
  TreeSize attributes_tree;
  uint32_t startup_blocks = 0;
  std::vector<uint32_t> bad_blocks;  // the bad-block file's blocks (read when the spared-blocks bit is set)
};

// Where the destination goes and what the caller asks.
struct ResizeTarget {
  uint64_t start_sector = 0;
  uint64_t partition_sectors = 0;
  uint32_t sector_size = 0;
  bool has_disk = true;              // false: only sizing, nothing will be written
  bool same_disk_as_source = false;  // both placements are on one disk
  uint32_t requested_sectors_per_block = 0;  // 0: the source's
  bool keep_alignment = false;       // the start may not be moved to the source's block grid
  bool minimal_size = false;         // the smallest block count that holds the data
};

// The destination's layout. Shared blocks are in each volume's own
// numbering ([first, end)); all four are 0 when the volumes share no sector.
struct ResizePlan {
  uint64_t start_sector = 0;       // moved forward to the source's block grid when needed
  uint64_t partition_sectors = 0;  // shrunk by as much
  uint64_t fs_sectors = 0;
  uint32_t sectors_per_block = 0;
  uint32_t total_blocks = 0;
  uint32_t free_blocks = 0;
  uint32_t leading_blocks = 0;     // boot blocks and header: the metadata boundary block
  uint32_t trailing_blocks = 0;    // alternate header and the last 512 bytes
  uint32_t journal_blocks = 0;     // 0: the destination has no journal
  uint32_t allocation_blocks = 0;
  uint32_t extents_blocks = 0;
  uint32_t catalog_blocks = 0;
  TreeSize extents;
  TreeSize catalog;
  uint32_t source_shared_first = 0;
  uint32_t source_shared_end = 0;
  uint32_t destination_shared_first = 0;
  uint32_t destination_shared_end = 0;
  bool journaled() const { return journal_blocks != 0; }
};

// The journal of a volume of `volume_bytes` bytes, in blocks of `block_bytes`:
// 8 MiB for every started 100 GiB, at most 512 MiB, from 8.5 MiB of volume
// on; 0 below. The one rule of the format, the copy and the volume scheme.
uint32_t JournalBlocksFor(uint64_t volume_bytes, uint32_t block_bytes);

// Nodes an extents-overflow tree of `node_size` needs for `records` records.
uint32_t EstimateExtentsTreeNodes(uint32_t node_size, uint32_t records);

// Plans a copy or resize of `source` onto `target`. Refusals, before anything
// is written: ResizeImpossible for a destination under 512 KiB, another
// block size or sector size than the source's, a count the source does not
// know (0xFFFFFFFF), a start that must move but may not (keep-alignment, or
// start 0), more than 2^32 - 1 blocks, not enough room for the data (the
// source's journal never counts as room: it does not move into the new
// journal), an empty shared area, a bad block where a new header goes;
// FormatImpossible for a destination without a disk under one block; the
// internal error "HFS+ parameters are incorrectly calculated" for a source
// tree without node size or nodes, and journal fields that contradict the
// journaled attribute (checked only for destinations of 8.5 MiB or more,
// which get a journal when the source has one).
ResizePlan CalculateParameters(const ResizeSource& source, const ResizeTarget& target);

}  // namespace hfsplus
}  // namespace resizer
