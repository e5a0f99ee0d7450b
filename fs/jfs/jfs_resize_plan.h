// The planning steps of a JFS resize that decide, before anything is written, whether the destination can take the source: the displaced region, the page runs the rebuilt trees need and the directory pages that stay in place.
#pragma once

#include "engine/bitmap.h"
#include "fs/jfs/jfs_resize_remap.h"
#include "fs/jfs/jfs_resize_views.h"

#include <cstdint>

namespace resizer {
namespace jfs {

// A JFS resize runs these phases, source S and destination D; nothing is
// written before phase 14, so every refusal of phases 1 to 13 leaves both
// volumes as they were:
//  1. common numbering of S and D (jfs_resize_numbering.h);
//  2. S's data bitmap cleaned to file data, EA blocks and dtree pages;
//  3. D's inode-map page list and first inode extent;
//  4. the base block views (jfs_resize_views.h);
//  5. D's used blocks: its fixed area and first inode-map pages;
//  6. D's inode extents and inode-map pages planned;
//  7. the counted views and the displaced region (SetDisplacedRegion);
//  8. the planning pass over every tree, counting index and new pages;
//  9. the page runs those pages need (RequirePageRuns);
// 10. the index pages that take fresh runs, and where new pages start;
// 11. the directory pages that stay in place (CountInPlaceDirectoryPages);
// 12. progress; 13. the overlap: destination extents over source tree
//     pages deferred, the inode-block rescue run once without I/O;
// 14-17. displaced data and directory pages, the directory pages that stay,
//     inodes with their trees written (in that order: see jfs_resize.cpp);
// 18-20. log, aggregate inode tables, fileset inode map;
// 21-22. D's minimal size and block map; 23-24. boot area and superblocks;
// 25. the copied sector count checked.

// Phase 7: the displaced region's end becomes the views' remap region end.
// A destination with fewer free blocks than displaced ones is refused with
// "Internal error: Resize canceled: try JFS defragfs tool first".
void SetDisplacedRegion(ResizeViews& views);

// Phase 9: `pages` 4 KiB runs of `bpp` blocks must exist after the remap
// region, else the same refusal. No page is taken here.
void RequirePageRuns(const ResizeViews& views, uint32_t pages, uint32_t bpp);

// Phase 11: walks S's index pages (`index`, page by page from each next set
// bit); every page must be wholly set ("Internal error: incomplete dir page
// found"). A page wholly set in `data` too (a dtree page) whose blocks are
// all on ordinary destination positions stays in place; returns how many do.
uint32_t CountInPlaceDirectoryPages(const ResizeViews& views, const ResizeLayout& source, const Bitmap& index,
                                    const Bitmap& data);

}  // namespace jfs
}  // namespace resizer
