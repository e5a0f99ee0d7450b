// Counted bitmaps, scaled views, windows, offset views, unions, intersections and differences against a naive reference.
#include "engine/counted_bitmap.h"

#include <gtest/gtest.h>

#include <random>

#include "bitmap_reference.h"
#include "engine/bitmap_views.h"

namespace {

using namespace bitmap_test;

constexpr int kQueries = 24;

TEST(CountedBitmapPropertyTest, PlainBitmapAndItsCountedView) {
  std::mt19937 rng(1);
  for (int round = 0; round < 1200; ++round) {
    Bits bits = RandomBits(rng, RandomSize(rng, 100000));
    Bitmap bitmap = MakeBitmap(bits);
    const uint32_t size = static_cast<uint32_t>(bits.size());
    Reference ref(0, size, Expect(size + 300, [&](uint32_t i) { return At(bits, i); }));
    SCOPED_TRACE(testing::Message() << "round " << round << " size " << size);
    CheckView(bitmap, ref, rng, kQueries);
    CountedBitmap counted(&bitmap);
    CheckView(counted, ref, rng, kQueries);
    ASSERT_EQ(counted.EstimateMinimalSize(), bitmap.EstimateMinimalSize());
    if (HasFatalFailure()) return;
  }
}

TEST(CountedBitmapPropertyTest, ScaledViewAnswersInUnits) {
  std::mt19937 rng(2);
  const uint32_t scales[] = {1, 2, 3, 8, 13, 64};
  for (int round = 0; round < 500; ++round) {
    uint32_t scale = scales[round % 6];
    Bits bits = RandomBits(rng, RandomSize(rng, 200000 / scale));
    Bitmap bitmap = MakeBitmap(bits);
    CountedBitmap counted(&bitmap);
    ScaledCountedBitmap scaled(&counted, scale);
    const uint32_t units = static_cast<uint32_t>(bits.size()) * scale;
    Reference ref(0, units, Expect(units + 300, [&](uint32_t u) { return At(bits, u / scale); }));
    SCOPED_TRACE(testing::Message() << "round " << round << " scale " << scale << " bits " << bits.size());
    CheckView(scaled, ref, rng, kQueries);
    // The same over a window that starts above 0.
    const uint32_t offset = 1 + round % 200;
    BitmapWindow window(&bitmap, offset);
    CountedBitmap counted_window(&window);
    ScaledCountedBitmap scaled_window(&counted_window, scale);
    const uint32_t wend = (static_cast<uint32_t>(bits.size()) + offset) * scale;
    Reference wref(offset * scale, std::max(wend, offset * scale), Expect(wend + 300, [&](uint32_t u) {
      return u / scale >= offset && At(bits, u / scale - offset);
    }));
    CheckView(scaled_window, wref, rng, kQueries);
    if (HasFatalFailure()) return;
  }
}

TEST(CountedBitmapPropertyTest, WindowsAndOffsetViews) {
  std::mt19937 rng(3);
  const uint32_t offsets[] = {0, 1, 7, 127, 128, 129, 1000, 70001};
  for (int round = 0; round < 500; ++round) {
    uint32_t offset = offsets[round % 8];
    Bits bits = RandomBits(rng, RandomSize(rng, 60000));
    Bitmap bitmap = MakeBitmap(bits);
    const uint32_t end = static_cast<uint32_t>(bits.size()) + offset;
    Reference ref(offset, end, Expect(end + 300, [&](uint32_t i) { return i >= offset && At(bits, i - offset); }));
    SCOPED_TRACE(testing::Message() << "round " << round << " offset " << offset << " bits " << bits.size());
    BitmapWindow window(&bitmap, offset);
    CheckView(window, ref, rng, kQueries);
    CountedBitmap counted_window(&window);  // the counted window ("ScaledBitmapWindow")
    CheckView(counted_window, ref, rng, kQueries);
    CountedBitmap counted(&bitmap);
    BitmapOffsetView shifted_counted(&counted, offset);  // offset view over a counted bitmap
    CheckView(shifted_counted, ref, rng, kQueries);
    if (HasFatalFailure()) return;
  }
}

TEST(CountedBitmapPropertyTest, UnionOfTwoBitmaps) {
  std::mt19937 rng(4);
  for (int round = 0; round < 500; ++round) {
    Bits a = RandomBits(rng, RandomSize(rng, 50000));
    Bits b = RandomBits(rng, RandomSize(rng, 50000));
    Bitmap ba = MakeBitmap(a), bb = MakeBitmap(b);
    BitmapUnion both(&ba, &bb);
    const uint32_t end = static_cast<uint32_t>(std::max(a.size(), b.size()));
    Reference ref(0, end, Expect(end + 300, [&](uint32_t i) { return At(a, i) || At(b, i); }));
    SCOPED_TRACE(testing::Message() << "round " << round << " sizes " << a.size() << " " << b.size());
    CheckView(both, ref, rng, kQueries);
    ASSERT_EQ(both.EstimateMinimalSize(), EstimateMinimalSizeInView(ref));
    CountedBitmap counted(&both);
    CheckView(counted, ref, rng, kQueries);
    BitmapOffsetView shifted(&both, 300);
    Reference shifted_ref(300, end + 300,
                          Expect(end + 600, [&](uint32_t i) { return i >= 300 && (At(a, i - 300) || At(b, i - 300)); }));
    CheckView(shifted, shifted_ref, rng, kQueries);
    if (HasFatalFailure()) return;
  }
}

TEST(CountedBitmapPropertyTest, IntersectionsAndDifferencesOfViews) {
  std::mt19937 rng(5);
  for (int round = 0; round < 400; ++round) {
    Bits a = RandomBits(rng, RandomSize(rng, 20000));
    Bits b = RandomBits(rng, RandomSize(rng, 20000));
    Bits c = RandomBits(rng, RandomSize(rng, 20000));
    Bitmap ba = MakeBitmap(a), bb = MakeBitmap(b), bc = MakeBitmap(c);
    const uint32_t offset = round % 3 == 0 ? 0 : 77 * (round % 5);
    BitmapWindow wb(&bb, offset);  // B shifted up
    const uint32_t ea = static_cast<uint32_t>(a.size());
    const uint32_t eb = static_cast<uint32_t>(b.size()) + offset;
    auto in_b = [&](uint32_t i) { return i >= offset && At(b, i - offset); };
    SCOPED_TRACE(testing::Message() << "round " << round << " sizes " << a.size() << " " << b.size() << " "
                                    << c.size() << " offset " << offset);

    BitmapIntersection both(&ba, &wb);
    const uint32_t iend = std::min(ea, eb);
    const uint32_t ibegin = std::min(offset, iend);
    Reference iref(ibegin, iend, Expect(std::max(ea, eb) + 300, [&](uint32_t i) { return At(a, i) && in_b(i); }));
    CheckView(both, iref, rng, kQueries / 2);
    CountedBitmap counted_both(&both);
    CheckView(counted_both, iref, rng, kQueries);

    BitmapDifference only_a(&ba, &wb);
    Reference dref(0, ea, Expect(std::max(ea, eb) + 300, [&](uint32_t i) { return At(a, i) && !in_b(i); }));
    CheckView(only_a, dref, rng, kQueries / 2);
    CountedBitmap counted_only_a(&only_a);
    CheckView(counted_only_a, dref, rng, kQueries);

    BitmapDifference3 only_a3(&ba, &wb, &bc);
    Reference d3ref(0, ea, Expect(std::max(ea, eb) + 300,
                                  [&](uint32_t i) { return At(a, i) && !in_b(i) && !At(c, i); }));
    CountedBitmap counted_only_a3(&only_a3);
    CheckView(counted_only_a3, d3ref, rng, kQueries);
    if (HasFatalFailure()) return;
  }
}

// A processor-style view that offers only Begin, End and Test.
struct PredicateView {
  uint32_t begin, end;
  bool Test(uint32_t i) const { return i >= begin && i < end && ((i * 2654435761u) >> 29) < 3; }
  uint32_t Begin() const { return begin; }
  uint32_t End() const { return end; }
};

TEST(CountedBitmapPropertyTest, ViewsWithOnlyATest) {
  std::mt19937 rng(6);
  for (int round = 0; round < 200; ++round) {
    uint32_t begin = std::uniform_int_distribution<uint32_t>(0, 3000)(rng);
    PredicateView view{begin, begin + RandomSize(rng, 40000)};
    Reference ref(view.begin, view.end, Expect(view.end + 300, [&](uint32_t i) { return view.Test(i); }));
    SCOPED_TRACE(testing::Message() << "round " << round << " [" << view.begin << ", " << view.end << ")");
    CountedBitmap counted(&view);
    CheckView(counted, ref, rng, kQueries);
    if (HasFatalFailure()) return;
  }
}

// ---- Cases that pin particular answers ----------------------------------------

TEST(CountedBitmapTest, ShortGroupsFullGroupsAndTheTable) {
  struct Case {
    uint32_t size;
    uint32_t set_from, set_to;  // the set bits
    uint32_t groups;
    uint32_t last_entry;  // the table's last entry
  };
  const Case cases[] = {
      {0, 0, 0, 0, 0},          // empty: entries 0, 0
      {100, 0, 100, 0, 128},    // shorter than a group, all set: 0 and 128
      {100, 10, 20, 0, 10},     // shorter than a group: 0 and its count
      {172, 128, 172, 1, 128},  // a last group of 44 bits, all set, counts 128
      {256, 0, 0, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Bitmap bitmap(c.size);
    bitmap.MarkRange(c.set_from, c.set_to, true);
    CountedBitmap counted(&bitmap);
    EXPECT_EQ(counted.Groups(), c.groups);
    EXPECT_EQ(counted.TableEntry(0), 0u);
    EXPECT_EQ(counted.TableEntry(c.groups + 1), c.last_entry);
    EXPECT_EQ(counted.CountSet(0, kBitNotFound), c.set_to - c.set_from);
    uint32_t n = c.set_to - c.set_from;
    EXPECT_EQ(counted.FindNthSet(0, n, kBitNotFound), kBitNotFound);  // never at or beyond End
    if (n != 0) {
      EXPECT_EQ(counted.FindNthSet(0, n - 1, kBitNotFound), c.set_to - 1);
    }
  }
}

TEST(CountedBitmapTest, ClearSearchRunsPastTheEnd) {
  Bitmap full(100);
  full.MarkRange(0, 100, true);
  CountedBitmap counted(&full);
  for (uint32_t n : {0u, 1u, 500u}) {
    EXPECT_EQ(full.FindNthClear(0, n, kBitNotFound), 100 + n);
    EXPECT_EQ(counted.FindNthClear(0, n), 100 + n);
  }
  EXPECT_EQ(counted.FindNthClear(0xFFFFFFF0u, 100), kBitNotFound);  // beyond 32 bits
  EXPECT_EQ(full.FindNthClear(0, 5, 104), kBitNotFound);           // the limit is honoured
}

TEST(CountedBitmapTest, ScaledViewOfOneSetBit) {
  Bitmap bitmap(4);
  bitmap.Set(1, true);
  CountedBitmap counted(&bitmap);
  ScaledCountedBitmap scaled(&counted, 8);  // "CountedBitmapWindow"
  EXPECT_EQ(scaled.CountSet(4, 20), 8u);
  EXPECT_EQ(scaled.FindNthSet(0, 3, 100), 11u);
  EXPECT_EQ(scaled.FindNthSet(0, 8, 100), kBitNotFound);
  EXPECT_EQ(scaled.FindNthClear(8, 0), 16u);
  EXPECT_EQ(scaled.FindNthSet(9, 0, 10), 9u);
  EXPECT_EQ(scaled.FindNthSet(9, 1, 10), kBitNotFound);  // inside one bit, still bounded by `to`
  ScaledCountedBitmap zero_scale(&counted, 0);            // a scale of 0 is taken as 1
  EXPECT_EQ(zero_scale.Scale(), 1u);
}

TEST(BitmapViewsTest, OffsetViewIsClearBelowItsOffsetAndBeyondItsEnd) {
  Bitmap bitmap(1000);
  bitmap.MarkRange(0, 1000, true);
  BitmapOffsetView shifted(&bitmap, 500);
  EXPECT_EQ(shifted.Begin(), 500u);
  EXPECT_EQ(shifted.End(), 1500u);
  EXPECT_FALSE(shifted.Test(499));
  EXPECT_TRUE(shifted.Test(500));
  EXPECT_TRUE(shifted.Test(1499));
  EXPECT_FALSE(shifted.Test(1500));
  EXPECT_EQ(shifted.FindNthClear(0, 600), 1600u);
  // An offset that carries the end past 32 bits: positions that wrap are not bits.
  BitmapOffsetView high(&bitmap, 0xFFFFFF00u);
  EXPECT_EQ(high.End(), 0xFFFFFFFFu);
  EXPECT_FALSE(high.Test(5));
  EXPECT_TRUE(high.Test(0xFFFFFF00u));
  EXPECT_EQ(high.CountSet(0, kBitNotFound), 0xFFu);
}

TEST(CountedBitmapTest, PositionsAtTheTopOfThe32BitRange) {
  Bitmap bitmap(65536);
  bitmap.MarkRange(0, 65536, true);
  bitmap.Set(100, false);
  BitmapWindow window(&bitmap, 0xFFFF0000u);  // its end would be 2^32: cut at 0xFFFFFFFF
  CountedBitmap counted(&window);
  EXPECT_EQ(counted.End(), 0xFFFFFFFFu);
  EXPECT_EQ(counted.CountSet(0, kBitNotFound), 65534u);
  EXPECT_EQ(counted.FindNthSet(0, 65533, kBitNotFound), 0xFFFFFFFEu);
  EXPECT_EQ(counted.FindNthSet(0, 65534, kBitNotFound), kBitNotFound);
  EXPECT_EQ(counted.FindNthClear(5, 0), 5u);
  EXPECT_EQ(counted.FindNthClear(0xFFFF0000u, 0), 0xFFFF0064u);
  EXPECT_EQ(counted.FindNthClear(0xFFFF0000u, 1), kBitNotFound);  // would lie beyond 32 bits
  ScaledCountedBitmap scaled(&counted, 2);
  EXPECT_EQ(scaled.End(), 0xFFFFFFFFu);
  EXPECT_EQ(scaled.CountSet(0, 0xFFFFFFFFu), 0u);  // every used unit lies beyond 32 bits
  EXPECT_EQ(scaled.FindNthClear(0xFFFFFFF0u, 100), kBitNotFound);
}

TEST(BitmapViewsTest, IntersectionBoundsAndEmptyRanges) {
  Bitmap a(300), b(200);
  a.MarkRange(0, 300, true);
  b.MarkRange(0, 200, true);
  BitmapWindow wb(&b, 250);  // covers [250, 450)
  BitmapIntersection both(&a, &wb);
  EXPECT_EQ(both.Begin(), 250u);
  EXPECT_EQ(both.End(), 300u);
  EXPECT_EQ(both.CountSet(0, kBitNotFound), 50u);
  BitmapWindow far(&b, 1000);
  BitmapIntersection none(&a, &far);  // disjoint: begin is cut to the end
  EXPECT_EQ(none.Begin(), 300u);
  EXPECT_EQ(none.End(), 300u);
  EXPECT_EQ(none.FindNthSet(0, 0, kBitNotFound), kBitNotFound);
  CountedBitmap counted(&none);
  EXPECT_EQ(counted.CountSet(0, kBitNotFound), 0u);
  EXPECT_EQ(counted.FindNthSet(10, 0, 5), kBitNotFound);  // to below from
}

TEST(BitmapViewsTest, EstimateMinimalSize) {
  struct Case {
    std::vector<uint32_t> first, second;
    uint32_t expected;
  };
  const Case cases[] = {
      {{}, {}, 0},
      {{0, 1, 2}, {3, 4}, 5},  // N set positions exactly 0 .. N - 1
      {{0, 1, 2}, {9}, 5},     // one at N + 5 with the others packed: N + 1
      {{7}, {}, 2},
  };
  for (const Case& c : cases) {
    Bitmap a(64), b(16);
    for (uint32_t i : c.first) a.Set(i, true);
    for (uint32_t i : c.second) b.Set(i, true);
    BitmapUnion both(&a, &b);
    EXPECT_EQ(both.EstimateMinimalSize(), c.expected);
    EXPECT_EQ(EstimateMinimalSizeInView(both), c.expected);
    Bitmap merged(64);
    for (uint32_t i : c.first) merged.Set(i, true);
    for (uint32_t i : c.second) merged.Set(i, true);
    EXPECT_EQ(merged.EstimateMinimalSize(), c.expected);
  }
}

TEST(BitmapViewsTest, UnionFollowsResizedBitmapsAfterUpdate) {
  Bitmap a(10), b(20);
  b.Set(15, true);
  BitmapUnion both(&a, &b);
  EXPECT_EQ(both.End(), 20u);
  b.Reset(40);
  b.Set(35, true);
  both.Update();
  EXPECT_EQ(both.End(), 40u);
  EXPECT_EQ(both.FindNthSet(0, 0, kBitNotFound), 35u);
}

}  // namespace
