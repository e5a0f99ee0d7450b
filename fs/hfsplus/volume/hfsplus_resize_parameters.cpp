// HFS+ copy and resize planning: the destination layout computed from the source's facts and the target placement.
//
// Steps:
//   1. the destination holds at least 512 KiB;
//   2. the source's block size is kept (another one asked for is refused) and
//      every count the planning needs is known;
//   3. placement: on one disk with overlapping ranges, the destination's
//      start moves forward to the source's block grid (shrinking it by as
//      much) unless that is forbidden;
//   4. leading and trailing blocks; total blocks from the destination size;
//   5. repeat: free blocks, the journal (from the destination's bytes, when
//      the source has one), the allocation, extents and catalog sizes, the
//      room the data needs, the shared area; with the minimal-size flag, the
//      block count comes down to what is used (at least 8.5 MiB with a
//      journal, 512 KiB without) and the step repeats;
//   6. bad blocks where the destination's headers will lie are refused.
#include "fs/hfsplus/volume/hfsplus_resize_parameters.h"

#include "engine/engine_errors.h"
#include "fs/hfsplus/volume/hfsplus_format_layout.h"

#include <algorithm>

namespace resizer {
namespace hfsplus {

namespace {
constexpr unsigned kSiteFile = 0x70100094;
constexpr uint64_t kSmallestVolumeBytes = 0x80000;
constexpr uint32_t kJournaledBit = 0x2000;
constexpr uint32_t kSparedBlocksBit = 0x200;
constexpr uint32_t kUnknownCount = 0xFFFFFFFF;

[[noreturn]] void Impossible(unsigned site) { throw ResizeImpossible(site, kSiteFile); }
[[noreturn]] void Miscalculated(unsigned site) {
  ThrowInternalError(site, kSiteFile, "Internal error: HFS+ parameters are incorrectly calculated");
}

uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Blocks of a file of `bytes`, rounded up: a file of part of a block still takes one.
uint32_t BlocksOf(uint64_t bytes, uint32_t block_bytes) {
  const uint64_t blocks = CeilDiv(bytes, block_bytes);
  if (blocks > kUnknownCount) Impossible(30);
  return static_cast<uint32_t>(blocks);
}

bool Overlap(uint64_t a_start, uint64_t a_sectors, uint64_t b_start, uint64_t b_sectors) {
  return a_start < b_start + b_sectors && b_start < a_start + a_sectors;
}

bool AnyBadBlockIn(const std::vector<uint32_t>& bad, uint64_t first, uint64_t end) {
  return std::any_of(bad.begin(), bad.end(), [&](uint32_t b) { return b >= first && b < end; });
}
}  // namespace

uint32_t JournalBlocksFor(uint64_t volume_bytes, uint32_t block_bytes) {
  if (volume_bytes < kJournaledVolumeBytes || block_bytes == 0) return 0;
  return static_cast<uint32_t>(JournalBytesFor(volume_bytes) / block_bytes);
}

uint32_t EstimateExtentsTreeNodes(uint32_t node_size, uint32_t records) {
  if (node_size <= 20 || records == 0) return 1;
  const uint64_t per_leaf = (node_size - 16) / 78;
  const uint64_t per_index = (node_size - 16) / 30;
  if (per_leaf == 0 || per_index < 2) return 1;
  const uint64_t leaves = CeilDiv(records, per_leaf);
  uint64_t total = leaves;
  for (uint64_t n = leaves; n > 1;) {
    n = CeilDiv(n, per_index);
    total += n;
  }
  // Map nodes for what the header node's map record does not cover.
  if (total > uint64_t{node_size} * 8 - 2048) total += ((total + 1887) / (node_size - 20)) / 8;
  return static_cast<uint32_t>(std::min<uint64_t>(total, kUnknownCount));
}

ResizePlan CalculateParameters(const ResizeSource& source, const ResizeTarget& target) {
  if (target.sector_size == 0) Miscalculated(1);
  ResizePlan plan;
  plan.start_sector = target.start_sector;
  plan.partition_sectors = target.partition_sectors;
  // 1.
  if (target.partition_sectors < kSmallestVolumeBytes / target.sector_size) Impossible(2);
  if (source.sector_size == 0 || source.sectors_per_block == 0) Miscalculated(20);
  // NOTE: both volumes use the source's sectors per block; on sectors of
  // another size the blocks would change size and no block would convert.
  if (source.sector_size != target.sector_size) Impossible(21);
  // 2.
  if (target.requested_sectors_per_block != 0 && target.requested_sectors_per_block != source.sectors_per_block)
    Impossible(3);
  if (source.file_count == kUnknownCount || source.folder_count == kUnknownCount ||
      source.journal_blocks == kUnknownCount ||
      std::any_of(source.special_file_counters.begin(), source.special_file_counters.end(),
                  [](uint32_t c) { return c == kUnknownCount; }))
    Impossible(4);
  const uint32_t spb = source.sectors_per_block;
  plan.sectors_per_block = spb;
  if (source.extents.node_size == 0 || source.extents.total_nodes == 0 || source.catalog.node_size == 0 ||
      source.catalog.total_nodes == 0)
    Miscalculated(5);
  // 3.
  uint64_t fs_sectors = plan.partition_sectors;
  if (!target.has_disk) {
    if (fs_sectors < spb) throw FormatImpossible(6, kSiteFile);
    fs_sectors -= spb - 1;
  }
  const bool overlapping =
      target.has_disk && target.same_disk_as_source &&
      Overlap(source.start_sector, source.fs_sectors, plan.start_sector, plan.partition_sectors);
  if (overlapping) {
    const uint64_t d = (source.start_sector % spb + spb - plan.start_sector % spb) % spb;
    if (d != 0) {
      if (target.keep_alignment || plan.start_sector == 0) Impossible(7);
      if (plan.partition_sectors <= d) Impossible(8);
      plan.start_sector += d;
      plan.partition_sectors -= d;
      fs_sectors -= d;
    }
  }
  // 4.
  const uint32_t block_bytes = target.sector_size * spb;
  plan.leading_blocks = static_cast<uint32_t>(CeilDiv(1536, block_bytes));
  plan.trailing_blocks = static_cast<uint32_t>(CeilDiv(1024, block_bytes));
  const uint64_t blocks = fs_sectors / spb;
  if (blocks > kUnknownCount) Impossible(9);
  plan.total_blocks = static_cast<uint32_t>(blocks);
  const bool source_journaled = (source.attributes & kJournaledBit) != 0;
  // 5.
  for (;;) {
    plan.fs_sectors = uint64_t{spb} * plan.total_blocks + (target.has_disk ? 0 : spb - 1);
    const uint64_t volume_bytes = plan.fs_sectors * target.sector_size;
    if (plan.fs_sectors > plan.partition_sectors) Miscalculated(10);
    const uint64_t reserved = uint64_t{plan.leading_blocks} + plan.trailing_blocks;
    if (plan.total_blocks <= reserved) Impossible(11);
    uint64_t free = plan.total_blocks - reserved;
    if (volume_bytes >= kJournaledVolumeBytes) {
      if (source_journaled) {
        if (source.journal_info_block == 0 || source.journal_blocks == 0) Miscalculated(12);
        plan.journal_blocks = JournalBlocksFor(volume_bytes, block_bytes);
      } else {
        if (source.journal_info_block != 0) Miscalculated(13);
        plan.journal_blocks = 0;
      }
    } else {
      plan.journal_blocks = 0;
    }
    // NOTE: the journal info block takes a block of its own.
    const uint64_t journal = plan.journal_blocks == 0 ? 0 : uint64_t{plan.journal_blocks} + 1;
    if (free < journal) Impossible(14);
    free -= journal;
    // The special files' new sizes: the allocation file for the new block
    // count; the extents tree kept, grown to what the files and folders may
    // need; the catalog kept. A tree of part of a block counts as a block.
    plan.allocation_blocks = BlocksOf(CeilDiv(uint64_t{plan.total_blocks}, 8), block_bytes);
    plan.extents = source.extents;
    const uint64_t records = uint64_t{source.file_count} + source.folder_count;
    plan.extents.total_nodes = std::max(
        EstimateExtentsTreeNodes(source.extents.node_size, static_cast<uint32_t>(std::min<uint64_t>(records, kUnknownCount))),
        source.extents.total_nodes);
    plan.catalog = source.catalog;
    plan.extents_blocks = BlocksOf(plan.extents.Bytes(), block_bytes);
    plan.catalog_blocks = BlocksOf(plan.catalog.Bytes(), block_bytes);
    const uint64_t need = uint64_t{source.user_file_blocks} + plan.allocation_blocks + plan.extents_blocks +
                          plan.catalog_blocks + BlocksOf(source.attributes_tree.Bytes(), block_bytes) +
                          source.startup_blocks;
    if (free < need) Impossible(15);
    plan.free_blocks = static_cast<uint32_t>(free - need);
    plan.source_shared_first = plan.source_shared_end = 0;
    plan.destination_shared_first = plan.destination_shared_end = 0;
    if (overlapping) {
      const uint64_t lo = std::max(plan.start_sector, source.start_sector) + uint64_t{plan.leading_blocks} * spb;
      const uint64_t hi =
          std::min(source.start_sector + source.fs_sectors, plan.start_sector + uint64_t{spb} * plan.total_blocks);
      if (lo >= hi) Impossible(16);
      plan.source_shared_first = static_cast<uint32_t>((lo - source.start_sector) / spb);
      plan.source_shared_end = static_cast<uint32_t>((hi - source.start_sector) / spb);
      plan.destination_shared_first = static_cast<uint32_t>((lo - plan.start_sector) / spb);
      plan.destination_shared_end = static_cast<uint32_t>((hi - plan.start_sector) / spb);
    }
    if (!target.minimal_size) {
      plan.fs_sectors = uint64_t{spb} * plan.total_blocks + (target.has_disk ? 0 : spb - 1);
      break;
    }
    const uint64_t minimum = (plan.journal_blocks != 0 ? kJournaledVolumeBytes : kSmallestVolumeBytes) / block_bytes;
    const uint64_t used = plan.total_blocks - plan.free_blocks;
    const uint64_t wanted = std::max(used, minimum);
    if (plan.total_blocks <= wanted) break;
    plan.total_blocks = static_cast<uint32_t>(wanted);
  }
  // 6. In source block numbers, where the destination's headers will be written.
  if ((source.attributes & kSparedBlocksBit) != 0 && !source.bad_blocks.empty()) {
    const uint32_t source_blocks = static_cast<uint32_t>(source.fs_sectors / spb);
    if (plan.source_shared_first == 0 && plan.source_shared_end == 0) {
      if (plan.total_blocks < source_blocks &&
          AnyBadBlockIn(source.bad_blocks, plan.total_blocks - plan.trailing_blocks, plan.total_blocks))
        Impossible(17);
    } else {
      if (plan.source_shared_first > plan.leading_blocks &&
          AnyBadBlockIn(source.bad_blocks, plan.source_shared_first - plan.leading_blocks, plan.source_shared_first))
        Impossible(18);
      if (uint64_t{plan.source_shared_end} * spb < source.fs_sectors &&
          AnyBadBlockIn(source.bad_blocks, uint64_t{plan.source_shared_end} - plan.trailing_blocks,
                        plan.source_shared_end))
        Impossible(19);
    }
  }
  return plan;
}

}  // namespace hfsplus
}  // namespace resizer
