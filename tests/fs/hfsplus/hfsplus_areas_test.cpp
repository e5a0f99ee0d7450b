// HFS+ areas: the arithmetic's edge table (intersection, difference, cutting, containment), copy pairs and the pair-cutting iterator.
#include "fs/hfsplus/structures/hfsplus_areas.h"

#include "tests/fs/hfsplus/hfsplus_error_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using namespace resizer::hfsplus;
using hfsplus_test::ErrorTextOf;

// Difference is symmetric and yields one area: the blocks of the longer area outside the shorter
// when the two share an end. [5, 7] and [5, 12] give [8, 12] in either order. It is empty when the
// areas only partly overlap, when one lies strictly inside the other (two pieces would remain),
// when they are equal, or when either is empty.
TEST(HfsPlusAreas, IntersectionAndDifferenceTable) {
  struct Case {
    BlockArea a, b, intersection, difference;
  };
  const Case cases[] = {
      {{1, 5}, {5, 10}, {5, 5}, {}},
      {{1, 4}, {5, 10}, {}, {}},
      {{3, 3}, {3, 9}, {3, 3}, {4, 9}},
      {{3, 9}, {}, {}, {}},
      {{}, {3, 9}, {}, {}},
      {{5, 7}, {5, 12}, {5, 7}, {8, 12}},
      {{5, 12}, {5, 7}, {5, 7}, {8, 12}},
      {{9, 12}, {5, 12}, {9, 12}, {5, 8}},
      {{5, 12}, {9, 12}, {9, 12}, {5, 8}},
      {{5, 9}, {6, 8}, {6, 8}, {}},
      {{4, 9}, {4, 9}, {4, 9}, {}},
      {{1, 3}, {0, 3}, {1, 3}, {}},  // [0, 0] reads as the empty area
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a.Intersection(c.b), c.intersection) << c.a.first << "-" << c.a.last << " " << c.b.first;
    EXPECT_EQ(c.b.Intersection(c.a), c.intersection);
    EXPECT_EQ(c.a.Difference(c.b), c.difference) << c.a.first << "-" << c.a.last << " " << c.b.first;
  }
  EXPECT_TRUE(BlockArea(1, 3).Difference(BlockArea(0, 3)).IsEmpty());
  // The 64-bit form computes the same way, beyond 32 bits.
  const SectorArea big(0x100000000ull, 0x100000009ull);
  // Cut to 32 bits, these bounds would become 5 and 0, so the expected area appears only if the
  // full width is kept.
  EXPECT_EQ(big.Intersection(SectorArea(0x100000005ull, 0x200000000ull)), SectorArea(0x100000005ull, 0x100000009ull));
  EXPECT_EQ(big.GetLength(), 10u);
}

TEST(HfsPlusAreas, CuttingAndContainment) {
  // CutHead returns up to n blocks from the front and leaves the remainder in the area itself, so
  // each row checks both halves and needs a fresh area.
  struct Cut {
    uint32_t n;
    BlockArea head, rest;
  };
  const Cut cuts[] = {
      {3, {10, 12}, {13, 19}},
      {10, {10, 19}, {}},
      {50, {10, 19}, {}},
      {0, {}, {10, 19}},  // taking nothing leaves the area whole
  };
  for (const Cut& c : cuts) {
    BlockArea x(10, 19);
    EXPECT_EQ(x.CutHead(c.n), c.head) << c.n;
    EXPECT_EQ(x, c.rest) << c.n;
  }
  BlockArea empty;
  EXPECT_TRUE(empty.CutHead(4).IsEmpty());

  // CutToLength keeps the start and can only shorten: 20 leaves the ten blocks as they are, 4
  // moves the end to 13.
  const struct {
    uint32_t n;
    BlockArea after;
  } lengths[] = {{0, {}}, {20, {10, 19}}, {10, {10, 19}}, {4, {10, 13}}};
  for (const auto& l : lengths) {
    BlockArea x(10, 19);
    x.CutToLength(l.n);
    EXPECT_EQ(x, l.after) << l.n;
  }

  // A range of no blocks counts as contained even at 20, just past the end. In the last row 11 +
  // 0xFFFFFFFF wraps to 10 in 32 bits, so a check on the wrapped sum would wrongly accept it.
  const struct {
    BlockArea area;
    uint32_t start, count;
    bool contained;
  } ranges[] = {
      {{10, 19}, 19, 1, true},         {{10, 19}, 19, 2, false},        {{10, 19}, 9, 1, false},
      {{10, 19}, 10, 10, true},        {{10, 19}, 20, 0, true},         {{}, 0, 1, true},
      {{1, 0xFFFFFFFF}, 0xFFFFFFFF, 1, true},  // no wrap at the top
      {{1, 0xFFFFFFFF}, 0xFFFFFFFF, 2, false}, {{10, 19}, 11, 0xFFFFFFFF, false},
  };
  for (const auto& r : ranges)
    EXPECT_EQ(r.area.ContainsRange(r.start, r.count), r.contained) << r.area.first << " " << r.start << "+" << r.count;
}

TEST(HfsPlusAreas, PairsAndTheirIterator) {
  // Both sides of a pair must have the same length; here 10 blocks meet 9.
  EXPECT_EQ(ErrorTextOf([] { BlockAreaPair p(BlockArea(0, 9), BlockArea(20, 28)); }), hfsplus_test::kConstructError);
  EXPECT_TRUE(BlockAreaPair().HasEmptyRange());
  EXPECT_FALSE(BlockAreaPair(BlockArea(1, 10), BlockArea(21, 30)).HasEmptyRange());

  // 10 blocks in steps of 4: pieces of 4, 4 and 2 at equal distances.
  std::vector<BlockAreaPair> pieces;
  for (AreaPartsLightIterator it(4, BlockAreaPair(BlockArea(1, 10), BlockArea(101, 110))); !it.IsAtEnd(); it.Next())
    pieces.push_back(it.GetPair());
  // The loop below indexes three pieces, so a wrong count has to stop the test here.
  ASSERT_EQ(pieces.size(), 3u);
  const BlockArea firsts[] = {{1, 4}, {5, 8}, {9, 10}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(pieces[i].GetFirstArea(), firsts[i]);
    EXPECT_EQ(pieces[i].GetSecondArea().first, firsts[i].first + 100);
    EXPECT_EQ(pieces[i].GetSecondArea().last, firsts[i].last + 100);
  }
  EXPECT_TRUE(AreaPartsLightIterator(4, BlockAreaPair()).IsAtEnd());
  // A step of 0 could never advance through the pair, so the constructor refuses it.
  EXPECT_EQ(ErrorTextOf([] { AreaPartsLightIterator it(0, BlockAreaPair(BlockArea(1, 2), BlockArea(3, 4))); }),
            hfsplus_test::kConstructError);

  AreaWithOffset w(BlockArea(5, 9), 7);
  EXPECT_FALSE(w != AreaWithOffset(BlockArea(5, 9), 0));  // offsets are not compared
  w.Clear();
  EXPECT_TRUE(w.IsEmpty());
  EXPECT_EQ(w.offset, 0u);

  // Marking is separate from the areas: filling the second one leaves the zone unmarked. At counts
  // from 0, so At(1) is the second area.
  VolumeArea<uint32_t> zone(3);
  zone.Second() = BlockArea(4, 8);
  EXPECT_FALSE(zone.IsMarked());
  zone.Mark();
  EXPECT_TRUE(zone.IsMarked());
  EXPECT_EQ(zone.At(1), BlockArea(4, 8));
  EXPECT_TRUE(zone.First().IsEmpty());
}

}  // namespace
