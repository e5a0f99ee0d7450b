// The translation table: lookups, merging adjacent runs, refusing overlaps, the flat builds, and the copy order on one disk.
#include "engine/translation_table.h"

#include "error_text.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace resizer;
using engine_test::ExpectInternalError;

TranslationRun Moved(uint64_t old_first, uint64_t new_first, uint64_t length) {
  return {BlockIndex(old_first), BlockIndex(new_first), length};
}

TEST(TranslationTableTest, LookupGivesTheNewPlaceOrNothing) {
  TranslationTable t;
  EXPECT_FALSE(t.Lookup(BlockIndex(0)).has_value());
  t.Add(BlockIndex(10), BlockIndex(100), 5);
  t.Add(BlockIndex(20), BlockIndex(3), 2);
  t.Add(BlockIndex(4), BlockIndex(4), 0);  // nothing
  EXPECT_EQ(t.Lookup(BlockIndex(10)), BlockIndex(100));
  EXPECT_EQ(t.Lookup(BlockIndex(14)), BlockIndex(104));
  EXPECT_EQ(t.Lookup(BlockIndex(21)), BlockIndex(4));
  for (uint64_t notmoved : {0u, 4u, 9u, 15u, 19u, 22u}) EXPECT_FALSE(t.Lookup(BlockIndex(notmoved))) << notmoved;
  EXPECT_EQ(t.BlockCount(), 7u);
  EXPECT_EQ(t.RunCount(), 2u);
  EXPECT_EQ(t.Runs(), (std::vector<TranslationRun>{Moved(10, 100, 5), Moved(20, 3, 2)}));
  EXPECT_EQ(t.RunHolding(BlockIndex(12)), Moved(10, 100, 5));
  t.Clear();
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(t.BlockCount(), 0u);
}

TEST(TranslationTableTest, AdjacentRunsMergeOnlyWhenBothNumberingsContinue) {
  struct Case {
    const char* name;
    std::vector<TranslationRun> added;
    std::vector<TranslationRun> runs;
  } cases[] = {
      {"after", {Moved(0, 50, 4), Moved(4, 54, 2)}, {Moved(0, 50, 6)}},
      {"before", {Moved(4, 54, 2), Moved(0, 50, 4)}, {Moved(0, 50, 6)}},
      {"bridge", {Moved(0, 50, 4), Moved(8, 58, 1), Moved(4, 54, 4)}, {Moved(0, 50, 9)}},
      {"old adjacent, new not", {Moved(0, 50, 4), Moved(4, 60, 2)}, {Moved(0, 50, 4), Moved(4, 60, 2)}},
      {"new adjacent, old not", {Moved(0, 50, 4), Moved(5, 54, 2)}, {Moved(0, 50, 4), Moved(5, 54, 2)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TranslationTable t;
    uint64_t blocks = 0;
    for (const TranslationRun& r : c.added) {
      t.Add(r.old_first, r.new_first, r.length);
      blocks += r.length;
    }
    EXPECT_EQ(t.Runs(), c.runs);
    EXPECT_EQ(t.BlockCount(), blocks);
  }
}

TEST(TranslationTableTest, OverlapsOnEitherSideAreRefusedAndLeaveTheTable) {
  struct Case {
    const char* name;
    TranslationRun run;
  } cases[] = {
      {"old inside", Moved(12, 200, 1)},   {"old over the start", Moved(8, 200, 3)},
      {"old over the end", Moved(14, 200, 3)}, {"old around", Moved(5, 200, 20)},
      {"new inside", Moved(40, 102, 1)},   {"new over the start", Moved(40, 98, 3)},
      {"new over the end", Moved(40, 104, 2)}, {"new around", Moved(40, 90, 30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TranslationTable t;
    t.Add(BlockIndex(10), BlockIndex(100), 5);
    ExpectInternalError([&] { t.Add(c.run.old_first, c.run.new_first, c.run.length); },
                        "Internal error: translation runs overlap");
    EXPECT_EQ(t.Runs(), (std::vector<TranslationRun>{Moved(10, 100, 5)}));
  }
  TranslationTable t;
  ExpectInternalError([&] { t.Add(BlockIndex(UINT64_MAX - 1), BlockIndex(0), 4); },
                      "Internal error: translation run too long");
}

// The flat sorted build answers as the maps do for the same runs, and
// keeps its refusals: runs out of old order at once, two runs into one
// place at the first query, and an Add after it goes on from its runs.
TEST(TranslationTableTest, FlatSortedBuildAnswersAsTheMaps) {
  const std::vector<TranslationRun> added = {Moved(0, 50, 4), Moved(4, 54, 2), Moved(8, 3, 1),
                                             Moved(9, 70, 3), Moved(12, 73, 1), Moved(20, 20, 5)};
  TranslationTable flat, maps;
  for (const TranslationRun& r : added) {
    flat.AppendSorted(r.old_first, r.new_first, r.length);
    maps.Add(r.old_first, r.new_first, r.length);
  }
  EXPECT_EQ(flat.Runs(), maps.Runs());
  EXPECT_EQ(flat.Runs(), (std::vector<TranslationRun>{Moved(0, 50, 6), Moved(8, 3, 1), Moved(9, 70, 4), Moved(20, 20, 5)}));
  EXPECT_EQ(flat.RunCount(), maps.RunCount());
  EXPECT_EQ(flat.BlockCount(), maps.BlockCount());
  for (uint64_t b = 0; b < 30; ++b) {
    SCOPED_TRACE(b);
    EXPECT_EQ(flat.Lookup(BlockIndex(b)), maps.Lookup(BlockIndex(b)));
    EXPECT_EQ(flat.RunHolding(BlockIndex(b)), maps.RunHolding(BlockIndex(b)));
  }
  const LayoutPlacement from{0, 1}, to{0, 1};
  EXPECT_EQ(flat.CopyOrder(from, to), maps.CopyOrder(from, to));

  flat.Add(BlockIndex(6), BlockIndex(56), 2);  // continues the first run in both numberings
  EXPECT_EQ(flat.Runs().front(), Moved(0, 50, 8));
  EXPECT_EQ(flat.BlockCount(), maps.BlockCount() + 2);

  TranslationTable backwards;
  backwards.AppendSorted(BlockIndex(10), BlockIndex(100), 5);
  ExpectInternalError([&] { backwards.AppendSorted(BlockIndex(12), BlockIndex(200), 1); },
                      "Internal error: translation runs out of order");
  TranslationTable into_one_place;
  into_one_place.AppendSorted(BlockIndex(10), BlockIndex(100), 5);
  into_one_place.AppendSorted(BlockIndex(20), BlockIndex(103), 1);
  ExpectInternalError([&] { (void)into_one_place.Lookup(BlockIndex(10)); }, "Internal error: translation runs overlap");
  into_one_place.Clear();
  EXPECT_TRUE(into_one_place.empty());
  EXPECT_FALSE(into_one_place.Lookup(BlockIndex(10)).has_value());
}

// The one-step flat build answers as the run-by-run one, merging and
// dropping as it does, and refuses what it refuses, leaving no runs.
TEST(TranslationTableTest, AssignedSortedRunsAnswerAsAppendedOnes) {
  const std::vector<TranslationRun> runs = {Moved(0, 50, 4), Moved(4, 54, 2), Moved(6, 90, 0), Moved(8, 3, 1),
                                            Moved(9, 70, 3), Moved(12, 73, 1), Moved(20, 20, 5)};
  TranslationTable assigned, appended;
  assigned.AssignSorted(runs);
  for (const TranslationRun& r : runs) appended.AppendSorted(r.old_first, r.new_first, r.length);
  EXPECT_EQ(assigned.Runs(), appended.Runs());
  EXPECT_EQ(assigned.RunCount(), 4u);
  EXPECT_EQ(assigned.BlockCount(), appended.BlockCount());
  for (uint64_t b = 0; b < 30; ++b) EXPECT_EQ(assigned.Lookup(BlockIndex(b)), appended.Lookup(BlockIndex(b))) << b;

  TranslationTable t;
  ExpectInternalError([&] { t.AssignSorted({Moved(10, 100, 5), Moved(12, 200, 1)}); },
                      "Internal error: translation runs out of order");
  EXPECT_TRUE(t.empty());
  ExpectInternalError([&] { t.AssignSorted({Moved(~uint64_t{0} - 1, 0, 4)}); },
                      "Internal error: translation run too long");
  t.AssignSorted({Moved(10, 100, 5), Moved(20, 103, 1)});
  ExpectInternalError([&] { (void)t.Lookup(BlockIndex(10)); }, "Internal error: translation runs overlap");
  t.AssignSorted({});
  EXPECT_TRUE(t.empty());
  EXPECT_FALSE(t.Lookup(BlockIndex(10)).has_value());
}

TEST(TranslationTableTest, CopyOrderOnOneDisk) {
  const LayoutPlacement same{1000, 8};
  struct Case {
    const char* name;
    LayoutPlacement from, to;
    std::vector<TranslationRun> added;
    std::vector<TranslationRun> order;
  } cases[] = {
      // A volume moved up: highest run first; down: lowest first.
      {"up", same, {1003, 8}, {Moved(0, 0, 4), Moved(6, 6, 2), Moved(10, 10, 5)}, {Moved(10, 10, 5), Moved(6, 6, 2), Moved(0, 0, 4)}},
      {"down", same, {997, 8}, {Moved(0, 0, 4), Moved(6, 6, 2), Moved(10, 10, 5)}, {Moved(0, 0, 4), Moved(6, 6, 2), Moved(10, 10, 5)}},
      // Within one layout: falling runs first when that is safe...
      {"fall then rise", same, same, {Moved(2, 0, 2), Moved(5, 9, 3)}, {Moved(2, 0, 2), Moved(5, 9, 3)}},
      // ... rising first when a falling run writes where a rising one reads.
      {"rise then fall", same, same, {Moved(0, 20, 2), Moved(10, 0, 2)}, {Moved(0, 20, 2), Moved(10, 0, 2)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TranslationTable t;
    for (const TranslationRun& r : c.added) t.Add(r.old_first, r.new_first, r.length);
    EXPECT_EQ(t.CopyOrder(c.from, c.to), c.order);
  }
  // Two runs exchanging places have no safe order.
  TranslationTable swap;
  swap.Add(BlockIndex(0), BlockIndex(10), 2);
  swap.Add(BlockIndex(10), BlockIndex(0), 2);
  ExpectInternalError([&] { swap.CopyOrder(same, same); }, "Internal error: translation runs cross");
  // A run moving up by part of a block copies downward; staying or moving down, upward.
  EXPECT_TRUE(TranslationTable::CopiesDownward(Moved(0, 0, 4), same, {1001, 8}));
  EXPECT_FALSE(TranslationTable::CopiesDownward(Moved(0, 0, 4), same, same));
  EXPECT_FALSE(TranslationTable::CopiesDownward(Moved(1, 0, 4), same, {1007, 8}));
}

}  // namespace
