// The JFS resize driver: a volume copied to a destination of another size with its inodes renumbered densely, every tree rebuilt, every reference rewritten and its maps written afresh.
#pragma once

#include "engine/bitmap.h"
#include "fs/jfs/jfs_resize_views.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace resizer {

class JFSProcessor;

namespace jfs {

// Copies the checked volume `source` (its full check done) to `destination`,
// whose geometry CalculateParameters planned, in the phases of
// jfs_resize_plan.h: everything is planned (inode extents and map pages,
// block places, every tree's pages, the page runs, the rescue of source
// inode blocks an overlapping destination covers) before the first write,
// so that a refusal leaves both placements as they were. Then the displaced
// data and directory pages, the directory pages that stay, the inodes with
// their rebuilt trees, the log, the aggregate inode tables with the inode
// map's tree, the inode map, the block map, the source's boot area (left
// alone in place) and last the superblocks are written.
//
// The destination may lie elsewhere, on the source's own sectors with the
// same start (a resize in place) or moved either way; a move over its own
// sectors by part of a block first shifts the source's blocks onto the
// destination's block grid. A move over its own sectors turns cancel off
// before its first write.
void ResizeVolume(JFSProcessor& source, JFSProcessor& destination);

// What the planning of a resize decided for the source's blocks, without a
// write: both layouts in their common numbering, the blocks the resize keeps
// or moves (file data, EA, tree and directory pages) and, for each of them in
// ascending order, its destination block (RemapBlock).
struct PlannedBlockPlaces {
  ResizeLayout source, destination;
  Bitmap used;
  std::vector<std::pair<uint32_t, uint32_t>> blocks;  // source block -> destination block
};

// Runs the planning steps of ResizeVolume (every refusal included) and
// returns its block places; reads the source, writes nothing.
PlannedBlockPlaces PlanBlockPlaces(JFSProcessor& source, JFSProcessor& destination);

}  // namespace jfs
}  // namespace resizer
