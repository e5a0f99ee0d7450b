// The JFS resize planning steps: a destination too small refused, page runs required before writing, and directory pages that stay, move or are incomplete.
#include "fs/jfs/jfs_resize_plan.h"
#include "tests/fs/jfs/jfs_resize_test_support.h"

#include "tests/engine/error_text.h"

#include <gtest/gtest.h>

namespace {

using engine_test::ExpectInternalError;
using jfs_test::Bits;
using jfs_test::SmallLayout;
using resizer::jfs::CountInPlaceDirectoryPages;
using resizer::jfs::RequirePageRuns;
using resizer::jfs::ResizeLayout;
using resizer::jfs::ResizeViews;
using resizer::jfs::SetDisplacedRegion;

constexpr const char* kDefrag = "Internal error: Resize canceled: try JFS defragfs tool first";

TEST(JfsResizePlan, DestinationTooSmallAndPageRunsMissingAreRefused) {
  // Shrink in place from 300 to 100 blocks: 60 free targets in [40, 100).
  struct Case {
    const char* name;
    uint32_t used_from, used_to;  // blocks at 200 and above are displaced
    uint32_t pages;
    bool fits, runs_fit;
  };
  const Case cases[] = {
      {"all displaced fit, pages fit", 200, 240, 5, true, true},
      {"all displaced fit, one page too many", 200, 240, 6, true, false},
      {"displaced exactly fill", 200, 260, 0, true, true},
      {"displaced exactly fill, a page", 200, 260, 1, true, false},
      {"one displaced too many", 200, 261, 0, false, false},
  };
  for (const Case& c : cases) {
    ResizeLayout source = SmallLayout(300), destination = SmallLayout(100);
    Bitmap used = Bits(324, {{c.used_from, c.used_to}}), data(300);
    ResizeViews views(&source, &used, &data, &destination);
    views.Count();
    if (!c.fits) {
      ExpectInternalError([&] { SetDisplacedRegion(views); }, kDefrag);
      continue;
    }
    SetDisplacedRegion(views);
    EXPECT_EQ(views.remap_region_end(), 40 + (c.used_to - c.used_from)) << c.name;
    if (c.runs_fit) {
      EXPECT_NO_THROW(RequirePageRuns(views, c.pages, 4)) << c.name;
    } else {
      ExpectInternalError([&] { RequirePageRuns(views, c.pages, 4); }, kDefrag);
    }
  }
}

TEST(JfsResizePlan, DirectoryPagesThatStayMoveOrAreIncomplete) {
  // Grow in place from 200 to 400 blocks; the destination's inode extent at
  // [100, 116) lies under the dtree page at 100.
  ResizeLayout source = SmallLayout(200), destination = SmallLayout(400);
  destination.inode_by_extent[100] = 32;
  Bitmap used = Bits(224, {{60, 72}, {100, 104}, {120, 124}});
  Bitmap index = Bits(200, {{60, 68}, {100, 104}, {120, 124}});
  Bitmap data = Bits(200, {{60, 64}, {68, 72}, {100, 104}});
  ResizeViews views(&source, &used, &data, &destination);
  views.Count();
  // 60: a dtree page that stays; 64: an index-table page (not data); 100: a
  // dtree page under a destination extent; 120: an xtree page.
  EXPECT_EQ(CountInPlaceDirectoryPages(views, source, index, data), 1u);
  Bitmap torn = Bits(200, {{60, 66}});
  ExpectInternalError([&] { (void)CountInPlaceDirectoryPages(views, source, torn, data); },
                      "Internal error: incomplete dir page found");
  Bitmap at_end = Bits(200, {{198, 200}});
  ExpectInternalError([&] { (void)CountInPlaceDirectoryPages(views, source, at_end, data); },
                      "Internal error: incomplete dir page found");
}

}  // namespace
