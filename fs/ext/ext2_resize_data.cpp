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
// the map's off_metadata table.
void Ext2Resizer::MoveDataOffMetadata() { MoveRewriting(state_->moved->off_metadata(), false); }

// E. Directory and mapping blocks that keep their place, rewritten there.
// On the same disk a block whose rewrite changes nothing is not written.
// Where every inode keeps its number and no file type is rewritten, a
// directory block's rewrite is its own bytes: it is counted, not read.
void Ext2Resizer::RewriteBlocksInPlace() {
  Ext2ResizeState& r = *state_;
  const Bitmap& b_map = old_fs_.allocation().block_bitmap_b();
  const Bitmap& a_map = old_fs_.allocation().block_bitmap_a();
  const uint32_t count = old_fs_.block_count();
  const bool same_directories = inodes_keep_places_ && !new_fs_.plan().rewrite_file_types;
  TranslationTable table;
  uint32_t left = in_place_, b = 0;
  uint64_t kept = 0;
  while (left != 0) {
    b = b_map.FindNextSet(b, count);
    if (b == kBitNotFound || b >= count) Fail(13, "Internal error: BlockBitmap2.Find() failed");
    if (Rewritten(b) && r.dest_data_at.Test(b + old_offset_)) {
      if (same_directories && a_map.Test(b))
        ++kept;
      else
        table.AppendSorted(BlockIndex(b), BlockIndex(RemapBlock(b)), 1);
      --left;
    }
    ++b;
  }
  MoveRewriting(table, new_fs_.disk() == old_fs_.disk());
  if (kept != 0) {
    new_fs_.CountSectorsAsWritten(kept * new_fs_.sectors_per_block());
    new_fs_.UpdateProgress();
  }
}

}  // namespace resizer
