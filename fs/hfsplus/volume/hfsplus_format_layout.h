// The layout of a new HFS+ volume: special-file sizes from the clump rule, their places, and the sectors a format writes.
#pragma once

#include <cstdint>
#include <functional>

namespace resizer {
namespace hfsplus {

constexpr uint32_t kMaxNameUnitsInFormat = 255;
constexpr uint32_t kExtentsNodeSize = 4096;

// Where a format puts everything, in blocks of `block_size`.
struct FormatLayout {
  uint32_t sector_size = 0;
  uint32_t block_size = 0;
  uint32_t sectors_per_block = 0;
  uint32_t total_blocks = 0;
  uint32_t header_block = 0;       // 1024 / block size: the block holding the header
  uint32_t allocation_start = 0;   // header block + 1
  uint32_t allocation_blocks = 0;
  // A journaled volume (at least 8.5 MiB): the journal info block right after
  // the allocation file and the journal after it; 0 without a journal.
  uint32_t journal_info_block = 0;
  uint32_t journal_blocks = 0;
  uint32_t extents_start = 0;
  uint32_t extents_blocks = 0;
  uint32_t extents_node_size = kExtentsNodeSize;
  uint32_t catalog_start = 0;
  uint32_t catalog_blocks = 0;
  uint32_t catalog_node_size = 0;
  uint32_t tail_blocks = 0;        // the last blocks, holding the alternate header
  // The metadata zone of a large HFSX volume, [zone_first, zone_last]; both
  // 0 without one. Ordinary allocations start after it.
  uint32_t zone_first = 0;
  uint32_t zone_last = 0;
  uint32_t next_allocation() const { return zone_last != 0 ? zone_last + 1 : catalog_start + catalog_blocks; }
  uint32_t free_blocks = 0;
  // Sectors the format writes, each piece once: the leading 1536 bytes, the
  // allocation file, the journal info block (the journal itself is not
  // written: the info block asks the next mounter to initialise it), the
  // extents header node, the catalog header and leaf nodes, the last 1024 bytes.
  uint32_t lead_sectors = 0;
  uint32_t tail_sectors = 0;
  uint64_t WrittenSectors() const;
  uint64_t fs_sectors() const { return uint64_t{total_blocks} * sectors_per_block; }
  bool journaled() const { return journal_info_block != 0; }
};

// Volumes of at least this many bytes get a journal.
constexpr uint64_t kJournaledVolumeBytes = 0x880000;
// The journal's size: 8 MiB for every started 100 GiB of volume, at most 512 MiB.
uint64_t JournalBytesFor(uint64_t volume_bytes);

// Bytes of a tree file: the clump rule by volume size (`volume_bytes`),
// rounded down to the larger of node and block size, and no larger than the
// header node's map record covers (a new tree has no map node).
uint32_t TreeClumpBytes(uint64_t volume_bytes, uint32_t node_size, uint32_t block_size, bool catalog);

// Plans a volume of `partition_sectors` sectors; false when it cannot hold one
// (the block size not a power of two from 512 to 64 KiB and the sector size
// or more, more than 2^32 - 1 blocks, or the metadata does not fit).
// `sizes`, when given, may change the special files' sizes and add a
// metadata zone once they are known (the allocation file placed, the journal
// sized), before the files are placed.
bool PlanFormat(uint32_t sector_size, uint64_t partition_sectors, uint32_t block_size, FormatLayout& out,
                const std::function<void(FormatLayout&)>& sizes = nullptr);

}  // namespace hfsplus
}  // namespace resizer
