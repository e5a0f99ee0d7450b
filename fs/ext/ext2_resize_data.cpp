// Ext resize, phases D and E: used data blocks on other destination metadata or outside the destination move (rewritten on the way), then the directory and mapping blocks that keep their place are rewritten there.
#include "engine/block_writer.h"
#include "engine/engine_errors.h"
#include "engine/typed_index.h"
#include "fs/ext/ext2_remap.h"
#include "fs/ext/ext2_resizer.h"

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x401002A5;

[[noreturn]] void Fail(unsigned id, const char* text) { ThrowInternalError(id, kSiteFile, text); }

}  // namespace

// D. The UM blocks ("DU") in position order, through the threaded writer.
void Ext2Resizer::MoveDataOffMetadata() {
  Ext2ResizeState& r = *state_;
  ThreadedBlockWriter writer(list_, capacity_, data_, new_fs_, old_fs_.disk());
  uint32_t n = 0, from = 0;
  auto flush = [&] {
    CopyBlocksRewriting(writer.GetList(), n, writer.GetData());
    writer.Write(n);
    n = 0;
  };
  for (uint32_t i = 0; i < r.used_on_metadata_count; ++i) {
    const uint32_t p = r.used_on_metadata->FindNthSet(from, 0, kNoBlock32);
    if (p == kNoBlock32) Fail(12, "Internal error: DU.Find() failed");
    from = p + 1;
    writer.GetList()[n++] = p - old_offset_;
    if (n == writer.GetCapacity()) flush();
  }
  if (n != 0) flush();
  writer.Finish();
}

// E. Directory and mapping blocks that keep their place, rewritten there.
// On the same disk a block whose rewrite changes nothing is not written.
void Ext2Resizer::RewriteBlocksInPlace() {
  Ext2ResizeState& r = *state_;
  const bool same_disk = new_fs_.disk() == old_fs_.disk();
  const Bitmap& b_map = old_fs_.block_bitmap_b();
  const uint32_t count = old_fs_.block_count();
  auto copy_kept = [&](uint32_t n) {
    if (!same_disk) {
      CopyBlocksToDestination(list_, n, data_);
      return;
    }
    CopyBlocksRewriting(list_, n, data_);
    WriteChangedBlocks(list_, n, data_);
  };
  uint32_t n = 0, left = in_place_, b = 0;
  while (left != 0) {
    b = b_map.FindNextSet(b, count);
    if (b == kBitNotFound || b >= count) Fail(13, "Internal error: BlockBitmap2.Find() failed");
    if (Rewritten(b) && r.dest_data_at.Test(b + old_offset_)) {
      list_[n++] = b;
      --left;
      if (n == capacity_) {
        copy_kept(n);
        n = 0;
      }
    }
    ++b;
  }
  if (n != 0) copy_kept(n);
}

}  // namespace resizer
