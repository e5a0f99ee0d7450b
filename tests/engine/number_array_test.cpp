// Packed number arrays: every width across word boundaries, the index and value errors, and the paged pair array.
#include "engine/number_array.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/engine_errors.h"
#include "error_text.h"

namespace {

using engine_test::ExpectInternalError;

TEST(NumberArrayTest, EveryWidthRoundTripsAcrossWordBoundaries) {
  std::mt19937 rng(11);
  for (uint32_t width = 1; width <= 32; ++width) {
    SCOPED_TRACE(width);
    // Shifting a 32-bit value by 32 is undefined, so the widest case is written out. Width 5 gives
    // 31.
    const uint32_t maximum = width == 32 ? 0xFFFFFFFFu : (1u << width) - 1;
    const uint32_t count = 97;  // 97 x width bits: elements start at every offset within a word
    NumberArray array;
    array.Init(count, maximum);
    ASSERT_EQ(array.Width(), width);
    ASSERT_EQ(array.Mask(), maximum);
    std::vector<uint32_t> expected(count);
    for (uint32_t i = 0; i < count; ++i) {
      // Every third element has all its bits set, so a write that clears bits of a neighbour is
      // noticed. The fixed seed makes each run repeat the same values.
      expected[i] = (i % 3 == 0) ? maximum : static_cast<uint32_t>(rng()) & maximum;
      array.Set(i, expected[i]);
    }
    // Overwrite every other element: its neighbours, which share its words, stay.
    for (uint32_t i = 1; i < count; i += 2) {
      // Flipping every bit within the mask means that each old bit has to be replaced. A Set that
      // only adds ones would leave stale bits behind.
      expected[i] = ~expected[i] & maximum;
      array.Set(i, expected[i]);
    }
    for (uint32_t i = 0; i < count; ++i) ASSERT_EQ(array.Get(i), expected[i]) << "element " << i;
    // The last element lies at the end of the storage; clearing it must not disturb the one
    // before.
    array.Set(count - 1, 0);
    EXPECT_EQ(array.Get(count - 1), 0u);
    EXPECT_EQ(array.Get(count - 2), expected[count - 2]);
  }
}

TEST(NumberArrayTest, WidthTwentyStraddlesWordsOneAndTwo) {
  NumberArray array;
  array.Init(8, 0xFFFFF);
  array.Set(3, 0xABCDE);  // stream bits 60 to 79
  EXPECT_EQ(array.Get(3), 0xABCDEu);
  // Element 3 starts at bit 3 * 20 = 60, which is bit 28 of word 1. Only its low four bits, 0xE,
  // fit there; the other sixteen, 0xABCD, go to the bottom of word 2.
  EXPECT_EQ(array.Data()[1] >> 28, 0xEu);
  EXPECT_EQ(array.Data()[2] & 0xFFFF, 0xABCDu);
  // Elements 2 and 4 share words 1 and 2 with element 3 and must stay zero.
  EXPECT_EQ(array.Get(2), 0u);
  EXPECT_EQ(array.Get(4), 0u);
}

TEST(NumberArrayTest, IndexAndValueErrors) {
  NumberArray array;
  array.Init(10, 1);
  EXPECT_EQ(array.Width(), 1u);
  ExpectInternalError([&] { array.Set(3, 2); }, "Internal error: invalid array value to set");
  ExpectInternalError([&] { array.Set(10, 1); }, "Internal error: invalid array index to set");
  ExpectInternalError([&] { array.Get(10); }, "Internal error: invalid array index to get");
  ExpectInternalError([&] { array.Shrink(11); }, "Internal error: NumberArray::Shrink only shrinks");
  // Five elements remain, so index 4 is the last valid one and index 5 fails although it was valid
  // before.
  array.Shrink(5);
  ExpectInternalError([&] { array.Get(5); }, "Internal error: invalid array index to get");

  array.Init(0, 5);
  // An array without elements has its own messages, which take the place of the index errors
  // above.
  ExpectInternalError([&] { array.Get(0); }, "Internal error: attempt to get element from empty array");
  ExpectInternalError([&] { array.Set(0, 0); }, "Internal error: attempt to set element in empty array");

  array.Init(4, 0);  // no storage: elements read 0, only 0 may be stored
  EXPECT_EQ(array.Data(), nullptr);
  EXPECT_EQ(array.Get(2), 0u);
  array.Set(2, 0);
  ExpectInternalError([&] { array.Set(2, 1); }, "Internal error: invalid array value to set");
}

TEST(NumberArrayTest, StorageSizeAndReuse) {
  struct Case {
    uint32_t count, width, bytes;
  };
  // The sizes match the word where the last element starts plus one more word, so reading two
  // words at once stays inside the storage. For 10 elements of 20 bits, the last starts at bit 180
  // in word 5, so words 0 to 6 are needed: 28 bytes. A zero count or width needs nothing.
  const Case cases[] = {{0, 5, 0}, {5, 0, 0}, {1, 1, 8}, {1, 32, 8}, {10, 20, 28}, {100, 3, 44}, {4, 32, 20}};
  for (const Case& c : cases) EXPECT_EQ(NumberArray::StorageSize(c.count, c.width), c.bytes) << c.count;
  // Nearly 2^32 elements of four bytes would take about 16 GiB, more than a 32-bit byte count can
  // hold.
  EXPECT_THROW(NumberArray::StorageSize(0xFFFFFFFFu, 32), resizer::NotEnoughMemory);

  NumberArray array;
  array.Init(50, 1000);
  array.Set(7, 999);
  const uint32_t* storage = array.Data();
  // Both 1000 and 600 need 10 bits, which is why the storage can be kept.
  array.Init(50, 600);  // same count and width: storage kept and cleared
  EXPECT_EQ(array.Data(), storage);
  EXPECT_EQ(array.Get(7), 0u);
  EXPECT_EQ(array.Maximum(), 600u);
  // 601 would fit into 10 bits, so the check is against the maximum and not against the mask.
  ExpectInternalError([&] { array.Set(7, 601); }, "Internal error: invalid array value to set");
  uint32_t* taken = array.Detach();
  EXPECT_EQ(taken, storage);
  EXPECT_EQ(array.Count(), 0u);
  // Detach hands the storage to the caller, who must free it with delete[].
  delete[] taken;
  // At offset 0 nothing may come from the second word. At offset 8 the first word gives 0x89ABCD
  // and the low byte of the second, 0x67, moves in on top.
  EXPECT_EQ(NumberArray::ReadBitsAt(0x89ABCDEFu, 0x01234567u, 0), 0x89ABCDEFu);
  EXPECT_EQ(NumberArray::ReadBitsAt(0x89ABCDEFu, 0x01234567u, 8), 0x6789ABCDu);
}

TEST(PackedPairArrayTest, SmallArrayIsOnePageAndRefusesTheExtraAppend) {
  EXPECT_EQ(resizer::IntegerSqrt(2), 1u);
  resizer::PackedPairArray pairs;
  pairs.Init(10, 15, 15);  // pair width 8
  // 10 pairs of 8 bits fill only 2 whole words, whose root is 1. Instead of pages of one pair, the
  // array uses a single page for all 10.
  EXPECT_EQ(pairs.PageLengthInPairs(), 10u);
  EXPECT_EQ(pairs.PageCount(), 1u);
  for (uint32_t i = 0; i < 10; ++i) pairs.Append(i, 15 - i);
  ExpectInternalError([&] { pairs.Append(1, 1); }, "Internal error: size limit exceeded");
  EXPECT_EQ(pairs.Size(), 10u);
  for (uint32_t i = 0; i < 10; ++i) {
    EXPECT_EQ(pairs.GetSecond(i), 15 - i);
    EXPECT_EQ(pairs.GetFirst(i), i);
  }
}

TEST(PackedPairArrayTest, FailedAppendAndBadIndexesLeaveTheArray) {
  resizer::PackedPairArray pairs;
  pairs.Init(100, 7, 3);
  pairs.Append(7, 3);
  ExpectInternalError([&] { pairs.Append(8, 0); }, "Internal error: value out of range");
  ExpectInternalError([&] { pairs.Append(0, 4); }, "Internal error: value out of range");
  // The refused appends must not have raised the size.
  EXPECT_EQ(pairs.Size(), 1u);
  ExpectInternalError([&] { pairs.GetSecond(1); }, "Internal error: index out of bounds");
  // Set only replaces pairs already appended. Index 1 is refused although the capacity is 100.
  ExpectInternalError([&] { pairs.Set(1, 0, 0); }, "Internal error: index out of bounds");
  pairs.Set(0, 2, 1);
  EXPECT_EQ(pairs.GetSecond(0), 1u);
}

TEST(PackedPairArrayTest, PairsRoundTripAcrossPagesForNarrowAndWidePairs) {
  struct Case {
    uint32_t capacity, max_first, max_second;
  };
  const Case cases[] = {
      {5000, 0xFFFFF, 0xFFFFF},        // pair width 40: written as two values
      {5000, 0xFFFF, 0xFFFF},          // pair width 32: one value
      {3000, 1, 0x7FFFFFFF},           // widths 1 and 31
      {3000, 0xFFFFFFFF, 0xFFFFFFFF},  // widths 32 and 32
      {300, 0, 12345},                 // an empty first value
      {300, 77, 0},                    // an empty second value
  };
  std::mt19937 rng(12);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    resizer::PackedPairArray pairs;
    pairs.Init(c.capacity, c.max_first, c.max_second);
    EXPECT_GT(pairs.PageCount(), 0u);
    std::vector<std::pair<uint32_t, uint32_t>> expected;
    for (uint32_t i = 0; i < c.capacity; ++i) {
      // The sum is formed in 64 bits because 0xFFFFFFFF + 1 would wrap to 0 in 32 bits and the
      // remainder would divide by zero.
      uint32_t first = c.max_first == 0 ? 0 : static_cast<uint32_t>(rng()) % (uint64_t{c.max_first} + 1);
      uint32_t second = c.max_second == 0 ? 0 : static_cast<uint32_t>(rng()) % (uint64_t{c.max_second} + 1);
      // Every fifth pair holds both maxima, so the top bits of both fields are exercised.
      if (i % 5 == 0) first = c.max_first, second = c.max_second;
      pairs.Append(first, second);
      expected.emplace_back(first, second);
    }
    for (uint32_t i = 0; i < c.capacity; i += 3) {
      // The result stays between 0 and max_second. The first value is written back unchanged, so
      // the check below also shows whether the two halves disturb each other.
      expected[i].second = c.max_second - expected[i].second;
      pairs.Set(i, expected[i].first, expected[i].second);
    }
    for (uint32_t i = 0; i < c.capacity; ++i) {
      ASSERT_EQ(pairs.GetSecond(i), expected[i].second) << i;
      ASSERT_EQ(pairs.GetFirst(i), expected[i].first) << i;
    }
    // The last page is filled up, then appending stops.
    const uint64_t room = uint64_t{pairs.PageCount()} * pairs.PageLengthInPairs();
    // Appending is limited by the room in the pages, which may be more than the capacity asked
    // for.
    for (uint64_t i = c.capacity; i < room; ++i) pairs.Append(0, 0);
    EXPECT_THROW(pairs.Append(0, 0), Common::Error);
    EXPECT_EQ(pairs.Size(), room);
  }
}

TEST(PackedPairArrayTest, WidthAndPageHelpers) {
  struct SqrtCase {
    uint64_t x, root;
  };
  // The expected roots are rounded to the nearest number, not down: 15 gives 4 because its root is
  // about 3.87, while 10 gives 3.
  const SqrtCase roots[] = {{0, 0}, {1, 1}, {2, 1}, {4, 2}, {10, 3}, {15, 4}, {16, 4}, {1000000, 1000}};
  for (const SqrtCase& c : roots) EXPECT_EQ(resizer::IntegerSqrt(c.x), c.root) << c.x;
  // Zero needs no bits, which is how a field whose maximum is 0 takes up no space.
  EXPECT_EQ(resizer::BitWidth(0), 0u);
  EXPECT_EQ(resizer::BitWidth(1), 1u);
  EXPECT_EQ(resizer::BitWidth(0x80000000u), 32u);
  // Even with no pairs the page length is 1, not 0.
  EXPECT_EQ(resizer::PageLength(0, 8), 1u);
  EXPECT_EQ(resizer::PageLength(10, 8), 10u);
  // 3200 pairs of 40 bits are 128000 bits, or 4000 words, and the root of 4000 is about 63.2.
  EXPECT_EQ(resizer::PageLength(3200, 40), 63u);  // IntegerSqrt(4000)
}

}  // namespace
