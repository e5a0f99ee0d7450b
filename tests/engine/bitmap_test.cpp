// The plain Bitmap and the raw bit-array primitives: storage, bounds, shrinking and the all-ones "not found".
#include "engine/bitmap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/bit_array.h"
#include "engine/engine_errors.h"
#include "error_text.h"

namespace {

using engine_test::ExpectInternalError;

TEST(BitmapTest, IndexesAtOrBeyondTheCount) {
  Bitmap bitmap(10);
  EXPECT_FALSE(bitmap.Test(10));
  EXPECT_FALSE(bitmap.Test(0xFFFFFFFFu));
  ExpectInternalError([&] { bitmap.Set(10, true); }, "Internal error: invalid bitmap index");
  ExpectInternalError([&] { bitmap.MarkRange(5, 11, true); }, "Internal error: invalid bitmap index");
  bitmap.MarkRange(20, 11, true);  // empty range: nothing, no error
  bitmap.MarkRange(3, 10, true);
  EXPECT_EQ(bitmap.CountSet(0, 1000), 7u);
  bitmap.Set(4, false);
  EXPECT_EQ(bitmap.FindNextSet(0, kBitNotFound), 3u);
  EXPECT_EQ(bitmap.FindNextSet(4, kBitNotFound), 5u);
  EXPECT_EQ(bitmap.FindNextSet(4, 2, kBitNotFound), 7u);
  EXPECT_EQ(bitmap.FindNthSet(8, 0, 3), kBitNotFound);  // to below from
  EXPECT_EQ(bitmap.FindNthClear(3, 0), 4u);
  EXPECT_EQ(bitmap.FindNthClear(3, 1), 10u);  // past the count every bit is clear
}

TEST(BitmapTest, StorageIsWholeWordsAndShrinkClearsTheTail) {
  EXPECT_EQ(Bitmap::StorageBytes(0), 0u);
  EXPECT_EQ(Bitmap::StorageBytes(1), 4u);
  EXPECT_EQ(Bitmap::StorageBytes(33), 8u);
  EXPECT_EQ(Bitmap::StorageBytes(0xFFFFFFFFu), 0x20000000u);
  Bitmap bitmap(33);
  bitmap.MarkRange(0, 33, true);
  const unsigned char* data = bitmap.Data();
  bitmap.Shrink(1);
  EXPECT_EQ(bitmap.Data(), data);  // storage kept
  EXPECT_EQ(bitmap.End(), 1u);
  EXPECT_EQ(data[0], 0x01);
  EXPECT_EQ(data[1] | data[2] | data[3], 0);
  ExpectInternalError([&] { bitmap.Shrink(2); }, "Internal error: Bitmap::Shrink only shrinks");
}

TEST(BitmapTest, ResetAssignCopyAndSwap) {
  Bitmap a(100);
  a.MarkRange(90, 100, true);
  Bitmap copy(a);
  EXPECT_EQ(copy.CountSet(0, 100), 10u);
  a.Reset(50, 4096);  // room reserved beyond the word-rounded size
  EXPECT_EQ(a.End(), 50u);
  EXPECT_EQ(a.CountSet(0, 50), 0u);
  Bitmap b;
  b.Assign(copy);
  EXPECT_EQ(b.End(), 100u);
  EXPECT_TRUE(b.Test(95));
  b.Swap(a);
  EXPECT_EQ(b.End(), 50u);
  EXPECT_EQ(a.End(), 100u);
  EXPECT_TRUE(a.Test(99));
  Bitmap empty;
  EXPECT_EQ(empty.CountSet(0, kBitNotFound), 0u);
  EXPECT_EQ(empty.FindNthSet(0, 0, kBitNotFound), kBitNotFound);
  EXPECT_EQ(empty.FindNthClear(7, 3), 10u);
  EXPECT_EQ(empty.EstimateMinimalSize(), 0u);
}

TEST(BitArrayTest, RangesCountsAndSearchesAtByteAndWordEdges) {
  unsigned char data[32] = {};
  BitArraySetRange(data, 3, 200);
  EXPECT_EQ(data[0], 0xF8);
  EXPECT_EQ(data[24], 0xFF);
  EXPECT_EQ(data[25], 0x00);
  BitArrayClearRange(data, 64, 130);
  struct Case {
    uint32_t from, to, count;
  };
  const Case counts[] = {{0, 0, 0}, {5, 3, 0}, {3, 4, 1}, {0, 8, 5}, {60, 70, 4}, {0, 256, 197 - 66}};
  for (const Case& c : counts) EXPECT_EQ(BitArrayCountSet(data, c.from, c.to), c.count) << c.from << " " << c.to;
  EXPECT_EQ(BitArrayFindNthSet(data, 60, 256, 4), 130u);
  EXPECT_EQ(BitArrayFindNthSet(data, 0, 256, 197 - 66), kBitNotFound);
  EXPECT_EQ(BitArrayFindNthClear(data, 0, 256, 3), 64u);
  // Beyond `to` every position counts as clear; the bounded form stops there.
  EXPECT_EQ(BitArrayFindNthClear(data, 100, 130, 40), 140u);
  EXPECT_EQ(BitArrayFindNextClear(data, 100, 130, 40), kBitNotFound);
  EXPECT_EQ(BitArrayFindNextClear(data, 100, 130, 0), 100u);
  EXPECT_EQ(BitArrayFindNthClear(data, 0xFFFFFFF0u, 0xFFFFFFF0u, 100), kBitNotFound);  // beyond 32 bits
  EXPECT_TRUE(BitArrayTestBit(data, 199));
  BitArrayClearBit(data, 199);
  EXPECT_FALSE(BitArrayTestBit(data, 199));
  BitArraySetBit(data, 255);
  EXPECT_TRUE(BitArrayTestBit(data, 255));
  EXPECT_EQ(resizer::HighestSetBit(1), 0u);
  EXPECT_EQ(resizer::HighestSetBit(0x80000000u), 31u);
  EXPECT_EQ(resizer::HighestSetBit(0x1234), 12u);
}

}  // namespace
