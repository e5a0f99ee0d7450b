// HFS+ copy allocation: special-file runs (whole first, else the longest, at most so many extents, whole nodes), blocks the source still holds never given out, and a growing tree placed without covering its present blocks.
#include "engine/engine_errors.h"
#include "fs/hfsplus/structures/hfsplus_structures.h"
#include "fs/hfsplus/volume/hfsplus_block_numbering.h"
#include "fs/hfsplus/volume/hfsplus_copy.h"
#include "fs/hfsplus/volume/hfsplus_volume_bitmap_converter.h"
#include "tests/fs/hfsplus/hfsplus_error_text.h"
#include "tests/fs/hfsplus/hfsplus_mover_volume.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

using namespace resizer;
using namespace resizer::hfsplus;
using Runs = std::vector<std::pair<uint32_t, uint32_t>>;

// Two volumes of `blocks` blocks on other storage: one numbering.
BlockNumbering OtherStorage(uint32_t blocks) {
  VolumePlacement p;
  p.sector_size = 512;
  p.block_count = blocks;
  return BlockNumbering(p, p, 8);
}

// Every usable block used but the free runs given.
void LeaveFree(VolumeBitmapConverter& c, const Runs& free) {
  const BlockArea u = c.GetUsableArea();
  c.MarkDestination(u.first, u.GetLength(), true);
  for (const auto& r : free) c.MarkDestination(r.first, r.second, false);
}

Runs ListOf(const ExtentsDescriptorArray& list) {
  Runs out;
  for (uint32_t i = 0; i < list.GetCount(); ++i) out.push_back({list.GetExtent(i).start_block, list.GetExtent(i).block_count});
  return out;
}

// The runs a special file is given: the first run that holds it whole,
// else the longest runs first (sorted by block), never more extents than
// allowed and only whole units; a request that does not fit takes nothing.
TEST(HfsPlusCopyAllocation, SpecialFileRuns) {
  struct Case {
    const char* what;
    Runs free;
    uint32_t count, unit, max_extents;
    Runs expected;  // empty: refused
  } cases[] = {
      {"whole in the first run that holds it", {{100, 4}, {200, 12}, {300, 20}}, 10, 1, 8, {{200, 10}}},
      {"the longest runs first", {{100, 4}, {200, 6}, {300, 7}}, 10, 1, 8, {{200, 3}, {300, 7}}},
      {"one block short", {{100, 2}, {200, 3}, {300, 4}}, 10, 1, 8, {}},
      {"one extent allowed, two needed", {{100, 4}, {200, 6}}, 8, 1, 1, {}},
      {"one extent allowed and one run holds it", {{100, 4}, {200, 6}}, 6, 1, 1, {{200, 6}}},
      {"whole units: a run of 3 holds none of 4", {{100, 3}, {200, 9}}, 8, 4, 8, {{200, 8}}},
      {"whole units: 3 and 9 give 8 of 16", {{100, 3}, {200, 9}}, 16, 4, 8, {}},
      {"nine runs for an extents file of eight", {{100, 1}, {102, 1}, {104, 1}, {106, 1}, {108, 1}, {110, 1}, {112, 1},
                                                  {114, 1}, {116, 1}}, 9, 1, 8, {}},
      {"eight runs for an extents file of eight", {{100, 1}, {102, 1}, {104, 1}, {106, 1}, {108, 1}, {110, 1}, {112, 1},
                                                   {114, 1}}, 8, 1, 8, {{100, 1}, {102, 1}, {104, 1}, {106, 1}, {108, 1},
                                                                        {110, 1}, {112, 1}, {114, 1}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const BlockNumbering n = OtherStorage(1000);
    VolumeBitmapConverter c(n, nullptr);
    LeaveFree(c, k.free);
    const uint32_t free_before = c.GetDestinationFreeCount();
    ExtentsDescriptorArray out;
    const bool ok = c.AllocateForSpecialFile(k.count, k.unit, k.max_extents, out);
    EXPECT_EQ(ok, !k.expected.empty());
    EXPECT_EQ(ListOf(out), k.expected);
    EXPECT_EQ(c.GetDestinationFreeCount(), free_before - (ok ? k.count : 0));
  }
}

// On other storage a block keeps its number: a block the source still
// holds (data not yet copied, or kept by its fork) is never given out,
// and one the source gave up is.
TEST(HfsPlusCopyAllocation, BlocksTheSourceHoldsAreNotGivenOut) {
  const BlockNumbering n = OtherStorage(1000);
  VolumeBitmapConverter c(n, nullptr);
  LeaveFree(c, {{100, 10}});
  Bitmap used(1000);
  used.MarkRange(100, 104, true);
  c.LoadSourceBitmap(used);
  c.MarkKept(108, 1);
  ExtentsDescriptorArray out;
  c.AllocateForFork(40, 6, out);
  EXPECT_EQ(out.GetCount(), 0u);  // only 5 left: 104-107 and 109
  c.AllocateForFork(40, 5, out);
  EXPECT_EQ(ListOf(out), (Runs{{104, 4}, {109, 1}}));
  c.MarkSource(100, 4, false);
  out.Clear();
  EXPECT_TRUE(c.AllocateForSpecialFile(4, 1, 1, out));
  EXPECT_EQ(ListOf(out), (Runs{{100, 4}}));
}

// A tree growing on the destination: blocks after its last extent join it;
// the extents file at 8 extents is placed anew whole in blocks that are not
// its present ones, which are freed after; with no room nothing changes.
TEST(HfsPlusCopyAllocation, AGrowingTreeNeverCoversItsPresentBlocks) {
  hfsplus_test::MoverVolume v(64 << 20);
  ExtentsOverflowFile& tree = *v.extents;
  const uint32_t blocks = v.manipulator->GetTotalBlocks();
  struct Case {
    const char* what;
    Runs present;
    Runs free;
    uint32_t grow;
    Runs expected;  // empty: refused
  } cases[] = {
      {"appended to its last extent", {{1000, 8}}, {{1008, 20}}, 4, {{1000, 12}}},
      {"a new extent after its last", {{1000, 8}}, {{3000, 20}}, 4, {{1000, 8}, {3000, 4}}},
      {"placed anew past 8 extents", {{1000, 1}, {1002, 1}, {1004, 1}, {1006, 1}, {1008, 1}, {1010, 1}, {1012, 1}, {1014, 1}},
       {{3000, 4}, {5000, 12}}, 4, {{5000, 12}}},
      {"no room", {{1000, 8}}, {{3000, 2}}, 4, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const BlockNumbering n = OtherStorage(blocks);
    VolumeBitmapConverter c(n, nullptr);
    LeaveFree(c, k.free);
    ExtentsDescriptorArray& now = tree.GetSecondExtents();
    now.Clear();
    for (const auto& r : k.present) {
      now.AddExtent(r.first, r.second);
    }
    now.SetVolumeIndex(kDestinationVolume);
    tree.SetDataMoved();
    if (k.expected.empty()) {
      EXPECT_EQ(hfsplus_test::ErrorTextOf([&] { GrowBTreeFile(tree, c, k.grow); }),
                "Internal error: Destination volume is too low");
      EXPECT_EQ(ListOf(tree.GetCurrentExtents()), k.present);
      for (const auto& r : k.present) EXPECT_TRUE(c.IsDestinationUsed(r.first));
      continue;
    }
    GrowBTreeFile(tree, c, k.grow);
    EXPECT_EQ(ListOf(tree.GetCurrentExtents()), k.expected);
    for (const auto& r : k.expected)
      for (uint32_t b = r.first; b < r.first + r.second; ++b) EXPECT_TRUE(c.IsDestinationUsed(b)) << b;
    if (k.present.size() == 8) {
      for (const auto& r : k.present) EXPECT_FALSE(c.IsDestinationUsed(r.first)) << r.first;
    }
  }
}

}  // namespace
