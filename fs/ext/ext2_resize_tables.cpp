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
// and that block takes its place. Both go through the engine's mover: the
// moves to free positions first, then (on one disk) the exchanges in tables
// that the mover reads whole before it writes, so an exchange never needs a
// third position. Between two disks nothing crosses: one table.
void Ext2Resizer::MoveDataOffInodeTables() {
  Ext2ResizeState& r = *state_;
  const uint32_t U = r.used_on_tables_count, M = r.moved_to_free_count;
  const bool one_disk = old_fs_.disk() == new_fs_.disk();
  const uint32_t together = MoverBatchBlocks();
  TranslationTable moves, exchanges;
  uint32_t from_used = 0, from_inodes = 0;
  auto add = [&](TranslationTable& table, uint32_t b) { table.Add(BlockIndex(b), BlockIndex(RemapBlock(b)), 1); };
  for (uint32_t i = 0; i < U; ++i) {
    const uint32_t p = r.used_on_tables->FindNthSet(from_used, 0, kNoBlock32);
    if (p == kNoBlock32) Fail(8, "Internal error: DI.Find() failed #1");
    from_used = p + 1;
    if (i < M) {
      moves.AppendSorted(BlockIndex(p - old_offset_), BlockIndex(RemapBlock(p - old_offset_)), 1);
      continue;
    }
    // NOTE: the moves go first on one disk: their free targets are no block
    // an exchange reads, and no exchange writes a block they read.
    if (one_disk && i == M) MoveRewriting(moves, false);
    const uint32_t q = r.inodes_on_data->FindNthSet(from_inodes, 0, kNoBlock32);
    if (q == kNoBlock32) Fail(9, "Internal error: DI.Find() failed #2");
    from_inodes = q + 1;
    TranslationTable& table = one_disk ? exchanges : moves;
    add(table, p - old_offset_);
    add(table, q - old_offset_);
    if (one_disk && exchanges.BlockCount() + 2 > together) {
      MoveRewriting(exchanges, false, true);
      exchanges.Clear();
    }
  }
  if (!one_disk || M == U) MoveRewriting(moves, false);
  MoveRewriting(exchanges, false, true);
}

}  // namespace resizer
