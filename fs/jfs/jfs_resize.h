// The JFS resize driver: a volume copied to a destination of another size with its inodes renumbered densely, every tree rebuilt, every reference rewritten and its maps written afresh.
#pragma once

namespace resizer {

class JFSProcessor;

namespace jfs {

// Copies the checked volume `source` (its full check done) to `destination`,
// whose geometry CalculateParameters planned, in the phases of
// jfs_resize_plan.h: everything is planned (inode extents and map pages,
// block places, every tree's pages, the page runs) before the first write,
// so that a refusal leaves both placements as they were. Then the inodes
// with their rebuilt trees, the displaced data and directory pages, the log,
// the aggregate inode tables with the inode map's tree, the inode map, the
// block map, the source's boot area and last the superblocks are written.
//
// NOTE: only destinations that do not overlap the source are built; an
// overlapping placement is refused (ResizeImpossible) with the reason.
void ResizeVolume(JFSProcessor& source, JFSProcessor& destination);

}  // namespace jfs
}  // namespace resizer
