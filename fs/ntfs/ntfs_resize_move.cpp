// The data move of an NTFS resize with equal or smaller clusters: every used unit to its remapped cluster through the engine's block mover.
//
// MoveClusters:
//   1. the translation table: every used unit (one destination cluster's
//      worth of a source cluster) to its remapped cluster; with overlapping
//      placements on one disk a unit that stays where it is is left out;
//   2. the progress total grows by what the table writes, and is announced;
//   3. the engine's BlockMover copies the runs (overlap-safe on one disk,
//      through the threaded writer between two disks); the pending FILE
//      records that lie whole in a piece it read are rewritten there on
//      their way (FixRecordsInUnits) and written once, with the data: the
//      record pass counts their sectors without writing them again. Only
//      the units of the $MFT pass the filter; between image files the
//      others are copied inside the kernel.
#include "engine/block_mover.h"
#include "engine/engine_errors.h"
#include "engine/translation_table.h"
#include "fs/ntfs/ntfs_resizer.h"

#include <utility>
#include <vector>

namespace resizer {

void NtfsResizer::MoveClusters() {
  NtfsResizeState& s = state_;
  const uint32_t unit_sectors = dst_.sectors_per_block();
  const uint32_t us = s.unit_scale;
  const bool overlap = PartitionsOverlap(src_, dst_);

  // 1. The table: the units are visited in ascending order, so their runs
  // go into the table's flat build, a unit continuing the last run merged
  // into it.
  TranslationTable table;
  for (uint32_t c = src_.used_clusters().FindNextSet(0, src_.block_count());
       c != kBitNotFound && c < src_.block_count(); c = src_.used_clusters().FindNextSet(c + 1, src_.block_count()))
    for (uint32_t k = 0; k < us; ++k) {
      const uint32_t unit = c * us + k;
      const uint32_t target = RemapBlock(unit);
      if (overlap && src_.start() + uint64_t{unit} * unit_sectors == out_.start + uint64_t{target} * unit_sectors)
        continue;
      table.AppendSorted(BlockIndex(unit), BlockIndex(target), 1);
    }

  // 2. Progress.
  BlockMover mover(src_, dst_, unit_sectors * src_.sector_size());
  s.progress_total += mover.SectorsToWrite(table);
  dst_.StartProgress(s.progress_total);

  // 3. The copy, the pending FILE records rewritten on their way.
  uint32_t fixed = 0;
  std::vector<uint32_t> units;
  mover.SetFilter([&](BlockIndex old_first, BlockIndex, uint32_t count, uint8_t* data) {
    units.resize(count);
    for (uint32_t i = 0; i < count; ++i) units[i] = static_cast<uint32_t>(old_first.value()) + i;
    FixRecordsInUnits(units.data(), count, data, fixed);
  });
  // Only units of the $MFT hold records to fix: the others go unfiltered
  // (between image files, inside the kernel).
  std::vector<std::pair<uint64_t, uint64_t>> mft_units;
  const StoredRunlist& mft = src_.records().runlist();
  for (uint32_t k = 0; k < mft.Count(); ++k) {
    const StoredRunlist::Entry& run = mft.At(k);
    if (run.lcn == ntfs::kNone) continue;
    const uint64_t first = uint64_t{run.lcn} * us;
    mft_units.emplace_back(first, first + uint64_t{mft.At(k + 1).vcn - run.vcn} * us);
  }
  mover.SetFilterBlocks(std::move(mft_units));
  mover.Move(table);
  out_.sectors_written += uint64_t{fixed} * src_.geometry().sectors_per_record;
}

}  // namespace resizer
