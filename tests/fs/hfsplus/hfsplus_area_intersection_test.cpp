// HFS+ fork moves: the overlap search's edge table (no shared sectors, one numbering, two numberings, extents of the old placement in either disk order under one new extent), the piece map's lookup and the refusals.
#include "fs/hfsplus/structures/hfsplus_area_intersection.h"

#include "tests/fs/hfsplus/hfsplus_error_text.h"
#include "tests/fs/hfsplus/hfsplus_fork_lists.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace resizer::hfsplus;
using resizer::AreaIntersectionArray;
using hfsplus_test::ErrorTextOf;
using hfsplus_test::ForkList;
using hfsplus_test::Numbering;

using Pieces = std::vector<std::pair<BlockArea, uint32_t>>;

Pieces PiecesOf(const AreaWithOffsetArray& map) {
  Pieces out;
  for (const AreaWithOffset& p : map.GetPieces()) out.emplace_back(p.area, p.offset);
  return out;
}

TEST(HfsPlusAreaIntersection, PiecesTable) {
  struct Case {
    const char* what;
    bool shared;
    uint64_t destination_start;  // the source starts at sector 800; 8 sectors per block
    std::vector<std::pair<uint32_t, uint32_t>> a;
    uint32_t a_volume;
    std::vector<std::pair<uint32_t, uint32_t>> b;
    uint32_t b_volume;
    Pieces map0, map1;
  };
  const Case cases[] = {
      {"two disks: nothing shared", false, 800, {{100, 10}}, kSourceVolume, {{105, 10}}, kDestinationVolume, {}, {}},
      {"one numbering without a shared area still shares its own blocks", false, 800, {{100, 10}}, kSourceVolume,
       {{105, 10}}, kSourceVolume, {{{105, 109}, 5}}, {{{105, 109}, 0}}},
      {"one numbering", true, 800, {{100, 10}}, kSourceVolume, {{105, 10}}, kSourceVolume, {{{105, 109}, 5}},
       {{{105, 109}, 0}}},
      {"two extents under one, in fork order on the disk", true, 800, {{120, 10}, {150, 10}}, kDestinationVolume,
       {{100, 100}}, kDestinationVolume, {{{120, 129}, 0}, {{150, 159}, 10}}, {{{120, 129}, 20}, {{150, 159}, 50}}},
      {"two extents under one, in the opposite disk order", true, 800, {{110, 10}, {100, 10}}, kSourceVolume,
       {{105, 20}}, kSourceVolume, {{{105, 109}, 15}, {{110, 119}, 0}}, {{{105, 109}, 0}, {{110, 119}, 5}}},
      {"no overlap", true, 800, {{10, 10}}, kSourceVolume, {{30, 10}}, kSourceVolume, {}, {}},
      // The destination starts one block later: source block b is destination block b - 1.
      {"two numberings", true, 808, {{50, 10}}, kSourceVolume, {{45, 10}}, kDestinationVolume, {{{50, 55}, 0}},
       {{{49, 54}, 4}}},
      {"two numberings, new extents in two pieces", true, 808, {{50, 10}, {70, 4}}, kSourceVolume,
       {{69, 2}, {40, 12}}, kDestinationVolume, {{{50, 52}, 0}, {{70, 71}, 10}}, {{{49, 51}, 11}, {{69, 70}, 0}}},
      {"an empty new list", true, 800, {{50, 10}}, kSourceVolume, {}, kSourceVolume, {}, {}},
  };
  for (const Case& c : cases) {
    const BlockNumbering n = Numbering(800, c.destination_start, 1000, 8, c.shared);
    const ExtentsDescriptorArray a = ForkList(c.a, c.a_volume);
    const ExtentsDescriptorArray b = ForkList(c.b, c.b_volume);
    AreaWithOffsetArray maps[2];
    maps[0].AddPart({{900, 901}, 3});  // left over from an earlier search
    AreaIntersectionArray x(n, a, b, maps);
    EXPECT_EQ(PiecesOf(maps[0]), c.map0) << c.what;
    EXPECT_EQ(PiecesOf(maps[1]), c.map1) << c.what;
    EXPECT_EQ(x.IsEmpty(), c.map0.empty()) << c.what;
  }
}

TEST(HfsPlusAreaIntersection, PieceMapKeysAndLookup) {
  AreaWithOffsetArray map;
  EXPECT_TRUE(map.IsEmpty());
  map.AddPart({{10, 25}, 7});
  map.AddPart({{40, 40}, 2});
  EXPECT_EQ(map.GetKeys(), (std::vector<uint32_t>{10, 25, 40}));
  const struct {
    BlockArea area;
    BlockArea found;
    uint32_t fork_block;
    BlockArea rest;
  } lookups[] = {
      {{20, 40}, {20, 25}, 17, {26, 40}},
      {{26, 40}, {40, 40}, 2, {}},
      {{5, 12}, {10, 12}, 7, {}},
      {{26, 39}, {}, 0, {26, 39}},
      {{41, 50}, {}, 0, {41, 50}},
      {{}, {}, 0, {}},
  };
  for (const auto& l : lookups) {
    BlockArea area = l.area;
    const AreaWithOffset got = map.FindFirstOverlap(area);
    EXPECT_EQ(got.area, l.found) << l.area.first;
    if (!l.found.IsEmpty()) {
      EXPECT_EQ(got.offset, l.fork_block) << l.area.first;
    }
    EXPECT_EQ(area, l.rest) << l.area.first;
  }
  // A piece that meets a stored one is refused and nothing changes.
  EXPECT_EQ(ErrorTextOf([&] { map.AddPart({{25, 30}, 0}); }), hfsplus_test::kExtentError);
  EXPECT_EQ(ErrorTextOf([&] { map.AddPart({{1, 10}, 0}); }), hfsplus_test::kExtentError);
  EXPECT_EQ(ErrorTextOf([&] { map.AddPart({{12, 13}, 0}); }), hfsplus_test::kExtentError);
  EXPECT_EQ(ErrorTextOf([&] { map.AddPart({}); }), hfsplus_test::kExtentError);
  EXPECT_EQ(map.GetKeys(), (std::vector<uint32_t>{10, 25, 40}));
  map.Clear();
  EXPECT_TRUE(map.IsEmpty());
}

TEST(HfsPlusAreaIntersection, Refusals) {
  const std::string cannot_move = "Internal error: Cannot move file on a new location";
  AreaWithOffsetArray maps[2];
  const BlockNumbering aligned = Numbering(800, 808, 1000, 8, true);
  // A list whose numbering is not set cannot be held against one that is.
  EXPECT_EQ(ErrorTextOf([&] {
              AreaIntersectionArray(aligned, ForkList({{50, 10}}, kSourceVolume), ForkList({{50, 10}}, kVolumeNotSet), maps);
            }),
            cannot_move);
  // Placements four sectors apart with 8 per block: their blocks only partly overlap.
  const BlockNumbering unaligned = Numbering(800, 804, 1000, 8, true);
  EXPECT_EQ(ErrorTextOf([&] {
              AreaIntersectionArray(unaligned, ForkList({{50, 10}}, kSourceVolume),
                                    ForkList({{50, 10}}, kDestinationVolume), maps);
            }),
            cannot_move);
  // Old extents that overlap each other.
  EXPECT_EQ(ErrorTextOf([&] {
              AreaIntersectionArray(aligned, ForkList({{50, 10}, {55, 10}}, kSourceVolume),
                                    ForkList({{100, 20}}, kSourceVolume), maps);
            }),
            hfsplus_test::kExtentError);
  // New extents that overlap each other meet one old piece twice.
  EXPECT_EQ(ErrorTextOf([&] {
              AreaIntersectionArray(aligned, ForkList({{50, 20}}, kSourceVolume),
                                    ForkList({{50, 10}, {55, 10}}, kSourceVolume), maps);
            }),
            hfsplus_test::kExtentError);
}

}  // namespace
