// HFS+ resize geometry: the conversions' edge table (other disks, overlapping placements, unaligned starts, partial areas), the header block count and the extent-list conversion that refuses what does not convert.
#include "fs/hfsplus/volume/hfsplus_block_numbering.h"

#include "tests/fs/hfsplus/hfsplus_error_text.h"
#include "tests/fs/hfsplus/hfsplus_fork_lists.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using namespace resizer::hfsplus;
using hfsplus_test::ErrorTextOf;
using hfsplus_test::kExtentError;

using hfsplus_test::Placed;

TEST(HfsPlusBlockNumbering, OtherDisksConvertUnchangedWithinEachVolume) {
  // Two volumes at the same start on two disks: all shared fields are 0.
  const BlockNumbering n(Placed(2048, 1000), Placed(2048, 500), 8);
  EXPECT_TRUE(n.HasNoSharedArea());
  EXPECT_TRUE(n.AreOffsetsZero());
  EXPECT_FALSE(n.IsBlockAligned());
  EXPECT_EQ(n.ConvertBlock(700), 700u);
  EXPECT_EQ(n.ConvertAreaToDestination({600, 800}), BlockArea(600, 800));
  // Areas are still held against the block count of their own numbering.
  EXPECT_TRUE(n.ConvertAreaToDestination({600, 1000}).IsEmpty());
  EXPECT_TRUE(n.ConvertAreaToSource({400, 500}).IsEmpty());
  EXPECT_EQ(n.ConvertAreaToSource({400, 499}), BlockArea(400, 499));
  EXPECT_TRUE(n.ConvertAreaToDestination({}).IsEmpty());
}

TEST(HfsPlusBlockNumbering, OverlappingPlacementsTable) {
  struct Case {
    const char* what;
    uint64_t source_start, destination_start;
    uint32_t source_blocks, destination_blocks;
    uint32_t block;            // a source block
    uint32_t converted_block;  // in the destination numbering
    BlockArea to_destination_in, to_destination_out;
    BlockArea to_source_in, to_source_out;
  };
  const Case cases[] = {
      // One block later (8 sectors, 8 per block): source block 10 is destination block 9,
      // source block 0 lies before the destination.
      {"one block later", 1000, 1008, 100, 100, 10, 9, {1, 50}, {0, 49}, {90, 99}, {91, 99}},
      {"block zero before the destination", 1000, 1008, 100, 100, 0, kMissingBlock, {2, 3}, {1, 2}, {1, 2}, {2, 3}},
      // Same start: a shrink in place; blocks beyond the new end do not convert.
      {"shrink in place", 0, 0, 100, 60, 59, 59, {50, 80}, {50, 59}, {10, 59}, {10, 59}},
      {"beyond the new end", 0, 0, 100, 60, 60, kMissingBlock, {60, 80}, {}, {59, 60}, {}},
      // Three blocks earlier: the destination numbering runs three ahead.
      {"three blocks earlier", 1024, 1000, 100, 200, 5, 8, {5, 99}, {8, 102}, {3, 120}, {0, 99}},
      // Starts 4 sectors apart with 8 per block: destination numbers truncate toward zero.
      {"unaligned", 1000, 1004, 100, 100, 10, 9, {10, 12}, {9, 11}, {9, 11}, {9, 11}},
  };
  for (const Case& c : cases) {
    const BlockNumbering n(Placed(c.source_start, c.source_blocks, 1, 50), Placed(c.destination_start, c.destination_blocks, 1, 50), 8);
    EXPECT_FALSE(n.HasNoSharedArea()) << c.what;
    EXPECT_EQ(n.ConvertBlock(c.block), c.converted_block) << c.what;
    EXPECT_EQ(n.ConvertAreaToDestination(c.to_destination_in), c.to_destination_out) << c.what;
    EXPECT_EQ(n.ConvertAreaToSource(c.to_source_in), c.to_source_out) << c.what;
  }
  EXPECT_TRUE(BlockNumbering(Placed(1000, 100, 1, 50), Placed(1008, 100, 1, 50), 8).IsBlockAligned());
  EXPECT_FALSE(BlockNumbering(Placed(1000, 100, 1, 50), Placed(1004, 100, 1, 50), 8).IsBlockAligned());
  const BlockNumbering n(Placed(1000, 100, 1, 50), Placed(1008, 100, 1, 50), 8);
  EXPECT_EQ(n.ConvertBlock(kMissingBlock), kMissingBlock);
  EXPECT_EQ(n.ConvertArea({20, 30}, kSourceVolume, kSourceVolume), BlockArea(20, 30));
  EXPECT_EQ(n.ConvertArea({20, 30}, kSourceVolume, kDestinationVolume), BlockArea(19, 29));
  EXPECT_EQ(n.ConvertArea({20, 30}, kDestinationVolume, kSourceVolume), BlockArea(21, 31));
  EXPECT_TRUE(n.ConvertArea({20, 30}, kVolumeNotSet, kSourceVolume).IsEmpty());
}

TEST(HfsPlusBlockNumbering, GeometryAndHeaderBlocks) {
  const BlockNumbering n(Placed(0, 100, 0, 0, 512), Placed(0, 80, 0, 0, 4096), 8);
  EXPECT_EQ(n.GetSourceSectorsPerBlock(), 8u);
  EXPECT_EQ(n.GetBlockSize(kSourceVolume), 4096u);
  EXPECT_EQ(n.GetBlockSize(kDestinationVolume), 32768u);
  EXPECT_EQ(n.GetBitsPerBlock(kSourceVolume), 32768u);
  EXPECT_EQ(n.GetBlockCount(kDestinationVolume), 80u);
  // 1536 bytes: one 4096-byte block; two 1024-byte blocks; three 512-byte blocks.
  const struct {
    uint32_t sector_size, spb, blocks, header_blocks;
  } headers[] = {{512, 8, 100, 1}, {512, 2, 100, 2}, {512, 1, 100, 3}, {4096, 1, 100, 1}, {2048, 1, 100, 1}};
  for (const auto& h : headers)
    EXPECT_EQ(BlockNumbering(Placed(0, h.blocks, 0, 0, h.sector_size), Placed(0, h.blocks, 0, 0, h.sector_size), h.spb)
                  .GetHeaderBlockCount(),
              h.header_blocks)
        << h.sector_size << " " << h.spb;
  EXPECT_EQ(ErrorTextOf([] { BlockNumbering(Placed(0, 2), Placed(0, 2), 1).GetHeaderBlockCount(); }),
            "Internal error: Block is out of the volume");
  EXPECT_EQ(ErrorTextOf([] { BlockNumbering(Placed(0, 2), Placed(0, 2), 0); }), "Internal error: Cannot construct object");
}

TEST(HfsPlusBlockNumbering, ExtentListsConvertWholeOrNotAtAll) {
  // The destination starts 5 blocks after the source and holds 60 blocks.
  const BlockNumbering n(Placed(800, 100, 6, 65), Placed(840, 60, 1, 60), 8);
  ExtentsDescriptorArray list;
  list.SetVolumeIndex(kSourceVolume);
  uint8_t d[16] = {};
  Common::PutBe32(d, 10);
  Common::PutBe32(d + 4, 5);
  Common::PutBe32(d + 8, 30);
  Common::PutBe32(d + 12, 10);
  list.AddExtents(d, 2);
  n.ConvertExtents(list);
  EXPECT_EQ(list.GetVolumeIndex(), kDestinationVolume);
  EXPECT_EQ(list.GetExtent(0).start_block, 5u);
  EXPECT_EQ(list.GetExtent(1).start_block, 25u);
  EXPECT_EQ(list.GetBlockCount(), 15u);
  // Converting twice is refused.
  EXPECT_EQ(ErrorTextOf([&] { n.ConvertExtents(list); }), kExtentError);

  // Each list holds one extent that does not convert whole: it is refused and left as it was.
  const struct {
    const char* what;
    uint32_t start, count;
  } refused[] = {
      {"starts before the destination", 3, 4},
      {"ends past the destination", 60, 10},
      {"lies wholly past it", 80, 5},
      {"would start at destination block 0", 5, 2},
  };
  for (const auto& r : refused) {
    ExtentsDescriptorArray bad;
    Common::PutBe32(d, 10);
    Common::PutBe32(d + 4, 5);
    Common::PutBe32(d + 8, r.start);
    Common::PutBe32(d + 12, r.count);
    bad.AddExtents(d, 2);
    EXPECT_EQ(ErrorTextOf([&] { n.ConvertExtents(bad); }), kExtentError) << r.what;
    EXPECT_EQ(bad.GetVolumeIndex(), kVolumeNotSet) << r.what;
    EXPECT_EQ(bad.GetExtent(0).start_block, 10u) << r.what;
    EXPECT_EQ(bad.GetExtent(1).start_block, r.start) << r.what;
  }
}

}  // namespace
