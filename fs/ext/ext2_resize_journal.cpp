// Ext resize, journal phases: the destination journal planned (new, or the source's carried with its sequence), the source's journal replacements written home, the carried journal emptied.
#include "engine/block_mover.h"
#include "engine/engine_errors.h"
#include "engine/typed_index.h"
#include "fs/ext/ext2_remap.h"
#include "fs/ext/ext2_resizer.h"
#include "fs/ext/ext_file_map_writer.h"

#include <algorithm>
#include <vector>

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x401002A7;

[[noreturn]] void Fail(unsigned id, const char* text) { ThrowInternalError(id, kSiteFile, text); }

}  // namespace

// 8. A destination journal the source lacks gets its blocks from the free
// space (data first, then its mapping blocks); a carried journal keeps its
// sequence and its superblock's place through the map.
void Ext2Resizer::PlanDestinationJournal() {
  Ext2fsProcessor& d = new_fs_;
  d.formatter().ClearJournalPlan();
  const bool dest_journal = d.volume().geometry().journal_inode.has_value();
  if (!old_fs_.volume().geometry().journal_inode && dest_journal) {
    d.allocation().GiveBackDataBlocks(d.journal().block_total());
    const uint32_t length = d.journal().length();
    std::vector<uint32_t> list(length);
    AllocateBlocks(list.data(), length);
    const bool extents = (d.volume().geometry().feature_word & ext::kFeatExtents) != 0;
    const uint32_t mapping = ext::CountMappingBlocks(extents, list.data(), length, block_size_);
    if (mapping == kNoBlock32 || uint64_t{length} + mapping > d.journal().block_total())
      Fail(7, "Internal error: journal size was incorrectly calculated");
    const uint32_t total = length + mapping;
    list.resize(total);
    AllocateBlocks(list.data() + length, mapping);
    journal_first_block_ = list.empty() ? 0 : list[0];
    journal_sequence_ = 0;
    d.formatter().SetJournalPlan(std::move(list), total);
  } else if (old_fs_.volume().geometry().journal_inode && dest_journal) {
    journal_sequence_ = old_fs_.journal().next_transaction_id();
    std::optional<uint32_t> first = old_fs_.journal().superblock_block();
    if (!first) {
      std::vector<uint32_t> blocks;
      source_.GetJournalBlockList(blocks);
      if (!blocks.empty()) first = blocks[0];
    }
    journal_first_block_ = first && *first != 0 ? RemapBlock(*first) : 0;
  }
}

// A. Overlapping placements: the blocks committed journal transactions
// replace are written home first, so that later reads see them on the disk.
void Ext2Resizer::WriteJournalReplacementsHome() {
  if (journal_home_ == 0) return;
  const RemapTable& overlay = old_fs_.journal().overlay();
  // Each block to its own place, read through the overlay; the mover runs
  // on the source's side, the destination's progress counts the blocks.
  TranslationTable home;
  for (uint32_t k = 0; k < journal_home_; ++k) home.Add(BlockIndex(overlay.GetKey(k)), BlockIndex(overlay.GetKey(k)), 1);
  BlockMover mover(old_fs_, source_.journal_home_side(), block_size_);
  mover.SetBatchBytes(batch_bytes_);
  mover.SetReader([this](BlockIndex first, uint32_t count, uint8_t* data) {
    source_.ReadBlocks(static_cast<uint32_t>(first.value()), count, data);
  });
  mover.Move(home);
  new_fs_.CountSectorsAsWritten(uint64_t{journal_home_} * old_fs_.sectors_per_block());
  new_fs_.UpdateProgress();
  source_.EndJournalOverlay();
}

// A carried journal that was replayed or asked for recovery starts empty at
// the source's next sequence.
void Ext2Resizer::ResetJournalSuperblock() {
  Ext2fsProcessor& d = new_fs_;
  AlignedBuffer block(d.volume().geometry().block_size, d.sector_size());
  const uint32_t b = journal_first_block_;
  if (b == 0 || b >= d.block_count()) Fail(15, "Internal error: journal superblock got corrupted");
  const uint32_t spb = d.sectors_per_block();
  d.ReadSectors(uint64_t{b} * spb, spb, block.Get());
  uint8_t* j = block.Get();
  const uint32_t kind = ext::Be32(j + 4);
  if (ext::Be32(j) != ext::kJournalMagic || (kind != 3 && kind != 4))
    Fail(16, "Internal error: journal superblock got corrupted");
  ext::PutBe32(j + 28, 0);
  ext::PutBe32(j + 24, journal_sequence_);
  d.WriteSectors(uint64_t{b} * spb, spb, j);
  d.UpdateProgress();
}

}  // namespace resizer
