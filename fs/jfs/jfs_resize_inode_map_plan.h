// The destination's inode side of a JFS resize, planned before anything is written: its fixed inode-map pages and first extent, the places of its further inode extents and inode-map pages, their numbering by allocation group, and the progress the writing steps announce.
#pragma once

#include "engine/bitmap.h"
#include "fs/jfs/jfs_resize_views.h"

#include <cstdint>
#include <map>

namespace resizer {
namespace jfs {

// Phases 3 and 5: the destination starts with its inode-map control page and
// IAG 0 at D - 2 pages and D - 1 page, and its first inode extent (inodes 0
// to 31) at `fixed_metadata_end`; its used blocks are [0, fixed_metadata_end)
// and those two pages. The first extent is left clear: the inode copy marks
// its blocks as it writes them.
void PrepareDestination(ResizeLayout& destination, uint32_t fixed_metadata_end, Bitmap& destination_used);

// What the inode-map planning decided besides the destination layout.
struct InodeMapPlan {
  std::map<uint32_t, uint32_t> extent_by_inode;  // first inode -> first block
  uint32_t inode_count = 0;                      // backed inodes: 32 per extent
  uint32_t free_inode_count = 0;
  uint32_t iags = 0;                             // IAGs the numbering needs
};

// Phase 6, on the base views (not yet counted): places ceil(used / 32)
// inode extents in the destination, its first one included:
//  1. extents of the source that lie in the common area (its lowest, fixed
//     one excepted) stay on their sectors;
//  2. the others are spread one per allocation group of `ag_size` blocks, in
//     successive passes over the groups (FindExtentPlace);
//  3. extents are numbered group by group: the j-th extent of a group takes
//     the first inode (iag x 128 + j) x 32, and each group starts a new IAG;
//  4. the IAG pages beyond IAG 0: source inode-map pages in the common area
//     keep their sectors, the others go where FindExtentPlace puts them;
//     `destination.imap_pages` stays ascending throughout, so the views that
//     read it stay sound.
// Every place is taken in `destination_used` (clear before, else
// CorruptBlockBitmap); the extents beyond the first are cleared again at the
// end, for the inode copy to mark block by block. Too few places: "Internal
// error: Resize canceled: try JFS defragfs tool first"; more than 1032256
// IAGs: "Internal error: calculated number of iag pages exceeds maximum"; a
// destination whose lowest inode-map page is not its control page: "Internal
// error: invalid IAG block". Nothing is written.
InodeMapPlan PlanInodeMap(const ResizeViews& views, const ResizeLayout& source, ResizeLayout& destination,
                          uint32_t used_inodes, uint32_t ag_size, Bitmap& destination_used);

// What the writing phases announce, in sectors (phase 12).
struct ProgressInputs {
  uint32_t log_length = 0;             // destination log blocks
  uint32_t sectors_per_block = 1;
  uint32_t sectors_per_page = 8;
  uint32_t in_place_directory_pages = 0;
  uint32_t index_pages = 0;            // index pages the planning pass counted
  uint32_t imap_pages = 0;             // destination inode-map pages
  uint32_t fixed_metadata_end = 0;     // destination
  uint32_t displaced_data = 0;         // displaced data blocks
  uint32_t used_inodes = 0;
  uint32_t inodes_per_block = 8;
  uint32_t blocks_per_extent = 4;
};
uint64_t ProgressTotal(const ProgressInputs& in);

// Phase 15's precondition: the blocks of the last destination extent past
// its last inode block, `extent_block` its first block, must be clear in
// `destination_used` (CorruptBlockBitmap). Returns the first of them and
// their count (0 when the inodes fill the extent).
std::pair<uint32_t, uint32_t> ExtentTail(uint32_t extent_block, uint32_t used_inodes, uint32_t inodes_per_block,
                                         uint32_t blocks_per_extent, const Bitmap& destination_used);

}  // namespace jfs
}  // namespace resizer
