// The common numbering of a JFS resize: one position for the blocks of source and destination that are the same sectors, and the block range both placements share.
#pragma once

#include <cstdint>

namespace resizer {
namespace jfs {

// Where one side of a resize lies, in sectors of the disk, and its block counts.
struct ResizePlacement {
  uint64_t start = 0;               // first sector
  uint64_t fs_sectors = 0;          // (B + F + L) x sectors per block
  uint32_t blocks = 0;              // B
  uint32_t total_blocks = 0;        // B + F + L
  uint32_t first_data_block = 0;    // D
};

// Offsets that put both sides on one numbering, and each side's blocks that
// lie on the other's sectors above the other's first data block ([start,
// end) in its own numbering, both 0 without overlap).
struct CommonNumbering {
  bool overlap = false;
  uint32_t source_offset = 0;
  uint32_t destination_offset = 0;
  uint32_t source_common_start = 0, source_common_end = 0;
  uint32_t destination_common_start = 0, destination_common_end = 0;
};

// `overlap`: the placements lie on one disk and their sector ranges meet
// (PartitionsOverlap). Then the side that starts later is shifted by the
// start difference in blocks and the shared range is the intersection of
// the two data areas; else the destination is shifted past every source
// block, so that no position is both. Both sides have `sectors_per_block`.
// Data areas that share no block leave the shared range empty (0, 0).
// Refused (ResizeImpossible, with the reason): an overlapping move by part of
// a block, on which no block of one side is the same sectors as a block of
// the other (the resize shifts such a source onto the destination's grid
// before it numbers the two).
CommonNumbering PlaceOnCommonNumbering(const ResizePlacement& source, const ResizePlacement& destination,
                                       bool overlap, uint32_t sectors_per_block);

}  // namespace jfs
}  // namespace resizer
