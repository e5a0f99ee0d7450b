// Ext resize, phase B: the used data blocks that lie on the destination's inode tables move to free destination data, or exchange places with source inode-table blocks that lie on destination data.
#include "engine/engine_errors.h"
#include "engine/typed_index.h"
#include "fs/ext/ext2_remap.h"
#include "fs/ext/ext2_resizer.h"

#include <algorithm>

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x401002A3;

[[noreturn]] void Fail(unsigned id, const char* text) { ThrowInternalError(id, kSiteFile, text); }

}  // namespace

// The first M of the U blocks ("DI") take free data positions; each of the
// others takes the place of a source inode-table block on destination data
// and that block (read in the same batch, before either is written) takes
// its place, so an exchange never needs a third position.
void Ext2Resizer::MoveDataOffInodeTables() {
  Ext2ResizeState& r = *state_;
  const uint32_t U = r.used_on_tables_count, M = r.moved_to_free_count;
  uint32_t n = 0;
  bool exchanged = false;
  uint32_t from_used = 0, from_inodes = 0;
  auto flush = [&] {
    if (exchanged) std::sort(list_, list_ + n);
    CopyBlocksToDestination(list_, n, data_);
    n = 0;
    exchanged = false;
  };
  for (uint32_t i = 0; i < U; ++i) {
    const uint32_t p = r.used_on_tables->FindNthSet(from_used, 0, kNoBlock32);
    if (p == kNoBlock32) Fail(8, "Internal error: DI.Find() failed #1");
    from_used = p + 1;
    list_[n++] = p - old_offset_;
    if (i >= M) {
      const uint32_t q = r.inodes_on_data->FindNthSet(from_inodes, 0, kNoBlock32);
      if (q == kNoBlock32) Fail(9, "Internal error: DI.Find() failed #2");
      from_inodes = q + 1;
      list_[n++] = q - old_offset_;
      exchanged = true;
    }
    if (n + 1 >= capacity_) flush();
  }
  if (n != 0) flush();
}

}  // namespace resizer
