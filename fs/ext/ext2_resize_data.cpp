// Ext resize, phases D and E: used data blocks on other destination metadata or outside the destination move (rewritten on the way), then the directory and mapping blocks that keep their place are rewritten there, both through the engine's block mover.
#include "engine/engine_errors.h"
#include "engine/typed_index.h"
#include "fs/ext/ext2_remap.h"
#include "fs/ext/ext2_resizer.h"

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x401002A5;

[[noreturn]] void Fail(unsigned id, const char* text) { ThrowInternalError(id, kSiteFile, text); }

}  // namespace

// D. The UM blocks ("DU") in position order, through the engine's mover:
// the table is built flat, one run per stretch that stays contiguous.
void Ext2Resizer::MoveDataOffMetadata() {
  Ext2ResizeState& r = *state_;
  TranslationTable table;
  uint32_t from = 0;
  for (uint32_t i = 0; i < r.used_on_metadata_count; ++i) {
    const uint32_t p = r.used_on_metadata->FindNthSet(from, 0, kNoBlock32);
    if (p == kNoBlock32) Fail(12, "Internal error: DU.Find() failed");
    from = p + 1;
    const uint32_t b = p - old_offset_;
    table.AppendSorted(BlockIndex(b), BlockIndex(RemapBlock(b)), 1);
  }
  MoveRewriting(table, false);
}

// E. Directory and mapping blocks that keep their place, rewritten there.
// On the same disk a block whose rewrite changes nothing is not written.
void Ext2Resizer::RewriteBlocksInPlace() {
  Ext2ResizeState& r = *state_;
  const Bitmap& b_map = old_fs_.block_bitmap_b();
  const uint32_t count = old_fs_.block_count();
  TranslationTable table;
  uint32_t left = in_place_, b = 0;
  while (left != 0) {
    b = b_map.FindNextSet(b, count);
    if (b == kBitNotFound || b >= count) Fail(13, "Internal error: BlockBitmap2.Find() failed");
    if (Rewritten(b) && r.dest_data_at.Test(b + old_offset_)) {
      table.AppendSorted(BlockIndex(b), BlockIndex(RemapBlock(b)), 1);
      --left;
    }
    ++b;
  }
  MoveRewriting(table, new_fs_.disk() == old_fs_.disk());
}

}  // namespace resizer
