// The word-at-a-time next-set-bit scan of the Ext walks against Bitmap::FindNextSet, over seeded bitmaps of awkward lengths.
#include "fs/ext/ext_bit_scan.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// Every (from, to) of bitmaps whose lengths end inside a byte, on a byte and
// on a word, sparse and dense: the scan answers what FindNextSet answers.
TEST(ExtBitScan, NextSetBitEqualsFindNextSet) {
  for (uint32_t count : {1u, 7u, 8u, 9u, 63u, 64u, 65u, 130u, 200u}) {
    for (uint32_t density : {0u, 3u, 50u, 100u}) {
      std::mt19937 rng(count * 131 + density);
      Bitmap b;
      b.Reset(count);
      for (uint32_t i = 0; i < count; ++i)
        if (rng() % 100 < density) b.Set(i);
      for (uint32_t from = 0; from <= count; ++from)
        for (uint32_t to = from; to <= count + 70; ++to)
          ASSERT_EQ(resizer::ext::NextSetBit(b, from, to), b.FindNextSet(from, to))
              << "count " << count << " density " << density << " [" << from << ", " << to << ")";
    }
  }
  Bitmap empty;
  EXPECT_EQ(resizer::ext::NextSetBit(empty, 0, 100), kBitNotFound);
}

}  // namespace
