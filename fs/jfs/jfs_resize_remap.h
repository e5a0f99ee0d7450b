// The block remapping of a JFS resize: the destination of every used source block and of every 4 KiB index page, computed from the counted views without a table.
#pragma once

#include "engine/bitmap.h"
#include "fs/jfs/jfs_resize_views.h"

#include <cstdint>

namespace resizer {
namespace jfs {

// The destination of source blocks, in the source's and the destination's
// own numbering: a used source block on an ordinary destination position
// stays on its sectors; the displaced block of rank k (in ascending order)
// goes to the free-target position of rank k. Two used blocks never get one
// destination, and displaced blocks keep their order.
//
// Index pages (xtree internal pages, index-table pages, dtree pages) that
// would not stay consecutive take, in ascending source order, the 4 KiB runs
// of free-target positions after the remap region's end.
//
// Pure: reads the views (counted), S's used and index bitmaps; valid while
// they exist and do not change. Not safe for concurrent use with changes.
class BlockRemap {
 public:
  // `used`: S's used blocks; `index`: S's index pages, set page by page.
  BlockRemap(const ResizeViews* views, const ResizeLayout* source, const ResizeLayout* destination,
             const Bitmap* used, const Bitmap* index)
      : views_(views), source_(source), destination_(destination), used_(used), index_(index) {}

  // The destination block of used source block b (0 < b < S blocks; "Internal
  // error: invalid block in RemapBlock", "free block in RemapBlock", "invalid
  // block after remap").
  uint32_t RemapBlock(uint32_t b) const;
  // Whether the n blocks from b stay consecutive in the destination (n > 0,
  // S first data block <= b and b + n <= S blocks, else "Internal error:
  // invalid etxent in IsRemappedExtent"). An extent wholly in S's common area
  // stays where it is.
  bool IsRemappedExtent(uint32_t b, uint32_t n) const;
  // The index pages below `limit` outside S's common area that do not stay
  // consecutive; more than `planned` is "Internal error: invalid calculated
  // reference page count".
  uint32_t CountUnmappedPages(uint32_t limit, uint32_t planned) const;
  // The destination block of the index page at source block b: RemapBlock of
  // its first block when the page stays consecutive, else the start of the
  // (k + 1)-th free page run after the remap region, k the pages below b that
  // need a fresh place.
  uint32_t RemapPage(uint32_t b, uint32_t planned) const;

  // Rewrites the used slots of a directory index table (8 bytes each:
  // reserved, flag, slot, address high byte, address low word) in place: the
  // slots hold entries from `first_entry` on, `capacity` of them, and those of
  // entries below `next_index` are examined. A used slot's block must lie in
  // S's data area (address 0 with high byte 0 is left alone; anything else is
  // CorruptDirectory) and begin a dtree page, wholly set in `data` and in the
  // index bitmap (else CorruptBlockBitmap); its address becomes RemapPage's.
  void RemapDirTableSlots(uint8_t* slots, uint32_t capacity, uint32_t next_index, uint32_t first_entry,
                          const Bitmap& data, uint32_t planned) const;

 private:
  bool InCommonArea(uint64_t b, uint64_t n) const {
    return source_->common_start <= b && b + n <= source_->common_end;
  }

  const ResizeViews* views_;
  const ResizeLayout* source_;
  const ResizeLayout* destination_;
  const Bitmap* used_;
  const Bitmap* index_;
};

}  // namespace jfs
}  // namespace resizer
