// The Ext layout allocator: the blocks a layout being placed (a format, a resize's destination) has taken for metadata and its first files, and runs of free blocks from them.
#pragma once

#include "engine/bitmap.h"

#include <cstdint>

namespace resizer {

// Blocks taken while one layout is placed, in its own numbering: the boot
// area and superblock copies first, then bitmaps, inode tables, a new
// journal and the first directories. Runs are found from a cursor that moves
// past each one. Optionally (SetAvoided) runs also keep off the blocks two
// other bitmaps mark, where the area has such room: the blocks a resize's
// source keeps in use, so that new tables placed there move no data.
// A value type used by one thread.
class ExtMetadataAllocator {
 public:
  // `count` blocks, none taken; 0 releases the memory.
  void Reset(uint32_t count) { taken_.Reset(count); }
  uint32_t End() const { return taken_.End(); }
  void Take(uint32_t first, uint32_t end) { taken_.MarkRange(first, end, true); }
  bool Taken(uint32_t block) const { return taken_.Test(block); }
  uint32_t CountTaken(uint32_t first, uint32_t end) const { return taken_.CountSet(first, end); }
  // Whether [first, first + count) lies inside and holds no taken block.
  bool IsFree(uint32_t first, uint32_t count) const;

  // A run of `count` free blocks from `cursor` (skipping taken ones),
  // ending at or before `limit`; the cursor moves past it. "Internal error:
  // allocation failed due to group limitation" when none fits.
  uint32_t AllocateRun(uint32_t count, uint32_t& cursor, uint32_t limit);
  // AllocateRun over blocks that neither avoided bitmap marks either, when
  // such a run fits before `limit`; else AllocateRun.
  uint32_t AllocateRunAvoiding(uint32_t count, uint32_t& cursor, uint32_t limit);
  // The bitmaps AllocateRunAvoiding keeps off (both or none; they must
  // outlive their use); nullptr clears them.
  void SetAvoided(const Bitmap* a, const Bitmap* b) {
    avoid_a_ = a;
    avoid_b_ = b;
  }

 private:
  Bitmap taken_;
  const Bitmap* avoid_a_ = nullptr;
  const Bitmap* avoid_b_ = nullptr;
};

}  // namespace resizer
