// The data move of an NTFS resize with equal or smaller clusters: every used unit to its remapped cluster, overlap-safe on one disk.
//
// MoveClusters:
//   1. on one disk with overlapping placements: the units moving up first,
//      highest batch first, then the units moving down, lowest first; a unit
//      that stays is not copied, and the remap must turn only once (up, then
//      down) in source order;
//   2. another placement: every used unit once, ascending, through the
//      threaded writer;
// in both the pending FILE records among the units are rewritten on their
// way (ReadUnitsAndFixRecords) and written once, with the data.
#include "engine/block_writer.h"
#include "engine/engine_errors.h"
#include "fs/ntfs/ntfs_resizer.h"

#include <algorithm>
#include <vector>

namespace resizer {

namespace {
constexpr unsigned kSiteFile = 0x60100060;

// Units per batch: at least 64, at most 4 MiB of data.
uint32_t BatchUnits(uint32_t unit_bytes) { return std::max<uint32_t>(64, GetMaxIoBufferSize() / (unit_bytes + 4)); }

}  // namespace

void NtfsResizer::MoveClusters() {
  NtfsResizeState& s = state_;
  const uint32_t unit_sectors = dst_.sectors_per_block();
  const uint32_t unit_bytes = unit_sectors * src_.sector_size();
  const uint32_t batch = BatchUnits(unit_bytes);
  const uint32_t us = s.unit_scale;
  auto for_each_used_unit = [&](auto&& f) {
    for (uint32_t c = src_.used_clusters().FindNextSet(0, src_.block_count());
         c != kBitNotFound && c < src_.block_count(); c = src_.used_clusters().FindNextSet(c + 1, src_.block_count()))
      for (uint32_t k = 0; k < us; ++k)
        if (!f(c * us + k)) return;
  };
  // Units of one batch are read in runs of consecutive source units; the
  // pending FILE records among them are rewritten on their way (written
  // once, with the data).
  uint32_t fixed = 0;
  auto read_units = [&](const uint32_t* list, uint32_t count, uint8_t* data) {
    ReadUnitsAndFixRecords(list, count, data, fixed);
  };
  auto to_destination = [&](uint32_t* list, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) list[i] = RemapBlock(list[i]);
  };

  if (PartitionsOverlap(src_, dst_)) {
    // Units moving up come first in source order, units moving down after
    // the turning point; a unit that stays is not copied.
    auto source_sector = [&](uint32_t u) { return src_.start() + uint64_t{u} * unit_sectors; };
    auto target_sector = [&](uint32_t u) { return out_.start + uint64_t{RemapBlock(u)} * unit_sectors; };
    std::vector<uint32_t> up, down;
    bool turned = false;
    for_each_used_unit([&](uint32_t u) {
      const uint64_t from = source_sector(u), to = target_sector(u);
      if (from == to) return true;
      if (from > to) turned = true;
      else if (turned)
        ThrowInternalError(12, kSiteFile, "Internal error: NTFS block remap function is incorrect");
      (turned ? down : up).push_back(u);
      return true;
    });
    s.progress_total += (uint64_t{up.size()} + down.size()) * unit_sectors;
    dst_.StartProgress(s.progress_total);
    AlignedBuffer buffer(size_t{batch} * unit_bytes, src_.sector_size());
    std::vector<uint32_t> list(batch);
    auto copy = [&](const uint32_t* units, uint32_t count) {
      std::copy(units, units + count, list.begin());
      read_units(list.data(), count, buffer.Get());
      to_destination(list.data(), count);
      dst_.WriteBlockList(list.data(), count, buffer.Get());
    };
    // Moving up: highest first, each batch ascending.
    for (size_t end = up.size(); end > 0;) {
      const size_t first = end > batch ? end - batch : 0;
      copy(up.data() + first, static_cast<uint32_t>(end - first));
      end = first;
    }
    // Moving down: lowest first.
    for (size_t first = 0; first < down.size(); first += batch)
      copy(down.data() + first, static_cast<uint32_t>(std::min<size_t>(batch, down.size() - first)));
    out_.sectors_written += uint64_t{fixed} * src_.sectors_per_record();
    return;
  }

  // Another placement: every used unit once, ascending, through the writer.
  s.progress_total += uint64_t{src_.used_clusters().CountSet(0, src_.block_count())} * src_.sectors_per_block();
  dst_.StartProgress(s.progress_total);
  const uint32_t parts = ThreadedBlockWriter::BufferCount(reader_, dst_.disk());
  const uint32_t capacity = batch * parts;
  AlignedBuffer buffer(size_t{capacity} * unit_bytes + size_t{capacity} * 4, src_.sector_size());
  uint32_t* list = reinterpret_cast<uint32_t*>(buffer.Get() + size_t{capacity} * unit_bytes);
  ThreadedBlockWriter writer(list, capacity, buffer.Get(), dst_, src_.disk());
  uint32_t filled = 0;
  auto hand_over = [&]() {
    read_units(writer.GetList(), filled, writer.GetData());
    to_destination(writer.GetList(), filled);
    writer.Write(filled);
    filled = 0;
  };
  for_each_used_unit([&](uint32_t u) {
    writer.GetList()[filled] = u;
    if (++filled == writer.GetCapacity()) hand_over();
    return true;
  });
  if (filled != 0) hand_over();
  writer.Finish();
  out_.sectors_written += uint64_t{fixed} * src_.sectors_per_record();
}

}  // namespace resizer
