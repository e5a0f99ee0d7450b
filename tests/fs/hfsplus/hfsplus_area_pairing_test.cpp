// HFS+ fork moves: the copy walker's edge table (no shared sectors, a step cut by the target's extents, a fork moved onto part of itself, empty forks), its set-up refusals, and a fork whose pieces would have to trade places.
#include "fs/hfsplus/volume/hfsplus_area_pairing.h"

#include "tests/fs/hfsplus/hfsplus_error_text.h"
#include "tests/fs/hfsplus/hfsplus_fork_lists.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace resizer::hfsplus;
using resizer::AreaPartsIterator;
using hfsplus_test::ErrorTextOf;
using hfsplus_test::ForkList;
using hfsplus_test::Numbering;

const std::string kCannotMove = "Internal error: Cannot move file on a new location";

using Copies = std::vector<std::pair<BlockArea, BlockArea>>;

Copies Walk(AreaPartsIterator& it) {
  Copies out;
  for (; !it.IsAtEnd(); it.Next()) out.emplace_back(it.GetPair().GetFirstArea(), it.GetPair().GetSecondArea());
  EXPECT_TRUE(it.GetPair().HasEmptyRange());
  return out;
}

TEST(HfsPlusAreaPairing, CopiesTable) {
  struct Case {
    const char* what;
    bool shared;
    uint32_t sectors_per_buffer;  // 8 sectors per block
    std::vector<std::pair<uint32_t, uint32_t>> from;
    uint32_t from_volume;
    std::vector<std::pair<uint32_t, uint32_t>> to;
    uint32_t to_volume;
    Copies copies;
  };
  const Case cases[] = {
      {"other storage: pieces of one step in fork order", false, 128, {{100, 40}}, kSourceVolume, {{500, 40}},
       kDestinationVolume, {{{100, 115}, {500, 515}}, {{116, 131}, {516, 531}}, {{132, 139}, {532, 539}}}},
      {"a step of 16 cut by extents of 25 and 15", false, 128, {{100, 40}}, kSourceVolume, {{300, 25}, {600, 15}},
       kDestinationVolume, {{{100, 115}, {300, 315}}, {{116, 124}, {316, 324}}, {{125, 139}, {600, 614}}}},
      // [100, 149] to [120, 169]: what a copy would write over is copied before it.
      {"a fork moved onto part of itself", true, 128, {{100, 50}}, kSourceVolume, {{120, 50}}, kSourceVolume,
       {{{140, 149}, {160, 169}},
        {{120, 135}, {140, 155}},
        {{100, 115}, {120, 135}},
        {{136, 139}, {156, 159}},
        {{116, 119}, {136, 139}}}},
      // Moved down by 3 blocks: each copy lands where the data is already read.
      {"a fork moved down onto itself", true, 64, {{100, 20}}, kSourceVolume, {{97, 20}}, kSourceVolume,
       {{{100, 107}, {97, 104}}, {{108, 115}, {105, 112}}, {{116, 119}, {113, 116}}}},
      {"a buffer smaller than a block copies one block at a time", false, 4, {{10, 3}}, kSourceVolume,
       {{20, 3}}, kDestinationVolume, {{{10, 10}, {20, 20}}, {{11, 11}, {21, 21}}, {{12, 12}, {22, 22}}}},
      {"two empty forks", true, 128, {}, kSourceVolume, {}, kDestinationVolume, {}},
  };
  for (const Case& c : cases) {
    const BlockNumbering n = Numbering(800, 800, 1000, 8, c.shared);
    AreaPartsIterator it(n, c.sectors_per_buffer, ForkList(c.from, c.from_volume), ForkList(c.to, c.to_volume));
    EXPECT_EQ(Walk(it), c.copies) << c.what;
  }
}

TEST(HfsPlusAreaPairing, OverlapRecordedOnBothSides) {
  // Same numbering without a shared area between the volumes: nothing to record.
  {
    AreaPartsIterator it(Numbering(800, 800, 1000, 8, false), 128, ForkList({{100, 10}}, kSourceVolume),
                         ForkList({{105, 10}}, kDestinationVolume));
    EXPECT_TRUE(it.GetPartMap(0).IsEmpty());
    EXPECT_TRUE(it.GetPartMap(1).IsEmpty());
  }
  // The destination one block later: source [100, 109] is destination [99, 108].
  // A buffer of 32 sectors holds 4 blocks.
  AreaPartsIterator it(Numbering(800, 808, 1000, 8, true), 32, ForkList({{100, 10}}, kSourceVolume),
                       ForkList({{104, 10}}, kDestinationVolume));
  EXPECT_EQ(it.GetPartMap(0).GetKeys(), (std::vector<uint32_t>{105, 109}));
  EXPECT_EQ(it.GetPartMap(1).GetKeys(), (std::vector<uint32_t>{104, 108}));
  EXPECT_EQ(it.GetPartMap(0).GetPieces()[0].offset, 5u);
  EXPECT_EQ(it.GetPartMap(1).GetPieces()[0].offset, 0u);
  // Destination [104, 113] lies on source [105, 114]: each old block there is copied before
  // the copy that writes over it.
  EXPECT_EQ(Walk(it), (Copies{{{105, 108}, {109, 112}}, {{100, 103}, {104, 107}}, {{109, 109}, {113, 113}},
                              {{104, 104}, {108, 108}}}));
  // With room for the whole fork in one copy, it is read whole and written over itself.
  AreaPartsIterator whole(Numbering(800, 808, 1000, 8, true), 128, ForkList({{100, 10}}, kSourceVolume),
                          ForkList({{104, 10}}, kDestinationVolume));
  EXPECT_EQ(Walk(whole), (Copies{{{100, 109}, {104, 113}}}));
}

TEST(HfsPlusAreaPairing, SetUpRefusals) {
  const BlockNumbering n = Numbering(800, 808, 1000, 8, true);
  const struct {
    const char* what;
    uint32_t sectors_per_buffer;
    std::vector<std::pair<uint32_t, uint32_t>> from;
    uint32_t from_volume;
    std::vector<std::pair<uint32_t, uint32_t>> to;
    uint32_t to_volume;
  } cases[] = {
      {"a work buffer of 0 sectors", 0, {{100, 10}}, kSourceVolume, {{300, 10}}, kDestinationVolume},
      {"10 blocks to 9", 128, {{100, 10}}, kSourceVolume, {{300, 9}}, kDestinationVolume},
      {"from the destination numbering back to the source's", 128, {{100, 10}}, kDestinationVolume, {{300, 10}},
       kSourceVolume},
      {"two extents trading places", 128, {{100, 10}, {110, 10}}, kSourceVolume, {{110, 10}, {100, 10}},
       kSourceVolume},
      {"two single blocks trading places", 128, {{100, 1}, {101, 1}}, kSourceVolume, {{101, 1}, {100, 1}},
       kSourceVolume},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ErrorTextOf([&] {
                AreaPartsIterator(n, c.sectors_per_buffer, ForkList(c.from, c.from_volume), ForkList(c.to, c.to_volume));
              }),
              kCannotMove)
        << c.what;
  // Blocks trading places inside one copy are read whole before they are written.
  AreaPartsIterator inside(n, 128, ForkList({{100, 4}}, kSourceVolume), ForkList({{100, 4}}, kSourceVolume));
  EXPECT_EQ(Walk(inside), (Copies{{{100, 103}, {100, 103}}}));
}

TEST(HfsPlusAreaPairing, ForksMovedByAFewBlocksCopyInWholeSteps) {
  // 100,000 blocks moved up by one: copied from the end down in whole steps of 16, not block by block.
  const BlockNumbering n = Numbering(800, 800, 300000, 8, true);
  AreaPartsIterator up(n, 128, ForkList({{100, 100000}}, kSourceVolume), ForkList({{101, 100000}}, kSourceVolume));
  EXPECT_EQ(up.GetOrder().size(), 6250u);
  EXPECT_EQ(up.GetPair().GetFirstArea(), BlockArea(100084, 100099));
  // 130 single-block extents, every other block, each moved one block up into the gap after it.
  std::vector<std::pair<uint32_t, uint32_t>> from, to;
  for (uint32_t i = 0; i < 130; ++i) {
    from.emplace_back(1000 + 2 * i, 1);
    to.emplace_back(1001 + 2 * i, 1);
  }
  AreaPartsIterator spread(n, 128, ForkList(from, kSourceVolume), ForkList(to, kSourceVolume));
  EXPECT_EQ(spread.GetOrder().size(), 130u);
}

TEST(HfsPlusAreaPairing, OrderCheckRefusesWhatWouldOverwrite) {
  const BlockNumbering n = Numbering(800, 800, 1000, 8, true);
  const ExtentsDescriptorArray from = ForkList({{100, 20}}, kSourceVolume);
  const ExtentsDescriptorArray to = ForkList({{110, 20}}, kSourceVolume);
  const struct {
    const char* what;
    std::vector<BlockAreaPair> order;
    bool accepted;
  } orders[] = {
      {"last first", {BlockAreaPair({110, 119}, {120, 129}), BlockAreaPair({100, 109}, {110, 119})}, true},
      {"first first writes over blocks still to be read",
       {BlockAreaPair({100, 109}, {110, 119}), BlockAreaPair({110, 119}, {120, 129})}, false},
      {"a block copied twice",
       {BlockAreaPair({110, 119}, {120, 129}), BlockAreaPair({100, 109}, {110, 119}), BlockAreaPair({100, 100}, {110, 110})},
       false},
      {"a block left out", {BlockAreaPair({110, 119}, {120, 129}), BlockAreaPair({100, 108}, {110, 118})}, false},
      {"a block copied to another fork block's place", {BlockAreaPair({110, 119}, {121, 130}), BlockAreaPair({100, 109}, {110, 119})}, false},
      {"a copy larger than the step", {BlockAreaPair({100, 119}, {110, 129})}, false},
  };
  for (const auto& o : orders)
    EXPECT_EQ(ErrorTextOf([&] { CheckForkCopies(n, 16, from, to, o.order); }), o.accepted ? "" : kCannotMove) << o.what;
}

}  // namespace
