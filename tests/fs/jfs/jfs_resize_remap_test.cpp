// The JFS resize block remapping: every used block of seeded layouts of every placement gets a destination of its own in order, extents and index pages that stay or take fresh runs, and the refusals of blocks that have no place.
#include "fs/jfs/jfs_resize_remap.h"
#include "tests/fs/jfs/jfs_resize_test_support.h"

#include "fs/jfs/jfs_structures.h"
#include "tests/engine/error_text.h"
#include "tests/support/image_files.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using engine_test::ExpectInternalError;
using resizer::jfs::BlockRemap;
using resizer::jfs::OrdinaryBlockView;
using resizer::jfs::ResizeLayout;
using resizer::jfs::ResizeViews;

// Over every used source block: a destination inside the destination's data
// area on an ordinary block, none shared, displaced blocks in ascending order
// on the lowest free-target blocks, blocks on ordinary destination blocks on
// their own sectors.
TEST(JfsResizeRemap, RemapBlockIsInjectiveAndKeepsOrder) {
  std::mt19937 random(4512);
  for (const jfs_test::PlacementCase& c : jfs_test::kPlacementCases) {
    jfs_test::SeededResize r(c, random, true);
    ResizeViews views(&r.source, &r.used, &r.data, &r.destination);
    views.Count();
    const BlockRemap remap(&views, &r.source, &r.destination, &r.used, &r.used);
    const OrdinaryBlockView ordinary(&r.destination);
    const uint32_t s_offset = r.source.common_offset, d_offset = r.destination.common_offset;
    ASSERT_LE(views.displaced_count(), views.free_target_count()) << c.name << ": the seeded case fits";
    std::set<uint32_t> destinations;
    uint32_t last_moved = 0, moved = 0, stayed = 0;
    for (uint32_t b = 1; b < r.source.blocks; ++b) {
      if (!r.used.Test(b)) continue;
      const uint32_t to = remap.RemapBlock(b);
      ASSERT_TRUE(ordinary.Test(to)) << c.name << " " << b << " -> " << to;
      ASSERT_TRUE(destinations.insert(to).second) << c.name << ": " << to << " given twice";
      if (uint64_t{to} + d_offset == uint64_t{b} + s_offset) {
        ++stayed;
        continue;
      }
      ASSERT_TRUE(views.free_target_map().Test(to + d_offset)) << c.name << " " << b;
      ASSERT_EQ(views.free_target_map().CountSet(0, to + d_offset), moved) << c.name << " " << b;
      ASSERT_TRUE(moved == 0 || to > last_moved) << c.name << " " << b;
      last_moved = to;
      ++moved;
    }
    EXPECT_EQ(moved + stayed, r.used.CountSet(1, r.source.blocks)) << c.name;
    if (std::string(c.name) == "another disk") {
      EXPECT_EQ(stayed, 0u);
    }
    if (std::string(c.name) == "grow in place") {
      EXPECT_GT(stayed, 0u);
    }
    EXPECT_LE(last_moved + d_offset, views.DisplacedRegionEnd().value_or(0) + d_offset) << c.name;
  }
}

TEST(JfsResizeRemap, RefusesBlocksWithoutAPlace) {
  // Shrink in place from 300 to 200 blocks: the destination holds an extent
  // at [100, 116) under source block 110, which the source uses.
  ResizeLayout source = jfs_test::SmallLayout(300);
  ResizeLayout destination = jfs_test::SmallLayout(200);
  destination.inode_by_extent[100] = 32;
  // The resize's used blocks are file data and index pages only: the fixed
  // area is rebuilt, not moved.
  Bitmap used = jfs_test::Bits(324, {{40, 44}, {110, 111}, {150, 151}, {250, 252}});
  Bitmap data(300);
  ResizeViews views(&source, &used, &data, &destination);
  views.Count();
  const BlockRemap remap(&views, &source, &destination, &used, &used);
  EXPECT_EQ(remap.RemapBlock(150), 150u) << "a block on an ordinary destination block stays";
  EXPECT_EQ(remap.RemapBlock(250), 44u) << "the first displaced block goes to the lowest free target";
  EXPECT_EQ(remap.RemapBlock(251), 45u);
  EXPECT_EQ(remap.RemapBlock(43), 43u);
  const struct {
    uint32_t block;
    const char* text;
  } refusals[] = {
      {0, "Internal error: invalid block in RemapBlock"},
      {300, "Internal error: invalid block in RemapBlock"},
      {60, "Internal error: free block in RemapBlock"},
      {20, "Internal error: free block in RemapBlock"},
      {110, "Internal error: invalid block in RemapBlock"},  // on a destination inode extent
  };
  for (const auto& c : refusals) ExpectInternalError([&] { (void)remap.RemapBlock(c.block); }, c.text);
}

// A grow in place from 200 to 400 blocks whose larger fixed area takes
// [40, 48): the destination's data start at 48, so source blocks 40 to 47 move.
struct GrowFixture {
  GrowFixture() : source(jfs_test::SmallLayout(200)), destination(jfs_test::SmallLayout(400)), used(224), data(200) {
    destination.first_data_block = 56;
    destination.imap_pages = {48, 52};
    destination.inode_by_extent = {{32, 0}};
    source.common_start = destination.common_start = 56;
    source.common_end = 200;
    destination.common_end = 200;
    used.MarkRange(1, 40, true);    // the source's fixed area
    used.MarkRange(40, 48, true);   // an index page at 40 and one at 44: moved
    used.MarkRange(60, 64, true);   // an index page in the common area: stays
    used.MarkRange(196, 200, true); // one at the common area's end
    index.Reset(200);
    index.MarkRange(40, 48, true);
    index.MarkRange(60, 64, true);
    index.MarkRange(196, 200, true);
  }
  ResizeLayout source, destination;
  Bitmap used, data, index;
};

TEST(JfsResizeRemap, ExtentsAndIndexPagesThatStayOrMove) {
  GrowFixture f;
  ResizeViews views(&f.source, &f.used, &f.data, &f.destination);
  views.Count();
  const std::optional<uint32_t> region = views.DisplacedRegionEnd();
  ASSERT_TRUE(region);
  views.set_remap_region_end(*region);
  const BlockRemap remap(&views, &f.source, &f.destination, &f.used, &f.index);
  struct Case {
    uint32_t block, length;
    bool stays_consecutive;
  };
  const Case cases[] = {
      {60, 4, true},     // in the common area
      {196, 4, true},    // ends at the common area's end
      {40, 4, true},     // moved as a whole: 47 displaced blocks before 56 free targets
      {40, 8, true},
      {62, 1, true},
  };
  for (const Case& c : cases) EXPECT_EQ(remap.IsRemappedExtent(c.block, c.length), c.stays_consecutive) << c.block;
  ExpectInternalError([&] { (void)remap.IsRemappedExtent(40, 0); }, "Internal error: invalid etxent in IsRemappedExtent");
  ExpectInternalError([&] { (void)remap.IsRemappedExtent(39, 1); }, "Internal error: invalid etxent in IsRemappedExtent");
  ExpectInternalError([&] { (void)remap.IsRemappedExtent(198, 4); }, "Internal error: invalid etxent in IsRemappedExtent");
  EXPECT_EQ(remap.RemapPage(60, 0), 60u);
  EXPECT_EQ(remap.RemapPage(40, 0), remap.RemapBlock(40));
  EXPECT_EQ(remap.CountUnmappedPages(200, 0), 0u);
}

TEST(JfsResizeRemap, PagesThatCannotStayConsecutiveTakeFreshRuns) {
  jfs_test::CutPageFixture f;
  ResizeViews views(&f.source, &f.used, &f.data, &f.destination);
  views.Count();
  views.set_remap_region_end(*views.DisplacedRegionEnd());
  const BlockRemap remap(&views, &f.source, &f.destination, &f.used, &f.index);
  // Displaced 40..59 go to 40..49 and 66..75: the page at 48 (48..51 -> 48, 49, 66, 67) is cut.
  EXPECT_EQ(remap.RemapBlock(49), 49u);
  EXPECT_EQ(remap.RemapBlock(50), 66u);
  EXPECT_FALSE(remap.IsRemappedExtent(48, 4));
  EXPECT_TRUE(remap.IsRemappedExtent(52, 4));
  EXPECT_EQ(views.remap_region_end(), 76u);
  EXPECT_EQ(remap.CountUnmappedPages(200, 1), 1u);
  ExpectInternalError([&] { (void)remap.CountUnmappedPages(200, 0); },
                      "Internal error: invalid calculated reference page count");
  EXPECT_EQ(remap.RemapPage(48, 1), 76u) << "the first fresh run after the remap region";
  EXPECT_EQ(remap.RemapPage(52, 1), 68u);
  EXPECT_EQ(remap.RemapPage(40, 1), 40u);
}

TEST(JfsResizeRemap, DirectoryTableSlotsPointAtTheMovedPages) {
  jfs_test::CutPageFixture f;
  ResizeViews views(&f.source, &f.used, &f.data, &f.destination);
  views.Count();
  views.set_remap_region_end(*views.DisplacedRegionEnd());
  const BlockRemap remap(&views, &f.source, &f.destination, &f.used, &f.index);
  // Slot: flag, address high byte, address; the table holds entries 2 to 8
  // and its next index is 8, so the last slot is not examined.
  struct Slot {
    uint8_t flag, high;
    uint32_t address, expected;
  };
  const Slot slots[] = {
      {1, 0, 40, 40},  // a page that stays consecutive
      {1, 0, 40, 40},  // the same page again
      {0, 0, 99, 99},  // a free slot is not read
      {1, 0, 48, 76},  // the cut page, on a fresh run
      {1, 0, 0, 0},    // a used slot without a page is left alone
      {1, 0, 56, 72},
      {1, 0, 56, 56},  // entry 8: at the next index, not examined
  };
  std::vector<uint8_t> table(sizeof(slots) / sizeof(slots[0]) * 8, 0xEE);
  for (size_t i = 0; i < table.size() / 8; ++i) {
    table[i * 8 + 1] = slots[i].flag;
    table[i * 8 + 3] = slots[i].high;
    resizer::jfs::PutLe32(&table[i * 8 + 4], slots[i].address);
  }
  remap.RemapDirTableSlots(table.data(), 12, 8, 2, f.data, 1);
  for (size_t i = 0; i < table.size() / 8; ++i) {
    EXPECT_EQ(resizer::jfs::Le32(&table[i * 8 + 4]), slots[i].expected) << i;
    EXPECT_EQ(table[i * 8], 0xEE) << i << ": the reserved byte is kept";
    EXPECT_EQ(table[i * 8 + 2], 0xEE) << i << ": the slot byte is kept";
  }
  const struct {
    const char* name;
    uint8_t high;
    uint32_t address;
    int code;
  } faults[] = {
      {"below the data area", 0, 20, 0x7000e},
      {"beyond the volume", 0, 200, 0x7000e},
      {"a high address byte", 1, 40, 0x7000e},
      {"not a dtree page", 0, 60, 0x70016},
      {"a page cut by the volume's end", 0, 198, 0x70016},
  };
  for (const auto& c : faults) {
    uint8_t slot[8] = {0, 1, 0, c.high, 0, 0, 0, 0};
    resizer::jfs::PutLe32(slot + 4, c.address);
    EXPECT_EQ(orvik_test::CodeOf([&] { remap.RemapDirTableSlots(slot, 1, 3, 2, f.data, 1); }), c.code) << c.name;
  }
}

}  // namespace
