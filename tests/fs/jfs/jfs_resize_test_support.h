// Helpers of the JFS resize tests: small layouts shaped like a volume's fixed area, bitmaps from ranges, and seeded source and destination pairs.
#pragma once

#include "fs/jfs/jfs_resize_views.h"

#include <cstdint>
#include <initializer_list>
#include <random>
#include <utility>

namespace jfs_test {

// A layout of `blocks` blocks with 1 KiB blocks (bpp 4, bpe 16), data from
// block 40, the first inode extent at 16 and the inode-map pages at 32 and
// 36: the shape of a real volume's fixed area, small enough to reason about.
inline resizer::jfs::ResizeLayout SmallLayout(uint32_t blocks, uint32_t offset = 0) {
  resizer::jfs::ResizeLayout l;
  l.blocks = blocks;
  l.first_data_block = 40;
  l.blocks_per_page = 4;
  l.blocks_per_extent = 16;
  l.imap_pages = {32, 36};
  l.inode_by_extent = {{16, 0}};
  l.common_offset = offset;
  return l;
}

inline Bitmap Bits(uint32_t count, std::initializer_list<std::pair<uint32_t, uint32_t>> ranges) {
  Bitmap b(count);
  for (auto [from, to] : ranges) b.MarkRange(from, to, true);
  return b;
}

// One placement case: block counts and common offsets of both sides.
struct PlacementCase {
  const char* name;
  uint32_t source_blocks, destination_blocks, source_offset, destination_offset;
};

// Every kind of placement: in place, moved either way, on another disk.
inline const PlacementCase kPlacementCases[] = {
    {"shrink in place", 3000, 1700, 0, 0},
    {"grow in place", 1700, 3000, 0, 0},
    {"moved forward", 2000, 2000, 0, 300},
    {"moved backward", 2000, 2300, 257, 0},
    {"another disk", 1500, 2500, 0, 1500 + 64},
};

// A seeded source and destination of one case: inode extents scattered over
// both data areas, an inode-map page near each end, a third of the source's
// blocks (and the inline log's 24 beyond them) used, half of those data.
// With `clear_under_target_extents` the source uses no block that lies on a
// destination inode extent, as the inode-map planning guarantees.
struct SeededResize {
  SeededResize(const PlacementCase& c, std::mt19937& random, bool clear_under_target_extents = false)
      : source(SmallLayout(c.source_blocks, c.source_offset)),
        destination(SmallLayout(c.destination_blocks, c.destination_offset)),
        used(c.source_blocks + 24),
        data(c.source_blocks) {
    for (resizer::jfs::ResizeLayout* l : {&source, &destination}) {
      for (uint32_t e = 60; e + 16 <= l->blocks; e += 16 * (1 + random() % 40)) l->inode_by_extent[e] = 0;
      const uint32_t page = l->blocks - 8;
      if (l->inode_by_extent.upper_bound(page - 16) == l->inode_by_extent.end()) l->imap_pages.push_back(page);
    }
    const resizer::jfs::InodeExtentView source_extents(&source), target_extents(&destination);
    for (uint32_t b = 1; b < used.End(); ++b) {
      if (b < source.blocks && source_extents.Test(b)) continue;
      if (random() % 3 == 0) used.Set(b);
      if (b < data.End() && used.Test(b) && random() % 2 == 0) data.Set(b);
    }
    if (!clear_under_target_extents) return;
    for (uint32_t b = 0; b < used.End(); ++b) {
      const uint64_t position = uint64_t{b} + source.common_offset;
      if (position < destination.common_offset || position - destination.common_offset >= destination.blocks) continue;
      if (target_extents.Test(static_cast<uint32_t>(position - destination.common_offset))) {
        used.Set(b, false);
        if (b < data.End()) data.Set(b, false);
      }
    }
  }
  resizer::jfs::ResizeLayout source, destination;
  Bitmap used, data;
};

// Another disk: the displaced blocks fill the destination's ordinary blocks
// in order, so a source page whose blocks straddle a destination inode extent
// would be cut in two and takes a run after the remap region. Source dtree
// pages at 40, 44, 48, 52 and 56.
struct CutPageFixture {
  CutPageFixture()
      : source(SmallLayout(200)),
        destination(SmallLayout(300, 224)),
        used(Bits(224, {{40, 60}})),
        index(Bits(200, {{40, 60}})),
        data(Bits(200, {{40, 60}})) {
    destination.inode_by_extent[50] = 32;  // [50, 66): free targets 40..49, 66..
  }
  resizer::jfs::ResizeLayout source, destination;
  Bitmap used, index, data;
};

}  // namespace jfs_test
