// The common numbering of a JFS resize: offsets and shared block ranges of placements in place, moved either way, apart, and the refused moves by part of a block.
#include "fs/jfs/jfs_resize_numbering.h"

#include "tests/support/image_files.h"

#include <gtest/gtest.h>

namespace {

using resizer::jfs::CommonNumbering;
using resizer::jfs::PlaceOnCommonNumbering;
using resizer::jfs::ResizePlacement;

// 4 KiB blocks on 512-byte sectors (8 per block), data from block 40, an
// fsck area and a log of 10 blocks together after B.
ResizePlacement At(uint64_t start, uint32_t blocks, uint32_t first_data_block = 40) {
  return ResizePlacement{start, uint64_t{blocks + 10} * 8, blocks, blocks + 10, first_data_block};
}

TEST(JfsResizeNumbering, OffsetsAndSharedRanges) {
  struct Case {
    const char* name;
    ResizePlacement source, destination;
    bool overlap;
    CommonNumbering expected;
  };
  const Case cases[] = {
      {"another disk", At(0, 1000), At(0, 2000), false, {false, 0, 1010, 0, 0, 0, 0}},
      {"grow in place", At(0, 1000), At(0, 2000, 48), true, {true, 0, 0, 48, 1000, 48, 1000}},
      {"shrink in place", At(0, 2000), At(0, 1000), true, {true, 0, 0, 40, 1000, 40, 1000}},
      {"moved forward by 100 blocks", At(800, 1000), At(1600, 1000), true, {true, 0, 100, 140, 1000, 40, 900}},
      {"moved backward by 100 blocks", At(1600, 1000), At(800, 1200), true, {true, 100, 0, 40, 1000, 140, 1100}},
      // Overlapping only where the source's log lies: no block stays.
      {"data areas apart", At(0, 1000), At(7800, 1000), true, {true, 0, 975, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const CommonNumbering n = PlaceOnCommonNumbering(c.source, c.destination, c.overlap, 8);
    EXPECT_EQ(n.overlap, c.expected.overlap) << c.name;
    EXPECT_EQ(n.source_offset, c.expected.source_offset) << c.name;
    EXPECT_EQ(n.destination_offset, c.expected.destination_offset) << c.name;
    EXPECT_EQ(n.source_common_start, c.expected.source_common_start) << c.name;
    EXPECT_EQ(n.source_common_end, c.expected.source_common_end) << c.name;
    EXPECT_EQ(n.destination_common_start, c.expected.destination_common_start) << c.name;
    EXPECT_EQ(n.destination_common_end, c.expected.destination_common_end) << c.name;
    // A shared block has one position on both sides.
    if (n.overlap && n.source_common_end != 0) {
      EXPECT_EQ(n.source_common_start + n.source_offset, n.destination_common_start + n.destination_offset) << c.name;
      EXPECT_EQ(n.source_common_end + n.source_offset, n.destination_common_end + n.destination_offset) << c.name;
    }
  }
}

TEST(JfsResizeNumbering, MovesByPartOfABlockAreRefused) {
  struct Case {
    const char* name;
    ResizePlacement source, destination;
  };
  const Case cases[] = {
      {"forward by part of a block", At(800, 1000), At(803, 1000)},
      {"backward by part of a block", At(803, 1000), At(800, 1000)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(orvik_test::CodeOf([&] { (void)PlaceOnCommonNumbering(c.source, c.destination, true, 8); }), 0x70008)
        << c.name;
  }
}

}  // namespace
