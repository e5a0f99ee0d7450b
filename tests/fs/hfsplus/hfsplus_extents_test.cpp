// HFS+ extent lists: lookups, the descriptor checks, sort-and-merge, overlap search and the extent-record buffer, from their edge tables.
#include "fs/hfsplus/structures/hfsplus_extents.h"

#include "tests/fs/hfsplus/hfsplus_error_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace {

using namespace resizer::hfsplus;
using hfsplus_test::ErrorTextOf;
using Extents = std::vector<std::pair<uint32_t, uint32_t>>;

// Checks the extent list class by loading small lists and comparing contents, counts and error
// texts with expected values. Descriptors packs start and count pairs into eight-byte big-endian
// descriptors, Fill hands them to AddExtents, and Contents reads a list back as pairs so that one
// assertion compares all of it. Fork blocks are counted across the extents in list order, while
// start_block is a volume block number. Several tests keep editing one list, so later expectations
// depend on the steps before them.
std::vector<uint8_t> Descriptors(const Extents& extents) {
  std::vector<uint8_t> bytes(8 * extents.size());
  for (size_t i = 0; i < extents.size(); ++i) {
    Common::PutBe32(bytes.data() + 8 * i, extents[i].first);
    Common::PutBe32(bytes.data() + 8 * i + 4, extents[i].second);
  }
  return bytes;
}

// Appends to what the list already holds. The lookup test fills one list twice and goes from three
// extents to nine.
void Fill(ExtentsDescriptorArray& list, const Extents& extents) {
  const std::vector<uint8_t> bytes = Descriptors(extents);
  list.AddExtents(bytes.data(), static_cast<uint32_t>(extents.size()));
}

Extents Contents(const ExtentsDescriptorArray& list) {
  Extents out;
  for (uint32_t i = 0; i < list.GetCount(); ++i) out.emplace_back(list.GetExtent(i).start_block, list.GetExtent(i).block_count);
  return out;
}

TEST(HfsPlusExtents, LookupsBetweenForkAndVolumeBlocks) {
  ExtentsDescriptorArray list;
  EXPECT_EQ(list.GetVolumeIndex(), kVolumeNotSet);
  EXPECT_EQ(list.GetMinExtentLength(), 0u);
  // Fork blocks 0 to 9 lie at volume blocks 100 to 109, 10 to 14 at 300 to 304, and 15 to 34 at 50
  // to 69.
  Fill(list, {{100, 10}, {300, 5}, {50, 20}});
  EXPECT_EQ(list.GetCount(), 3u);
  EXPECT_EQ(list.GetBlockCount(), 35u);
  EXPECT_EQ(list.GetFileBlockOfExtent(2), 15u);
  // The area runs from the asked block to the end of its extent, both ends included. Fork block 12
  // is two blocks into the second extent, hence 302 to 304.
  EXPECT_EQ(list.GetAreaFromFileBlock(12), BlockArea(302, 304));
  EXPECT_EQ(list.GetAreaFromFileBlock(0), BlockArea(100, 109));
  EXPECT_EQ(list.GetAreaFromFileBlock(34), BlockArea(69, 69));
  EXPECT_EQ(ErrorTextOf([&] { list.GetAreaFromFileBlock(35); }), hfsplus_test::kIndexError);
  EXPECT_EQ(ErrorTextOf([&] { list.GetFileBlockOfExtent(3); }), hfsplus_test::kIndexError);
  // Block 70 is one past the extent 50 to 69, so it pins the upper bound; 69 is the last block
  // found.
  const struct {
    uint32_t volume_block, fork_block;
  } blocks[] = {{303, 13}, {200, kMissingBlock}, {0, kMissingBlock}, {100, 0}, {69, 34}, {70, kMissingBlock}};
  for (const auto& b : blocks) EXPECT_EQ(list.GetFileBlockOfVolumeBlock(b.volume_block), b.fork_block) << b.volume_block;
  EXPECT_EQ(list.GetMinExtentLength(), 5u);
  EXPECT_EQ(list.GetRecordCount(), 1u);
  Fill(list, {{400, 1}, {402, 1}, {404, 1}, {406, 1}, {408, 1}, {410, 1}});
  EXPECT_EQ(list.GetCount(), 9u);
  EXPECT_EQ(list.GetRecordCount(), 2u);
  // A record holds eight extents. The first eight have 10 + 5 + 20 + 5 = 40 blocks, so record 1
  // starts at fork block 40.
  EXPECT_EQ(list.GetFileBlockOfRecord(1), 40u);
}

TEST(HfsPlusExtents, DescriptorChecksAndEditing) {
  // The third descriptor all zero: two extents appended, the rest not looked at.
  ExtentsDescriptorArray list;
  Fill(list, {{10, 2}, {20, 3}, {0, 0}, {30, 4}, {40, 1}, {50, 1}, {60, 1}, {70, 1}});
  EXPECT_EQ(Contents(list), (Extents{{10, 2}, {20, 3}}));

  // kept is the number of extents still in the list after the error: good descriptors ahead of the
  // bad one stay appended.
  const struct {
    Extents input;
    size_t kept;
  } bad[] = {
      {{{10, 2}, {0, 7}}, 1},
      {{{10, 2}, {5, 0}}, 1},
      {{{0xFFFFFFF0u, 0x20}}, 0},                  // runs past the last block number
      {{{1, 0xFFFFFFF0u}, {0xFFFFFFF1u, 0x20}}, 1},  // the total would pass 32 bits
  };
  for (const auto& b : bad) {
    ExtentsDescriptorArray l;
    EXPECT_EQ(ErrorTextOf([&] { Fill(l, b.input); }), hfsplus_test::kExtentError) << b.input.size();
    EXPECT_EQ(l.GetCount(), b.kept);
  }

  const std::vector<uint8_t> one = Descriptors({{5, 5}});
  const std::vector<uint8_t> broken = Descriptors({{0, 5}});
  // Index 2 equals the count and is refused, so InsertExtent only inserts before an existing
  // extent.
  EXPECT_EQ(ErrorTextOf([&] { list.InsertExtent(2, one.data()); }), hfsplus_test::kIndexError);
  EXPECT_EQ(ErrorTextOf([&] { list.InsertExtent(9, broken.data()); }), hfsplus_test::kIndexError);  // index first
  EXPECT_EQ(ErrorTextOf([&] { list.InsertExtent(0, broken.data()); }), hfsplus_test::kExtentError);
  EXPECT_EQ(ErrorTextOf([&] { list.SetExtent(1, 7, 0); }), hfsplus_test::kExtentError);
  EXPECT_EQ(ErrorTextOf([&] { list.SetExtentType(2, 1); }), hfsplus_test::kIndexError);
  // The refused calls above left {10, 2}, {20, 3} as it was. The insert moves {20, 3} to index 2,
  // where SetExtent then replaces it, for 5 + 2 + 9 = 16 blocks.
  list.InsertExtent(0, one.data());
  list.SetExtent(2, 90, 9);
  EXPECT_EQ(Contents(list), (Extents{{5, 5}, {10, 2}, {90, 9}}));
  EXPECT_EQ(list.GetBlockCount(), 16u);
  list.RemoveExtent(1);
  EXPECT_EQ(list.GetBlockCount(), 14u);
  list.SetExtentType(1, 7);
  EXPECT_EQ(list.GetExtentType(1), 7u);
  EXPECT_EQ(list.GetExtentType(0), kNewExtentType);

  ExtentsDescriptorArray copy;
  // The two lists get different volume numbers first, so the check below shows that assignment
  // copies the number too.
  copy.SetVolumeIndex(kDestinationVolume);
  list.SetVolumeIndex(kSourceVolume);
  copy = list;
  EXPECT_EQ(Contents(copy), Contents(list));
  EXPECT_EQ(copy.GetVolumeIndex(), kSourceVolume);
  // Source and target are the same list here. It must double exactly once, from 2 extents and 14
  // blocks to 4 and 28.
  copy.AppendExtents(copy);
  EXPECT_EQ(copy.GetCount(), 4u);
  EXPECT_EQ(copy.GetBlockCount(), 28u);
  // Clear drops the extents but keeps the volume number.
  copy.Clear();
  EXPECT_EQ(copy.GetCount(), 0u);
  EXPECT_EQ(copy.GetBlockCount(), 0u);
  EXPECT_EQ(copy.GetVolumeIndex(), kSourceVolume);
}

TEST(HfsPlusExtents, SortAndMergeTable) {
  // The order of the input affects the merge: 10, 15, 20 collapses into one extent, while 100,
  // 120, 110 leaves two that touch.
  const struct {
    Extents input, sorted;
  } cases[] = {
      {{{300, 5}, {100, 10}, {110, 4}}, {{100, 14}, {300, 5}}},
      {{{100, 10}, {120, 5}, {110, 10}}, {{100, 20}, {120, 5}}},  // touching afterwards, still apart
      {{{50, 1}, {40, 1}, {30, 1}}, {{30, 1}, {40, 1}, {50, 1}}},
      {{{10, 5}, {15, 5}, {20, 5}}, {{10, 15}}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    ExtentsDescriptorArray list;
    Fill(list, c.input);
    const uint32_t blocks = list.GetBlockCount();
    list.SetAllExtentTypes(9);
    list.SortAndMerge();
    EXPECT_EQ(Contents(list), c.sorted);
    EXPECT_EQ(list.GetCount(), c.sorted.size());
    EXPECT_EQ(list.GetBlockCount(), blocks);
    for (uint32_t i = 0; i < list.GetCount(); ++i) EXPECT_EQ(list.GetExtentType(i), 9u);
  }
}

TEST(HfsPlusExtents, OverlapsCoverageAndOrder) {
  ExtentsDescriptorArray list;
  Fill(list, {{100, 10}, {300, 5}, {50, 20}});
  list.SetVolumeIndex(kSourceVolume);
  // The area is both input and output: the call cuts off the hit and everything before it. Of 95
  // to 105, the hit is 100 to 105 and nothing remains.
  BlockArea area(95, 105);
  const AreaWithOffset hit = list.FindFirstOverlap(area, kSourceVolume);
  EXPECT_EQ(hit.area, BlockArea(100, 105));
  EXPECT_EQ(hit.offset, 0u);
  EXPECT_TRUE(area.IsEmpty());

  BlockArea wide(60, 302);
  const AreaWithOffset first = list.FindFirstOverlap(wide, kSourceVolume);  // fork order, not volume order
  EXPECT_EQ(first.area, BlockArea(100, 109));
  EXPECT_EQ(wide, BlockArea(110, 302));
  // The search goes on from 110. Blocks 60 to 69 are in the third extent but were cut off with the
  // first hit, so they are not reported. The offset 10 is the fork block where the second extent
  // starts.
  const AreaWithOffset second = list.FindFirstOverlap(wide, kSourceVolume);
  EXPECT_EQ(second.area, BlockArea(300, 302));
  EXPECT_EQ(second.offset, 10u);
  EXPECT_TRUE(wide.IsEmpty());

  // A miss leaves the caller's area unchanged.
  BlockArea elsewhere(200, 250);
  EXPECT_TRUE(list.FindFirstOverlap(elsewhere, kSourceVolume).IsEmpty());
  EXPECT_EQ(elsewhere, BlockArea(200, 250));
  // The same blocks gave a hit above; only the volume number differs.
  BlockArea other_numbering(95, 105);
  EXPECT_TRUE(list.FindFirstOverlap(other_numbering, kDestinationVolume).IsEmpty());
  EXPECT_EQ(other_numbering, BlockArea(95, 105));

  // Coverage needs the extents in volume order: both lists hold blocks 100 to 114, but only the
  // rising one covers them.
  ExtentsDescriptorArray in_order, reversed;
  Fill(in_order, {{100, 10}, {110, 5}});
  Fill(reversed, {{110, 5}, {100, 10}});
  EXPECT_TRUE(in_order.CoversArea(BlockArea(100, 114)));
  EXPECT_FALSE(reversed.CoversArea(BlockArea(100, 114)));
  EXPECT_FALSE(in_order.CoversArea(BlockArea(100, 115)));

  // The single extent ends at block 14. A list starting at 16 counts as after it, one starting at
  // 15 does not.
  ExtentsDescriptorArray single, gap, adjacent;
  Fill(single, {{10, 5}});
  Fill(gap, {{16, 2}, {30, 2}});
  Fill(adjacent, {{15, 2}, {30, 2}});
  EXPECT_TRUE(single.IsSingleExtentBefore(gap));
  EXPECT_FALSE(single.IsSingleExtentBefore(adjacent));
  EXPECT_FALSE(single.IsSingleExtentBefore(single));
  gap.SetVolumeIndex(kDestinationVolume);
  EXPECT_FALSE(single.IsSingleExtentBefore(gap));
}

TEST(HfsPlusExtents, ExtentRecordBuffer) {
  ExtentsDescriptorArray list;
  Extents ten;
  for (uint32_t i = 0; i < 10; ++i) ten.emplace_back(100 + 10 * i, 3);
  Fill(list, ten);
  // Extents 8 and 9 fall into record 1, and its six unused slots must read as zero.
  const uint8_t* record = list.GetExtentRecord(1);
  EXPECT_EQ(ExtentAt(record, 0).start_block, 180u);
  EXPECT_EQ(ExtentAt(record, 1).start_block, 190u);
  for (uint32_t i = 2; i < 8; ++i) EXPECT_EQ(ExtentAt(record, i).start_block | ExtentAt(record, i).block_count, 0u);
  record = list.GetExtentRecord(0);
  EXPECT_EQ(ExtentAt(record, 7).start_block, 170u);
  EXPECT_EQ(ErrorTextOf([&] { list.GetExtentRecord(2); }), hfsplus_test::kIndexError);
}

}  // namespace
