// HFS+ resize volume scheme: zones and target lists for other storage, an in-place shrink and a move that overlaps in part; conversions through the zones; the special-file layout and the journal and allocation-file sizes.
#include "fs/hfsplus/volume/hfsplus_volume_scheme.h"

#include "fs/hfsplus/volume/hfsplus_resize_parameters.h"

#include "tests/fs/hfsplus/hfsplus_fork_lists.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using namespace resizer::hfsplus;

constexpr uint64_t kGiB = 1024ull * 1024 * 1024;

using hfsplus_test::Placed;

// 4096-byte blocks: one header block. Allocation 2, journal info block 1, journal 10, extents 4,
// catalog 20: the special files take [1, 37] of the destination.
SpecialFileBlocks Blocks(bool journal_files = true) {
  SpecialFileBlocks b;
  b.allocation = 2;
  b.journal_info_block = 1;
  b.journal = 10;
  b.extents = 4;
  b.catalog = 20;
  b.has_journal_files = journal_files;
  return b;
}

using Entries = std::vector<std::pair<BlockArea, uint32_t>>;

Entries EntriesOf(const FreeSpaceArray& list) {
  Entries out;
  for (uint8_t i = 0; i < list.GetCount(); ++i) out.emplace_back(list.At(i)->GetArea(), list.At(i)->GetVolumeIndex());
  return out;
}

struct Zones {
  BlockArea z0s, z0d, z1s, z1d, z2s, z2d;
};

void ExpectZones(const VolumeScheme& s, const Zones& z, const char* what) {
  EXPECT_EQ(s.GetZone(0).At(kSourceVolume), z.z0s) << what;
  EXPECT_EQ(s.GetZone(0).At(kDestinationVolume), z.z0d) << what;
  EXPECT_EQ(s.GetZone(1).At(kSourceVolume), z.z1s) << what;
  EXPECT_EQ(s.GetZone(1).At(kDestinationVolume), z.z1d) << what;
  EXPECT_EQ(s.GetZone(2).At(kSourceVolume), z.z2s) << what;
  EXPECT_EQ(s.GetZone(2).At(kDestinationVolume), z.z2d) << what;
  EXPECT_TRUE(s.GetZone(0).IsMarked()) << what;
  EXPECT_FALSE(s.GetZone(1).IsMarked()) << what;
  EXPECT_FALSE(s.GetZone(2).IsMarked()) << what;
}

TEST(HfsPlusVolumeScheme, OtherStorage) {
  const BlockNumbering n(Placed(2048, 1000, 0, 0), Placed(2048, 500, 0, 0), 8);
  const VolumeScheme s(n, Blocks(), {});
  ExpectZones(s, {{1, 37}, {1, 37}, {}, {}, {}, {}}, "other storage");
  EXPECT_TRUE(s.GetSharedArea(kSourceVolume).IsEmpty());
  EXPECT_EQ(EntriesOf(s.GetTargets(0, kSourceVolume)), Entries{});
  EXPECT_EQ(EntriesOf(s.GetTargets(0, kDestinationVolume)), (Entries{{{1, 37}, 1}, {{38, 498}, 1}}));
  EXPECT_EQ(EntriesOf(s.GetTargets(1, kSourceVolume)), Entries{});
  EXPECT_EQ(EntriesOf(s.GetTargets(1, kDestinationVolume)), (Entries{{{38, 498}, 1}, {{1, 37}, 1}}));
  EXPECT_EQ(s.GetZonesSpan(kDestinationVolume), BlockArea(1, 37));
}

TEST(HfsPlusVolumeScheme, ShrinkInPlace) {
  // 1000 blocks to 500 at the same start: both share blocks [1, 500).
  const BlockNumbering n(Placed(2048, 1000, 1, 500), Placed(2048, 500, 1, 500), 8);
  const VolumeScheme s(n, Blocks(), {});
  // The shared area leaves out the header block at the new end.
  EXPECT_EQ(s.GetSharedArea(kDestinationVolume), BlockArea(1, 498));
  ExpectZones(s, {{1, 37}, {1, 37}, {38, 498}, {38, 498}, {}, {}}, "shrink in place");
  EXPECT_EQ(EntriesOf(s.GetTargets(0, kSourceVolume)), (Entries{{{38, 498}, 0}}));
  EXPECT_EQ(EntriesOf(s.GetTargets(0, kDestinationVolume)), (Entries{{{1, 37}, 1}, {{38, 498}, 0}}));
  EXPECT_EQ(EntriesOf(s.GetTargets(1, kDestinationVolume)), (Entries{{{38, 498}, 0}, {{1, 37}, 0}}));
  EXPECT_EQ(s.ConvertArea({40, 50}, kSourceVolume, kDestinationVolume), BlockArea(40, 50));
  EXPECT_TRUE(s.ConvertArea({600, 700}, kSourceVolume, kDestinationVolume).IsEmpty());
}

TEST(HfsPlusVolumeScheme, MoveOverlappingInPart) {
  // The destination starts 400 blocks later: destination block b is source block b + 400.
  const BlockNumbering n(Placed(2048, 1000, 401, 1000), Placed(2048 + 8 * 400, 1000, 1, 600), 8);
  // The catalog's first extent lies in the source's blocks [5, 24], outside the shared area.
  const std::vector<std::vector<ExtentDescriptor>> forks = {{}, {}, {}, {}, {{5, 20}, {900, 4}}, {}, {}};
  const VolumeScheme s(n, Blocks(), forks);
  EXPECT_EQ(s.GetSharedArea(kSourceVolume), BlockArea(401, 998));
  EXPECT_EQ(s.GetSharedArea(kDestinationVolume), BlockArea(1, 598));
  // Zone 2 pairs the source's 400 inner blocks before the shared area with the destination's 400 after it.
  ExpectZones(s, {{401, 437}, {1, 37}, {438, 998}, {38, 598}, {1, 400}, {599, 998}}, "move");
  EXPECT_EQ(EntriesOf(s.GetTargets(0, kDestinationVolume)),
            (Entries{{{1, 37}, 1}, {{599, 998}, 1}, {{438, 998}, 0}}));
  EXPECT_EQ(EntriesOf(s.GetTargets(1, kDestinationVolume)),
            (Entries{{{1, 400}, 0}, {{603, 622}, 1}, {{438, 998}, 0}, {{401, 437}, 0}}));

  const struct {
    BlockArea area;
    uint32_t from, to;
    BlockArea converted;
  } conversions[] = {
      {{10, 19}, kSourceVolume, kDestinationVolume, {608, 617}},
      {{608, 617}, kDestinationVolume, kSourceVolume, {10, 19}},
      {{500, 510}, kSourceVolume, kDestinationVolume, {100, 110}},
      // Runs past zone 0's source part: the converted area is shorter.
      {{430, 440}, kSourceVolume, kDestinationVolume, {30, 37}},
      {{}, kSourceVolume, kSourceVolume, {}},  // from = to: even the empty area comes back as it is
      {{5, 9}, kDestinationVolume, kDestinationVolume, {5, 9}},
      {{999, 1005}, kSourceVolume, kDestinationVolume, {}},
  };
  for (const auto& c : conversions)
    EXPECT_EQ(s.ConvertArea(c.area, c.from, c.to), c.converted) << c.area.first << " " << c.from;
  // An area that begins before a zone's part converts to the empty area through that zone.
  EXPECT_TRUE(s.ConvertThroughZone(1, {430, 440}, kSourceVolume, kDestinationVolume).IsEmpty());
  EXPECT_EQ(s.ConvertThroughZone(1, {990, 1500}, kSourceVolume, kDestinationVolume), BlockArea(590, 598));
}

TEST(HfsPlusVolumeScheme, SpecialFileLayout) {
  const BlockNumbering n(Placed(2048, 1000, 0, 0), Placed(2048, 500, 0, 0), 8);
  const VolumeScheme s(n, Blocks(), {});
  EXPECT_EQ(s.GetSpecialFilesBlockCount(), 37u);
  const BlockArea areas[] = {{1, 2}, {3, 3}, {4, 13}, {14, 17}, {18, 37}, {18, 37}, {18, 37}, {}};
  for (int kind = 0; kind <= 7; ++kind) EXPECT_EQ(s.GetSpecialFileArea(kind), areas[kind]) << kind;
  EXPECT_TRUE(s.GetSpecialFileArea(-1).IsEmpty());
  // Without both journal files the journal items take no room.
  const VolumeScheme bare(n, Blocks(false), {});
  EXPECT_EQ(bare.GetSpecialFilesBlockCount(), 26u);
  EXPECT_EQ(bare.GetSpecialFileArea(kJournalArea), BlockArea(1, 2));
  EXPECT_EQ(bare.GetSpecialFileArea(kCatalogFileArea), BlockArea(7, 26));
}

TEST(HfsPlusVolumeScheme, JournalAndAllocationFileSizes) {
  const struct {
    uint64_t bytes;
    uint32_t blocks;
  } journals[] = {{60 * kGiB, 2048}, {250 * kGiB, 6144}, {6300 * kGiB, 131072}, {7168 * kGiB, 131072},
                  {8 * 1024 * 1024, 0}, {9 * 1024 * 1024, 2048}};
  for (const auto& j : journals)
    EXPECT_EQ(GetDestinationJournalBlocks(true, static_cast<uint32_t>(j.bytes / 4096), 4096), j.blocks) << j.bytes;
  EXPECT_EQ(GetDestinationJournalBlocks(false, static_cast<uint32_t>(60 * kGiB / 4096), 4096), 0u);
  EXPECT_EQ(GetDestinationAllocationFileBlocks(32768, 4096), 1u);
  EXPECT_EQ(GetDestinationAllocationFileBlocks(32769, 4096), 2u);
  EXPECT_EQ(GetDestinationAllocationFileBlocks(0xFFFFFFFF, 512), 1048576u);
}

TEST(HfsPlusVolumeScheme, PlannedPlacementsKeepZonesApartAndOnTheirBlocks) {
  // Random shrinks, grows and moves on one disk, planned first: zones 1 and 2 pair equally long
  // areas, zones 0 and 1 are the same disk blocks in both numberings, the destination parts of
  // the three zones never overlap, and no target holds a header block.
  std::mt19937 rng(41);
  int planned = 0, moved_back = 0;
  for (int round = 0; round < 300; ++round) {
    ResizeSource source;
    source.sector_size = 512;
    source.sectors_per_block = 8;
    source.start_sector = 2048 + 8 * (rng() % 4096);
    source.fs_sectors = 8ull * (2048 + rng() % 30000);
    source.file_count = 50;
    source.folder_count = 5;
    source.user_file_blocks = rng() % 500;
    source.extents = {4096, static_cast<uint32_t>(1 + rng() % 4)};
    source.catalog = {4096, static_cast<uint32_t>(8 + rng() % 64)};
    ResizeTarget target;
    target.sector_size = 512;
    target.same_disk_as_source = true;
    target.start_sector = source.start_sector + (rng() % (source.fs_sectors / 2)) - source.fs_sectors / 4;
    target.partition_sectors = 8ull * (2048 + rng() % 30000);
    ResizePlan plan;
    try {
      plan = CalculateParameters(source, target);
    } catch (const Common::Error&) {
      continue;  // too small for the data, or a start that would have to move before 0
    }
    ++planned;
    if (plan.start_sector + 8 * 8 < source.start_sector) ++moved_back;
    const uint32_t ns = static_cast<uint32_t>(source.fs_sectors / 8);
    const BlockNumbering n(Placed(source.start_sector, ns, plan.source_shared_first, plan.source_shared_end),
                           Placed(plan.start_sector, plan.total_blocks, plan.destination_shared_first,
                                  plan.destination_shared_end),
                           8);
    SpecialFileBlocks blocks;
    blocks.allocation = plan.allocation_blocks;
    blocks.extents = plan.extents_blocks;
    blocks.catalog = plan.catalog_blocks;
    const VolumeScheme s(n, blocks, {});
    const uint32_t h = s.GetHeaderBlockCount();
    for (uint32_t z = 1; z < 3; ++z)
      EXPECT_EQ(s.GetZone(z).At(kSourceVolume).GetLength(), s.GetZone(z).At(kDestinationVolume).GetLength())
          << "round " << round << " zone " << z;
    EXPECT_EQ(n.ConvertAreaToSource(s.GetZone(1).At(kDestinationVolume)), s.GetZone(1).At(kSourceVolume))
        << "round " << round;
    // Zone 0's source part, when it has one, is the same disk blocks as the start of its run.
    const BlockArea z0 = s.GetZone(0).At(kSourceVolume);
    if (!z0.IsEmpty()) {
      EXPECT_EQ(n.ConvertAreaToDestination(z0).first, h) << "round " << round;
      EXPECT_EQ(n.ConvertAreaToDestination(z0).GetLength(), z0.GetLength()) << "round " << round;
    }
    for (uint32_t a = 0; a < 3; ++a)
      for (uint32_t b = a + 1; b < 3; ++b)
        EXPECT_TRUE(s.GetZone(a).At(kDestinationVolume).Intersection(s.GetZone(b).At(kDestinationVolume)).IsEmpty())
            << "round " << round << " zones " << a << " " << b;
    for (uint32_t list = 0; list < 2; ++list)
      for (uint32_t v = 0; v < 2; ++v) {
        const FreeSpaceArray& targets = s.GetTargets(list, v);
        for (uint8_t i = 0; i < targets.GetCount(); ++i) {
          const BlockArea& area = targets.At(i)->GetArea();
          const uint32_t blocks_in = targets.At(i)->GetVolumeIndex() == kSourceVolume ? ns : plan.total_blocks;
          EXPECT_FALSE(area.IsEmpty()) << "round " << round;
          EXPECT_GE(area.first, h) << "round " << round;
          EXPECT_LT(area.last, blocks_in) << "round " << round;
        }
      }
  }
  EXPECT_GT(planned, 150);
  EXPECT_GT(moved_back, 30);
}

TEST(HfsPlusVolumeScheme, RunBeginningBeforeTheSourceHasNoSourcePart) {
  // The destination starts 20 blocks before the source: of the special files' run [1, 37] only
  // [21, 37] lies on the source, as its blocks [1, 17]. Paired from their first blocks, source
  // block 5 (destination block 25) would convert to destination block 6.
  const BlockNumbering n(Placed(2048 + 8 * 20, 1000, 1, 980), Placed(2048, 1000, 21, 1000), 8);
  const VolumeScheme s(n, Blocks(), {});
  EXPECT_EQ(s.GetZone(0).At(kDestinationVolume), BlockArea(1, 37));
  EXPECT_TRUE(s.GetZone(0).At(kSourceVolume).IsEmpty());
  EXPECT_TRUE(s.ConvertArea({5, 9}, kSourceVolume, kDestinationVolume).IsEmpty());
  EXPECT_EQ(s.GetZone(1).At(kSourceVolume), BlockArea(18, 978));
  EXPECT_EQ(s.ConvertArea({18, 27}, kSourceVolume, kDestinationVolume), BlockArea(38, 47));
}

}  // namespace
