// Grouping of source clusters into larger destination clusters: slot placement, alignment, error cases, rank look-ups, compression-unit decisions and their execution.
#include "fs/ntfs/ntfs_cluster_groups.h"

#include "engine/engine_errors.h"
#include "foundation/common/byte_order.h"
#include "../../engine/error_text.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using engine_test::ExpectInternalError;
using resizer::ClusterGroupGeometry;
using resizer::ClusterGroups;
using resizer::ClusterSlotArray;
using resizer::RelocationRun;

constexpr uint32_t H = ClusterSlotArray::kHole;
constexpr uint32_t E = ClusterSlotArray::kEmpty;
constexpr uint32_t S = RelocationRun::kSparseRun;

// A source volume: its used-cluster bitmap and the grouping over it.
struct Fixture {
  Bitmap used;
  std::unique_ptr<CountedBitmap<Bitmap>> index;
  std::unique_ptr<ClusterGroups> groups;

  Fixture(uint32_t clusters, const std::vector<std::pair<uint32_t, uint32_t>>& used_runs, uint32_t ratio,
          uint32_t source_spc = 1, uint32_t capacity = 64)
      : used(clusters) {
    for (auto [lcn, len] : used_runs) used.MarkRange(lcn, lcn + len, true);
    index = std::make_unique<CountedBitmap<Bitmap>>(&used);
    ClusterGroupGeometry g;
    g.ratio = ratio;
    g.source_sectors_per_cluster = source_spc;
    g.destination_sectors_per_cluster = source_spc * ratio;
    g.capacity_groups = capacity;
    groups = std::make_unique<ClusterGroups>(*index, g);
  }

  // Appends one attribute made of one extent holding `runs`.
  void Attribute(const std::vector<RelocationRun>& runs, uint32_t unit = 1) {
    auto cursor = groups->BeginAttribute(unit);
    uint64_t vcns = 0;
    for (const auto& run : runs) vcns += run.length;
    groups->AddExtentToSlots(cursor, 0, vcns - 1, runs);
    groups->CloseAttributeSlots(cursor);
  }

  std::vector<uint32_t> Slots() const {
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < groups->Position(); ++i) out.push_back(groups->Slot(i));
    return out;
  }
  std::vector<uint32_t> Codes() const {
    std::vector<uint32_t> out;
    for (uint32_t g = 0; g < groups->Groups(); ++g) out.push_back(groups->MethodCode(g));
    return out;
  }
};

TEST(NtfsClusterGroupsTest, SlotsFollowTheVcnGridAndAttributesNeverShareAGroup) {
  struct Case {
    const char* name;
    std::vector<RelocationRun> runs;
    std::vector<uint32_t> slots;
  };
  // Used clusters 10..29; ranks 0..19.
  const std::vector<Case> cases = {
      // After a sparse run of 3 the first rank sits at offset 3 of its group.
      {"sparse head of three", {{S, 3}, {10, 2}}, {H, H, H, 0, 1, E, E, E}},
      // A sparse run of 5 from a group boundary adds no slot; the real run
      // after it is aligned to its VCN (5 mod 4 = 1).
      {"sparse run of five", {{10, 2}, {S, 2}, {S, 5}, {12, 3}}, {0, 1, H, H, H, 2, 3, 4}},
      {"fragmented", {{20, 3}, {10, 2}, {25, 1}}, {10, 11, 12, 0, 1, 15, E, E}},
      {"whole sparse groups", {{10, 1}, {S, 7}, {11, 4}}, {0, H, H, H, 1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(64, {{10, 20}}, 4);
    f.Attribute(c.runs);
    EXPECT_EQ(f.Slots(), c.slots);
  }
  // Two attributes: the first is closed with empty slots up to the boundary.
  Fixture f(64, {{10, 3}}, 4);
  f.Attribute({{10, 1}});
  f.Attribute({{11, 2}});
  EXPECT_EQ(f.Slots(), (std::vector<uint32_t>{0, E, E, E, 1, 2, E, E}));
  EXPECT_EQ(f.groups->Finish(), 2u);
}

TEST(NtfsClusterGroupsTest, ExtentsContinueAcrossRecords) {
  Fixture f(64, {{10, 6}}, 4);
  auto cursor = f.groups->BeginAttribute(1);
  f.groups->AddExtentToSlots(cursor, 0, 2, {{10, 3}});
  f.groups->AddExtentToSlots(cursor, 3, 5, {{13, 3}});
  f.groups->CloseAttributeSlots(cursor);
  EXPECT_EQ(f.Slots(), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, E, E}));
  // An extent that does not start where the previous one ended.
  auto gap = f.groups->BeginAttribute(1);
  f.groups->AddExtentToSlots(gap, 0, 0, {{S, 1}});
  ExpectInternalError([&] { f.groups->AddExtentToSlots(gap, 2, 2, {{S, 1}}); },
                      "Internal error: invalid vcn when filling table");
}

TEST(NtfsClusterGroupsTest, InconsistentRunsStopThePass) {
  {
    Fixture f(64, {{10, 4}}, 4);
    ExpectInternalError([&] { f.Attribute({{12, 3}}); }, "Internal error: runlist and bitmap not match");
  }
  {
    Fixture f(64, {{10, 4}}, 4);
    f.Attribute({{10, 3}});
    ExpectInternalError([&] { f.Attribute({{12, 2}}); }, "Internal error: block referenced twice");
  }
  {
    Fixture f(64, {{10, 4}}, 4);
    auto cursor = f.groups->BeginAttribute(1);
    ExpectInternalError([&] { f.groups->AddExtentToSlots(cursor, 0, 4, {{10, 4}}); },
                        "Internal error: runlist got corrupted");
  }
  {
    Fixture f(64, {{10, 4}}, 4);
    f.Attribute({{10, 3}});
    ExpectInternalError([&] { f.groups->Finish(); }, "Internal error: found unrefernced blocks");
  }
  {
    // More slots than the destination's estimate: the array's index error.
    Fixture f(64, {{0, 40}}, 4, 1, 8);
    EXPECT_THROW(f.Attribute({{0, 40}}), Common::Error);
  }
}

TEST(NtfsClusterGroupsTest, DataAfterASparseStretchInsideAUnitNeedsAFullCopy) {
  // unit 16 (16 sectors of one-sector clusters), r = 2.
  {
    Fixture f(128, {{0, 40}}, 2);
    uint32_t unit = f.groups->GetRelocationUnit(0x0001, 4);
    ASSERT_EQ(unit, 16u);
    EXPECT_THROW(f.Attribute({{0, 4}, {S, 2}, {4, 10}}, unit), resizer::FullCopyingRequired);
  }
  {
    // An attribute ending in a sparse stretch inside a unit, off a group boundary.
    Fixture f(128, {{0, 40}}, 4);
    uint32_t unit = f.groups->GetRelocationUnit(0x0001, 4);
    auto cursor = f.groups->BeginAttribute(unit);
    f.groups->AddExtentToSlots(cursor, 0, 5, {{0, 5}, {S, 1}});
    EXPECT_THROW(f.groups->CloseAttributeSlots(cursor), resizer::FullCopyingRequired);
  }
}

TEST(NtfsClusterGroupsTest, RankLookupsMatchABruteForceWalk) {
  std::mt19937 rng(27);
  Bitmap used(5000);
  for (uint32_t i = 0; i < 5000; ++i) used.Set(i, rng() % 3 == 0);
  CountedBitmap<Bitmap> index(&used);
  ClusterGroupGeometry g;
  g.ratio = 8;
  g.source_sectors_per_cluster = 1;
  g.destination_sectors_per_cluster = 8;
  g.capacity_groups = 1;
  g.source_start = 2048;
  g.destination_start = 2051;
  ClusterGroups groups(index, g);
  std::vector<uint32_t> clusters;
  for (uint32_t i = 0; i < 5000; ++i)
    if (used.Test(i)) clusters.push_back(i);
  ASSERT_EQ(groups.UsedCount(), clusters.size());
  for (int k = 0; k < 2000; ++k) {
    // Upward walks with jumps back.
    uint32_t rank = (k % 50 == 0) ? rng() % clusters.size() : (k * 7) % clusters.size();
    ASSERT_EQ(groups.GetClusterOfRank(rank), clusters[rank]) << rank;
    ASSERT_EQ(groups.GetClusterOfRank(rank), clusters[rank]);
  }
  // The on-disk grid: sector 2048 + c + offset, from destination sector 2051.
  EXPECT_EQ(groups.GetDestinationGridCluster(5, 0), (2048 + clusters[5] - 2051) / 8);
  ExpectInternalError([&] { groups.GetClusterOfRank(static_cast<uint32_t>(clusters.size())); },
                      "Internal error: rank beyond the used clusters");
}

TEST(NtfsClusterGroupsTest, CompressionUnitsAndTheMethodTable) {
  struct Case {
    uint32_t source_spc, ratio;
    std::vector<uint8_t> table;  // entries 1 .. k
  };
  const std::vector<Case> cases = {
      {1, 64, {1, 2, 16, 32}},
      {1, 8, {1, 2}},
      {2, 8, {1, 2}},
      {1, 128, {1, 16, 32, 64}},
      {8, 2, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ratio);
    Fixture f(64, {{0, 1}}, c.ratio, c.source_spc);
    EXPECT_FALSE(f.groups->HasDecompressionMap());
    EXPECT_EQ(f.groups->GetRelocationUnit(0x8000, 0), 1u);  // sparse, not compressed
    EXPECT_FALSE(f.groups->HasDecompressionMap());
    EXPECT_EQ(f.groups->GetRelocationUnit(0x0001, 4), 16u);
    ASSERT_TRUE(f.groups->HasDecompressionMap());
    std::vector<uint8_t> table(f.groups->MethodTable() + 1, f.groups->MethodTable() + 1 + c.table.size());
    EXPECT_EQ(table, c.table);
    for (size_t i = c.table.size() + 1; i <= 4; ++i) EXPECT_EQ(f.groups->MethodTable()[i], 0u);
  }
  Fixture f(64, {{0, 1}}, 4, 16);
  for (auto [flags, cu] : std::vector<std::pair<uint16_t, uint8_t>>{{0x0002, 4}, {0x0001, 8}, {0x0001, 4}}) {
    ExpectInternalError([&] { f.groups->GetRelocationUnit(flags, cu); }, "Internal error: invalid compression method");
  }
}

TEST(NtfsClusterGroupsTest, UnitsSpanningSeveralGroupsAreDecompressedOnlyWhenTheyFillThem) {
  // r = 2, unit = 16: 14 data clusters stay compressed (7 groups and a
  // sparse destination cluster); 15 data clusters fill all 8 groups and are
  // decompressed; a raw unit of 16 is copied.
  Fixture f(128, {{0, 45}}, 2);
  uint32_t unit = f.groups->GetRelocationUnit(0x0001, 4);
  f.Attribute({{0, 14}, {S, 2}, {14, 15}, {S, 1}, {29, 16}}, unit);
  std::vector<uint32_t> codes = f.Codes();
  std::vector<uint32_t> expected(7, 0);
  expected.insert(expected.end(), {1, 2, 2, 2, 2, 2, 2, 2});
  expected.insert(expected.end(), 8, 0);
  EXPECT_EQ(codes, expected);
  EXPECT_EQ(f.groups->Finish(), 23u);
}

TEST(NtfsClusterGroupsTest, UnitsInsideOneGroupGetTheirMethod) {
  {
    // r = 16, unit = 16: every compressed unit is one group of code 1.
    Fixture f(128, {{0, 30}}, 16);
    uint32_t unit = f.groups->GetRelocationUnit(0x0001, 4);
    f.Attribute({{0, 5}, {S, 11}, {5, 16}, {S, 16}, {21, 9}, {S, 7}}, unit);
    EXPECT_EQ(f.Codes(), (std::vector<uint32_t>{1, 0, 1}));
  }
  {
    // r = 64, one-sector clusters, unit = 16: code 3 (16 sectors) for the
    // group with a compressed unit; a group of raw units keeps 0.
    Fixture f(256, {{0, 100}}, 64);
    uint32_t unit = f.groups->GetRelocationUnit(0x0001, 4);
    f.Attribute({{0, 16}, {16, 16}, {S, 32}, {32, 16}, {48, 3}, {S, 13}, {S, 16}, {51, 16}}, unit);
    EXPECT_EQ(f.Codes(), (std::vector<uint32_t>{0, 3}));
    EXPECT_EQ(f.groups->Slot(64 + 19), H);
    // Two-sector clusters: the 32-sector unit has code 3.
    Fixture g(256, {{0, 100}}, 64, 2);
    uint32_t big = g.groups->GetRelocationUnit(0x0001, 4);  // 32 sectors: entries 1, 16, 32, 64
    ASSERT_EQ(big, 16u);
    g.Attribute({{0, 3}, {S, 13}}, big);
    EXPECT_EQ(g.Codes(), (std::vector<uint32_t>{3}));
  }
}

// A compression unit of `size` bytes whose chunks are raw 4 KiB chunks of
// `fill`, `chunks` of them, then the end mark.
std::vector<uint8_t> RawChunks(size_t size, int chunks, uint8_t fill) {
  std::vector<uint8_t> unit(size, 0);
  size_t at = 0;
  for (int c = 0; c < chunks; ++c) {
    Common::PutLe16(unit.data() + at, 0x3FFF);
    std::fill(unit.begin() + at + 2, unit.begin() + at + 2 + 4096, fill);
    at += 4098;
  }
  return unit;
}

TEST(NtfsClusterGroupsTest, MarkedUnitsAreDecompressedInTheMovedData) {
  // r = 64 over one-sector clusters (32 KiB destination clusters), unit 16
  // sectors (8 KiB): group 0 holds a compressed unit, then a raw one.
  Fixture f(256, {{0, 100}}, 64);
  uint32_t unit = f.groups->GetRelocationUnit(0x0001, 4);
  f.Attribute({{0, 9}, {S, 7}, {9, 16}, {S, 32}}, unit);
  ASSERT_EQ(f.Codes(), (std::vector<uint32_t>{3}));
  const size_t C = 64 * 512;
  std::vector<uint8_t> data(C, 0);
  std::vector<uint8_t> compressed = RawChunks(8192, 1, 0x5A);  // 4098 bytes of data in 9 clusters
  std::copy(compressed.begin(), compressed.end(), data.begin());
  std::fill(data.begin() + 8192, data.begin() + 16384, 0x77);  // the raw unit
  f.groups->DecompressGroups(data.data(), 0, 1, C, 512);
  for (size_t i = 0; i < 4096; ++i) ASSERT_EQ(data[i], 0x5A) << i;
  for (size_t i = 4096; i < 8192; ++i) ASSERT_EQ(data[i], 0) << i;
  for (size_t i = 8192; i < 16384; ++i) ASSERT_EQ(data[i], 0x77) << i;

  // A damaged unit raises FullCopyingRequired and leaves the data as it was.
  std::vector<uint8_t> damaged(C, 0);
  Common::PutLe16(damaged.data(), 0xB000 | 3);
  damaged[2] = 0x01;  // first item a token: damaged
  std::vector<uint8_t> before = damaged;
  EXPECT_THROW(f.groups->DecompressGroups(damaged.data(), 0, 1, C, 512), resizer::FullCopyingRequired);
  EXPECT_EQ(damaged, before);
}

TEST(NtfsClusterGroupsTest, SpansOfSeveralGroupsAreDecompressedWhole) {
  // r = 2 over one-sector clusters (1 KiB), unit 16 clusters (8 KiB) with 15
  // data clusters: codes 1, 2 x 7; the unit's chunks spread over all groups.
  Fixture f(64, {{0, 15}}, 2);
  uint32_t unit = f.groups->GetRelocationUnit(0x0001, 4);
  f.Attribute({{0, 15}, {S, 1}}, unit);
  ASSERT_EQ(f.Codes(), (std::vector<uint32_t>{1, 2, 2, 2, 2, 2, 2, 2}));
  std::vector<uint8_t> data = RawChunks(8192, 1, 0x33);
  data[4098] = 0x02;  // a second chunk: compressed, 3 bytes, literal 'A' then end
  data[4099] = 0xB0;
  data[4100] = 0x00;
  data[4101] = 'A';
  data[4102] = 'B';
  f.groups->DecompressGroups(data.data(), 0, 8, 1024, 512);
  for (size_t i = 0; i < 4096; ++i) ASSERT_EQ(data[i], 0x33) << i;
  EXPECT_EQ(data[4096], 'A');
  EXPECT_EQ(data[4097], 'B');
  for (size_t i = 4098; i < 8192; ++i) ASSERT_EQ(data[i], 0) << i;
}

TEST(NtfsClusterGroupsTest, CompressedSizesSpreadOverRecordsAreNoted) {
  // r = 4, unit 16: the VCN-0 extent holds 6 of the attribute's clusters;
  // its header says 10 compressed clusters in all.
  Fixture f(128, {{0, 40}}, 4);
  uint32_t unit = f.groups->GetRelocationUnit(0x0001, 4);
  auto cursor = f.groups->BeginAttribute(unit);
  f.groups->AddExtentToSlots(cursor, 0, 15, {{0, 6}, {S, 10}});
  uint64_t estimate = f.groups->EstimateCompressedGroups(cursor, 10);
  // 4 clusters left beyond the first extent's 6: 1 group, plus 2 groups so far.
  EXPECT_EQ(estimate, 3u);
  f.groups->AddExtentToSlots(cursor, 16, 31, {{6, 16}});
  f.groups->CloseAttributeSlots(cursor);
  f.groups->NoteCompressedSize(cursor, estimate, 40, 3);
  // An attribute whose estimate is right makes no entry.
  auto other = f.groups->BeginAttribute(1);
  f.groups->AddExtentToSlots(other, 0, 3, {{22, 4}});
  uint64_t right = f.groups->EstimateCompressedGroups(other, 4);
  f.groups->CloseAttributeSlots(other);
  f.groups->NoteCompressedSize(other, right, 12, 1);
  f.Attribute({{26, 14}});
  f.groups->Finish();
  uint32_t groups = 0;
  ASSERT_TRUE(f.groups->FindCompressedSize(40, 3, groups));
  EXPECT_EQ(groups, 6u);
  EXPECT_FALSE(f.groups->FindCompressedSize(12, 1, groups));
  EXPECT_FALSE(f.groups->FindCompressedSize(40, 4, groups));
  EXPECT_EQ(f.groups->CompressedSizes().size(), 1u);
}

}  // namespace
