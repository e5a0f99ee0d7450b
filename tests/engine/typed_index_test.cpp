// The distinct sector, block and cluster indexes: no implicit mixing, offsets, distances and the named conversions.
#include "engine/typed_index.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace {

using namespace resizer;

// Kinds never convert into each other or from and to plain numbers implicitly.
static_assert(!std::is_convertible<uint64_t, BlockIndex>::value, "a number is no block");
static_assert(!std::is_convertible<BlockIndex, uint64_t>::value, "a block is no number");
static_assert(!std::is_convertible<BlockIndex, SectorIndex>::value, "a block is no sector");
static_assert(!std::is_convertible<ClusterIndex, BlockIndex>::value, "a cluster is no block");
static_assert(!std::is_constructible<SectorIndex, BlockIndex>::value, "no direct construction across kinds");
static_assert(sizeof(BlockIndex) == sizeof(uint64_t), "no overhead");
static_assert(kNoBlock32 == 0xFFFFFFFFu, "all ones");

TEST(TypedIndexTest, OffsetsDistancesAndComparisons) {
  constexpr BlockIndex b(10);
  static_assert((b + 5).value() == 15 && (b - 3).value() == 7, "offsets");
  static_assert(BlockIndex(15) - b == 5, "distance");
  EXPECT_LT(b, b + 1);
  EXPECT_GE(b, b);
  EXPECT_NE(b, BlockIndex(11));
  BlockIndex c = b;
  c += 7;
  c -= 2;
  EXPECT_EQ(c, BlockIndex(15));
  EXPECT_EQ(BlockIndex().value(), 0u);
}

TEST(TypedIndexTest, ConversionsTakeTheUnitsPerBlock) {
  struct Case {
    uint64_t block;
    uint32_t per_block;
    uint64_t sector;
  } cases[] = {{0, 8, 0}, {3, 8, 24}, {1u << 31, 128, uint64_t{1} << 38}, {0xFFFFFFFFu, 1, 0xFFFFFFFFu}};
  for (const Case& c : cases) {
    EXPECT_EQ(SectorOfBlock(BlockIndex(c.block), c.per_block), SectorIndex(c.sector));
    EXPECT_EQ(SectorOfCluster(ClusterIndex(c.block), c.per_block), SectorIndex(c.sector));
    EXPECT_EQ(BlockOfSector(SectorIndex(c.sector), c.per_block), BlockIndex(c.block));
    EXPECT_EQ(ClusterOfSector(SectorIndex(c.sector), c.per_block), ClusterIndex(c.block));
    EXPECT_TRUE(StartsBlock(SectorIndex(c.sector), c.per_block));
  }
  // A sector inside a block rounds down.
  EXPECT_EQ(BlockOfSector(SectorIndex(31), 8), BlockIndex(3));
  EXPECT_FALSE(StartsBlock(SectorIndex(31), 8));
}

}  // namespace
