// The common numbering of a JFS resize: the offsets of both sides and their shared block range.
#include "fs/jfs/jfs_resize_numbering.h"

#include "engine/refusal_reason.h"

#include <algorithm>
#include <string>

namespace resizer {
namespace jfs {
namespace {

constexpr unsigned kSiteFile = 0x9010000C;

}  // namespace

CommonNumbering PlaceOnCommonNumbering(const ResizePlacement& source, const ResizePlacement& destination,
                                       bool overlap, uint32_t sectors_per_block) {
  CommonNumbering n;
  const uint64_t spb = sectors_per_block == 0 ? 1 : sectors_per_block;
  if (!overlap) {
    n.destination_offset = source.total_blocks;
    return n;
  }
  n.overlap = true;
  const uint64_t later = std::max(source.start, destination.start);
  const uint64_t earlier = std::min(source.start, destination.start);
  if ((later - earlier) % spb != 0) {
    // NOTE: rounding the shift down would put blocks that are a part of a
    // block apart on one position, so "stays on its sectors" would move data.
    RefuseLayout(true, 1, kSiteFile,
                 "the JFS volume would move by " + std::to_string(later - earlier) +
                     " sectors, not a whole number of " + std::to_string(spb) +
                     "-sector blocks, onto sectors it still occupies");
  }
  const uint64_t shift = (later - earlier) / spb;
  if (shift > 0xFFFFFFFFull - std::max(source.total_blocks, destination.total_blocks)) {
    RefuseLayout(true, 2, kSiteFile, "the JFS placements lie too far apart for one block numbering");
  }
  if (source.start > destination.start) n.source_offset = static_cast<uint32_t>(shift);
  else n.destination_offset = static_cast<uint32_t>(shift);

  const uint64_t lo = std::max(source.start + uint64_t{source.first_data_block} * spb,
                               destination.start + uint64_t{destination.first_data_block} * spb);
  const uint64_t hi = std::min(source.start + uint64_t{source.blocks} * spb,
                               destination.start + uint64_t{destination.blocks} * spb);
  // Placements that meet outside their data areas share no block that stays.
  if (lo >= hi) return n;
  n.source_common_start = static_cast<uint32_t>((lo - source.start) / spb);
  n.source_common_end = static_cast<uint32_t>((hi - source.start) / spb);
  n.destination_common_start = static_cast<uint32_t>((lo - destination.start) / spb);
  n.destination_common_end = static_cast<uint32_t>((hi - destination.start) / spb);
  return n;
}

}  // namespace jfs
}  // namespace resizer
