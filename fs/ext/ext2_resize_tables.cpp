// Ext resize, phase B: the used data blocks that lie on the destination's inode tables move to free destination data, or exchange places with source inode-table blocks that lie on destination data.
#include "engine/engine_errors.h"
#include "engine/typed_index.h"
#include "fs/ext/ext2_moved_blocks.h"
#include "fs/ext/ext2_remap.h"
#include "fs/ext/ext2_resizer.h"

#include <algorithm>

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x401002A3;

[[noreturn]] void Fail(unsigned id, const char* text) { ThrowInternalError(id, kSiteFile, text); }

}  // namespace

// The first M of the U blocks ("DI") take free data positions (the map's
// to_free table); each of the others takes the place of a source inode-table
// block on destination data and that block takes its place (exchanged_data
// and its partner exchanged_tables). Both go through the engine's mover: the
// moves to free positions first, then (on one disk) the exchanges in tables
// that the mover reads whole before it writes, so an exchange never needs a
// third position. Between two disks nothing crosses: one table.
void Ext2Resizer::MoveDataOffInodeTables() {
  const Ext2MovedBlocks& map = *state_->moved;
  const bool one_disk = old_fs_.disk() == new_fs_.disk();
  if (!one_disk) {
    TranslationTable all;
    for (const TranslationTable* t : {&map.to_free(), &map.exchanged_data(), &map.exchanged_tables()})
      for (const TranslationRun& run : t->Runs()) all.Add(run.old_first, run.new_first, run.length);
    MoveRewriting(all, false);
    return;
  }
  // NOTE: the moves go first: their free targets are no block an exchange
  // reads, and no exchange writes a block they read.
  MoveRewriting(map.to_free(), false);
  const uint64_t together = MoverBatchBlocks();
  if (together < 2) Fail(10, "Internal error: exchanged runs exceed one batch");
  TranslationTable batch;
  for (const TranslationRun& run : map.exchanged_data().Runs()) {
    for (uint64_t first = run.old_first.value(); first < run.old_end().value();) {
      const uint64_t room = (together - batch.BlockCount()) / 2;
      if (room == 0) {
        MoveRewriting(batch, false, true);
        batch.Clear();
        continue;
      }
      const uint64_t count = std::min(room, run.old_end().value() - first);
      map.AddExchange(run, first, count, batch);
      first += count;
    }
  }
  MoveRewriting(batch, false, true);
}

}  // namespace resizer
