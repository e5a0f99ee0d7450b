// The JFS resize block views: inode-extent and ordinary-block edges, layout faults, the counted views against a position-by-position oracle, and the free page-run and extent-place searches.
#include "fs/jfs/jfs_resize_views.h"
#include "tests/fs/jfs/jfs_resize_test_support.h"

#include "engine/engine_errors.h"
#include "tests/engine/error_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

namespace {

using resizer::jfs::InodeExtentView;
using resizer::jfs::OrdinaryBlockView;
using resizer::jfs::ResizeLayout;
using resizer::jfs::ResizeViews;
using resizer::jfs::ValidateResizeLayout;

using jfs_test::Bits;
using jfs_test::SmallLayout;

TEST(JfsResizeViews, InodeExtentAndOrdinaryBlockEdges) {
  ResizeLayout l = SmallLayout(400);
  l.inode_by_extent[100] = 32;  // an extent in the data area
  l.imap_pages.push_back(200);  // the page of IAG 1
  const InodeExtentView extent(&l);
  const OrdinaryBlockView ordinary(&l);
  struct Case {
    uint32_t block;
    bool in_extent;
    bool is_ordinary;
  };
  const Case cases[] = {
      {16, false, false},   // the first extent lies below the data area
      {39, false, false},   // below the first data block
      {40, false, true},    // the first data block
      {99, false, true},    // just before an extent
      {100, true, false},   // an extent's first block
      {115, true, false},   // its last block (e + bpe - 1)
      {116, false, true},   // e + bpe
      {199, false, true},   // before an inode-map page
      {200, false, false},  // the page's first block
      {203, false, false},  // inside the page (p < b < p + bpp)
      {204, false, true},   // p + bpp
      {399, false, true},   // the last block
      {400, false, false},  // the block count
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extent.Test(c.block), c.in_extent) << c.block;
    EXPECT_EQ(ordinary.Test(c.block), c.is_ordinary) << c.block;
  }
  EXPECT_EQ(extent.FindNthSet(0, 0, 400), 100u);
  EXPECT_EQ(extent.FindNthSet(110, 5, 400), 115u);
  EXPECT_EQ(extent.FindNthSet(110, 6, 400), kBitNotFound);
  EXPECT_EQ(extent.FindNthSet(0, 3, 103), kBitNotFound);
}

TEST(JfsResizeViews, LayoutFaultsAreNamed) {
  struct Case {
    const char* name;
    void (*edit)(ResizeLayout&);
    const char* text;
  };
  const Case cases[] = {
      {"zero bpp", [](ResizeLayout& l) { l.blocks_per_page = 0; }, "zero blocks per page or extent"},
      {"data beyond end", [](ResizeLayout& l) { l.first_data_block = 500; }, "first data block beyond the block count"},
      {"offset", [](ResizeLayout& l) { l.common_offset = 0xFFFFFF00u; }, "common offset too large"},
      {"page beyond", [](ResizeLayout& l) { l.imap_pages.push_back(398); }, "inode-map page beyond the volume"},
      {"pages unsorted", [](ResizeLayout& l) { l.imap_pages = {36, 32}; }, "inode-map pages not ascending"},
      {"pages overlap", [](ResizeLayout& l) { l.imap_pages = {32, 34}; }, "inode-map pages not ascending"},
      {"extent beyond", [](ResizeLayout& l) { l.inode_by_extent[390] = 32; }, "inode extent beyond the volume"},
      {"extents overlap", [](ResizeLayout& l) { l.inode_by_extent[30] = 32; }, "inode extents overlap"},
      {"common reversed", [](ResizeLayout& l) { l.common_start = 50, l.common_end = 45; }, "common area outside the volume"},
  };
  for (const Case& c : cases) {
    ResizeLayout l = SmallLayout(400);
    c.edit(l);
    const std::string text = std::string("Internal error: invalid JFS resize layout (source: ") + c.text + ")";
    engine_test::ExpectInternalError([&] { ValidateResizeLayout(l, "source"); }, text.c_str());
  }
  EXPECT_NO_THROW(ValidateResizeLayout(SmallLayout(400), "source"));
}

// The views of seeded random layouts, overlapping (the destination starting
// later, earlier, at the same place) and on another disk, checked position by
// position against the meaning of each view, through their counted forms.
TEST(JfsResizeViews, CountedViewsMatchTheirMeaning) {
  std::mt19937 random(45);
  for (const jfs_test::PlacementCase& c : jfs_test::kPlacementCases) {
    jfs_test::SeededResize r(c, random);
    const ResizeLayout& s = r.source;
    const ResizeLayout& d = r.destination;
    const Bitmap& used = r.used;
    const Bitmap& data = r.data;
    ResizeViews views(&s, &used, &data, &d);
    views.Count();
    // Every source extent is kept free of moved blocks, its fixed first one
    // below the first data block too (moved backward, it lies on ordinary
    // destination blocks).
    const InodeExtentView s_extent(&s, true), d_extent(&d);
    const OrdinaryBlockView d_ordinary(&d);
    auto at = [](uint32_t i, uint32_t offset, uint32_t end) -> std::optional<uint32_t> {
      if (i < offset || i - offset >= end) return std::nullopt;
      return i - offset;
    };
    const uint32_t end = std::max(used.End() + s.common_offset, d.blocks + d.common_offset) + 130;
    uint32_t free_count = 0, displaced_count = 0, data_count = 0;
    for (uint32_t i = 0; i < end; ++i) {
      const auto sb = at(i, s.common_offset, used.End());
      const auto se = at(i, s.common_offset, s.blocks);
      const auto db = at(i, d.common_offset, d.blocks);
      const bool s_used = sb && used.Test(*sb);
      const bool s_data = sb && data.Test(*sb);
      const bool s_in_extent = se && s_extent.Test(*se);
      const bool ordinary = db && d_ordinary.Test(*db);
      const bool d_in_extent = db && d_extent.Test(*db);
      const bool free_target = ordinary && !s_used && !s_in_extent;
      const bool displaced = s_used && !ordinary && !d_in_extent;
      const bool displaced_data = s_data && !ordinary && !d_in_extent;
      ASSERT_EQ(views.free_target_map().Test(i), free_target) << c.name << " " << i;
      ASSERT_EQ(views.displaced_map().Test(i), displaced) << c.name << " " << i;
      ASSERT_EQ(views.displaced_data_map().Test(i), displaced_data) << c.name << " " << i;
      if (free_target) {
        ASSERT_EQ(views.free_target_map().FindNthSet(0, free_count, kBitNotFound), i) << c.name;
        ++free_count;
      } else {
        ASSERT_EQ(views.free_target_map().FindNthClear(0, i - free_count), i) << c.name;
      }
      if (displaced_data) {
        ASSERT_EQ(views.displaced_data_map().FindNthSet(0, data_count, kBitNotFound), i) << c.name;
        ++data_count;
      }
      displaced_count += displaced ? 1 : 0;
      ASSERT_EQ(views.free_target_map().CountSet(0, i + 1), free_count) << c.name;
      ASSERT_EQ(views.displaced_map().CountSet(0, i + 1), displaced_count) << c.name;
    }
    EXPECT_EQ(views.free_target_count(), free_count) << c.name;
    EXPECT_EQ(views.displaced_count(), displaced_count) << c.name;
    EXPECT_EQ(views.displaced_data_count(), data_count) << c.name;
    EXPECT_GT(free_count, 0u) << c.name;
    if (std::string(c.name) == "another disk") {
      EXPECT_EQ(displaced_count, used.CountSet(0, kBitNotFound)) << "every used block is displaced";
      EXPECT_EQ(free_count, CountSetInView(d_ordinary, 0, d.blocks)) << "free target is the ordinary target";
    }
    // The displaced region holds exactly as many free targets as there are displaced blocks.
    const std::optional<uint32_t> region = views.DisplacedRegionEnd();
    if (displaced_count <= free_count) {
      ASSERT_TRUE(region) << c.name;
      EXPECT_EQ(views.free_target_map().CountSet(0, *region + d.common_offset), displaced_count) << c.name;
    } else {
      EXPECT_FALSE(region) << c.name;
    }
  }
}

// One search of a free place: its arguments and the start it gives.
struct SearchCase {
  uint32_t from, length, skip;
  std::optional<uint32_t> start;
};
using Search = std::optional<uint32_t> (ResizeViews::*)(uint32_t, uint32_t, uint32_t) const;

void ExpectSearches(const ResizeViews& views, Search search, std::initializer_list<SearchCase> cases) {
  for (const SearchCase& c : cases) {
    EXPECT_EQ((views.*search)(c.from, c.length, c.skip), c.start) << c.from << " " << c.length << " " << c.skip;
  }
}

TEST(JfsResizeViews, FreePageRunsAreCutFromFreeStretches) {
  ResizeLayout source = SmallLayout(100);
  ResizeLayout destination = SmallLayout(200, 124);  // another disk: free target = ordinary
  destination.inode_by_extent[64] = 32;             // [64, 80) an extent
  destination.imap_pages = {32, 36, 87};            // [87, 91) an inode-map page
  destination.inode_by_extent[104] = 64;            // [104, 120) an extent
  Bitmap used(124), data(100);
  ResizeViews views(&source, &used, &data, &destination);
  views.Count();
  // Stretches: [40, 64) of 24, [80, 87) of 7 = 2 bpp - 1, [91, 104) of 13, [120, 200) of 80.
  ExpectSearches(views, &ResizeViews::FindFreePageRun, {
      {0, 4, 0, 40},   {0, 4, 5, 60},   {0, 4, 6, 80},  // the 7-block stretch yields one run
      {0, 4, 7, 91},   {0, 4, 9, 99},   {0, 4, 10, 120}, {81, 4, 0, 81},   {0, 8, 2, 56},
      {0, 8, 3, 91},   {0, 8, 4, 120},  {150, 40, 0, 150}, {150, 60, 0, std::nullopt},     {0, 4, 40, std::nullopt},
  });
  views.set_remap_region_end(100);
  EXPECT_EQ(views.FindFreePageRun(0, 4, 0), 100u) << "runs start at the remap region's end";
  EXPECT_EQ(views.FindFreePageRun(0, 4, 1), 120u);
}

TEST(JfsResizeViews, ExtentPlacesInsideAndOutsideTheCommonArea) {
  // Shrink in place: the destination's blocks [40, 300) lie on source blocks
  // the source uses in part; beyond them the destination has only ordinary
  // blocks of its own.
  ResizeLayout source = SmallLayout(300);
  source.inode_by_extent[120] = 32;  // [120, 136) a source extent
  ResizeLayout destination = SmallLayout(400);
  destination.common_start = 40;
  destination.common_end = 300;
  Bitmap used = Bits(300, {{0, 44}, {60, 61}, {200, 300}}), data(300);
  ResizeViews views(&source, &used, &data, &destination);
  views.Count();
  ExpectSearches(views, &ResizeViews::FindExtentPlace, {
      {0, 16, 0, 44},    // [44, 60) is free in the source
      {0, 16, 1, 61},    // skip 1: the second acceptable run, after the used block 60
      {0, 16, 2, 77},    // [77, 93)
      {0, 16, 3, 93},    // [93, 109)
      {0, 16, 4, 136},   // [109, 125) meets the source extent at 120: past it
      {0, 16, 8, 300},   // four more in [136, 200), then outside the common area
      {100, 16, 0, 100}, {130, 16, 0, 136},
      {0, 100, 0, 300},  // no room inside for 100 blocks
      {0, 101, 0, std::nullopt},
  });
}

TEST(JfsResizeViews, ExtentPlacesOnAnotherDiskWrapAroundFrom) {
  ResizeLayout source = SmallLayout(100);
  ResizeLayout destination = SmallLayout(200, 124);
  destination.inode_by_extent[100] = 32;  // [100, 116)
  Bitmap used = Bits(124, {{0, 124}}), data(100);
  ResizeViews views(&source, &used, &data, &destination);
  views.Count();
  ExpectSearches(views, &ResizeViews::FindExtentPlace, {
      {0, 16, 0, 40},   {0, 16, 3, 116},  {0, 16, 7, 180},          {0, 16, 8, std::nullopt},
      {150, 16, 0, 150}, {150, 16, 2, 182},
      {150, 16, 3, 40},  // wraps to the start after [150, 166), [166, 182) and [182, 198)
      {190, 16, 0, 40},  {90, 16, 0, 116}, {0, 60, 0, 40}, {0, 61, 0, 116}, {0, 90, 0, std::nullopt},
  });
}

TEST(JfsResizeViews, CountedViewsAreRequiredBeforeSearches) {
  ResizeLayout source = SmallLayout(100), destination = SmallLayout(100);
  Bitmap used(100), data(100);
  ResizeViews views(&source, &used, &data, &destination);
  EXPECT_FALSE(views.counted());
  EXPECT_THROW((void)views.FindFreePageRun(0, 4, 0), Common::Error);
  EXPECT_THROW((void)views.DisplacedRegionEnd(), Common::Error);
}

}  // namespace
