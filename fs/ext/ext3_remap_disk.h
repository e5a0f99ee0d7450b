// The Ext3 remapping disk: the volume with its committed journal copies in place, able to write the replay home and empty the journal.
#pragma once

#include "engine/remap_table.h"

#include <cstdint>
#include <optional>

namespace resizer {

// ---------------------------------------------------------------------------
// Ext3BlockRemapDisk
//
// The volume with the committed journal copies in place of their home
// blocks. Replay writes those copies home (escaped copies with the journal
// magic restored), then marks the journal empty with its sequence continued
// and clears the superblock's recovery flag. Used by one thread.
// ---------------------------------------------------------------------------
class Ext3BlockRemapDisk final : public BlockRemapDisk {
 public:
  // `table` is taken over (swapped); `journal_superblock_block` is the volume
  // block of the journal superblock, absent when the journal was not read.
  Ext3BlockRemapDisk(Fdisk::SimpleDisk* underlying, uint64_t start, uint32_t sectors_per_block, RemapTable& table,
                     std::optional<uint32_t> journal_superblock_block, uint32_t next_transaction_id);

  void Unescape(uint8_t* block) override;
  Common::Error Replay() override;

 private:
  std::optional<uint32_t> journal_superblock_block_;
  uint32_t next_transaction_id_;
};

}  // namespace resizer
