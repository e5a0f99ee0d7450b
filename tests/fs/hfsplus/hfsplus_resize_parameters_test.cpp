// HFS+ copy and resize planning: the edge table (512 KiB floor, journal sizes from the destination's bytes, the minimal size, a journaled source without its info block, an extents file of part of a block), placement on one disk, and the refusals.
#include "fs/hfsplus/volume/hfsplus_resize_parameters.h"

#include "tests/fs/hfsplus/hfsplus_error_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace {

using namespace resizer::hfsplus;
using hfsplus_test::ErrorTextOf;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kGiB = 1024 * kMiB;
const std::string kImpossible = "Resize impossible";
const std::string kMiscalculated = "Internal error: HFS+ parameters are incorrectly calculated";

// A 64 MiB journaled source of 4096-byte blocks on 512-byte sectors, holding
// 10 blocks of files, a one-node extents tree and a 64-node catalog.
ResizeSource Source() {
  ResizeSource s;
  s.start_sector = 2048;
  s.fs_sectors = 64 * kMiB / 512;
  s.sector_size = 512;
  s.sectors_per_block = 8;
  s.attributes = 0x2000;
  s.journal_info_block = 3;
  s.journal_blocks = 2048;
  s.file_count = 100;
  s.folder_count = 10;
  s.user_file_blocks = 10;
  s.extents = {4096, 1};
  s.catalog = {4096, 64};
  return s;
}

ResizeSource Unjournaled() {
  ResizeSource s = Source();
  s.attributes = 0;
  s.journal_info_block = 0;
  s.journal_blocks = 0;
  return s;
}

ResizeTarget Target(uint64_t bytes) {
  ResizeTarget t;
  t.start_sector = 2048;
  t.partition_sectors = bytes / 512;
  t.sector_size = 512;
  return t;
}

TEST(HfsPlusResizeParameters, DestinationsTable) {
  struct Case {
    const char* what;
    ResizeSource source;
    ResizeTarget target;
    std::string error;
    uint32_t total_blocks, journal_blocks, free_blocks;
  };
  auto with = [](ResizeSource s, const std::function<void(ResizeSource&)>& change) {
    change(s);
    return s;
  };
  auto minimal = [](ResizeTarget t) {
    t.minimal_size = true;
    return t;
  };
  const Case cases[] = {
      {"one sector under 512 KiB", Unjournaled(), Target(512 * 1024 - 512), kImpossible, 0, 0, 0},
      {"512 KiB", Unjournaled(), Target(512 * 1024), "", 128, 0, 47},
      // 2304 blocks: 2 for the headers, 2048 + 1 for the journal, 79 for the data.
      {"9 MiB gets an 8 MiB journal", Source(), Target(9 * kMiB), "", 2304, 2048, 174},
      {"8 MiB gets none", Source(), Target(8 * kMiB), "", 2048, 0, 1967},
      {"250 GiB gets 24 MiB", Source(), Target(250 * kGiB), "", 65536000, 6144, 65527775},
      {"7 TiB gets 512 MiB", Source(), Target(7168 * kGiB), "", 1879048192, 131072, 1878859695},
      {"an unjournaled source gets no journal", Unjournaled(), Target(9 * kMiB), "", 2304, 0, 2223},
      // The minimal size: the used blocks, but never under 8.5 MiB with a journal or 512 KiB without.
      {"minimal, journaled: 8.5 MiB", Source(), minimal(Target(64 * kMiB)), "", 2176, 2048, 46},
      {"minimal, unjournaled: 512 KiB", Unjournaled(), minimal(Target(64 * kMiB)), "", 128, 0, 47},
      {"minimal, unjournaled: the used blocks", with(Unjournaled(), [](ResizeSource& s) { s.user_file_blocks = 1000; }),
       minimal(Target(64 * kMiB)), "", 1071, 0, 0},
      {"minimal, journaled: the used blocks", with(Source(), [](ResizeSource& s) { s.user_file_blocks = 1000; }),
       minimal(Target(64 * kMiB)), "", 3120, 2048, 0},
      {"a journaled source without its info block", with(Source(), [](ResizeSource& s) { s.journal_info_block = 0; }),
       Target(9 * kMiB), kMiscalculated, 0, 0, 0},
      {"... is not looked at under 8.5 MiB", with(Source(), [](ResizeSource& s) { s.journal_info_block = 0; }),
       Target(8 * kMiB), "", 2048, 0, 1967},
      {"an unjournaled source with an info block", with(Unjournaled(), [](ResizeSource& s) { s.journal_info_block = 5; }),
       Target(9 * kMiB), kMiscalculated, 0, 0, 0},
      {"the data does not fit", with(Unjournaled(), [](ResizeSource& s) { s.user_file_blocks = 5000; }),
       Target(8 * kMiB), kImpossible, 0, 0, 0},
      // The 512 MiB journal of a 7 TiB source is no room on a 9 MiB destination (253 blocks outside
      // the headers and the new journal; 259 needed).
      {"the source's larger journal is no room",
       with(Source(),
            [](ResizeSource& s) {
              s.journal_blocks = 131072;
              s.user_file_blocks = 190;
            }),
       Target(9 * kMiB), kImpossible, 0, 0, 0},
      {"another block size asked for", Source(),
       [] {
         ResizeTarget t = Target(9 * kMiB);
         t.requested_sectors_per_block = 16;
         return t;
       }(),
       kImpossible, 0, 0, 0},
      {"sectors of another size", Source(),
       [] {
         ResizeTarget t = Target(64 * kMiB);
         t.sector_size = 4096;
         t.partition_sectors = 64 * kMiB / 4096;
         return t;
       }(),
       kImpossible, 0, 0, 0},
      {"a count the source does not know", with(Source(), [](ResizeSource& s) { s.special_file_counters[3] = 0xFFFFFFFF; }),
       Target(9 * kMiB), kImpossible, 0, 0, 0},
      {"a catalog without nodes", with(Source(), [](ResizeSource& s) { s.catalog.total_nodes = 0; }), Target(9 * kMiB),
       kMiscalculated, 0, 0, 0},
  };
  for (const Case& c : cases) {
    ResizePlan plan;
    EXPECT_EQ(ErrorTextOf([&] { plan = CalculateParameters(c.source, c.target); }), c.error) << c.what;
    if (!c.error.empty()) continue;
    EXPECT_EQ(plan.total_blocks, c.total_blocks) << c.what;
    EXPECT_EQ(plan.journal_blocks, c.journal_blocks) << c.what;
    EXPECT_EQ(plan.free_blocks, c.free_blocks) << c.what;
    EXPECT_EQ(plan.fs_sectors, uint64_t{plan.total_blocks} * 8) << c.what;
    EXPECT_EQ(plan.leading_blocks, 1u) << c.what;
    EXPECT_EQ(plan.trailing_blocks, 1u) << c.what;
  }
}

TEST(HfsPlusResizeParameters, SpecialFileSizes) {
  // 7 TiB of 4096-byte blocks: an allocation file of 57,344 blocks.
  const ResizePlan big = CalculateParameters(Source(), Target(7168 * kGiB));
  EXPECT_EQ(big.allocation_blocks, 57344u);
  // 110 files and folders need 4 extents nodes (3 leaves and an index node); the catalog keeps its 64.
  const ResizePlan plan = CalculateParameters(Source(), Target(64 * kMiB));
  EXPECT_EQ(plan.extents.total_nodes, 4u);
  EXPECT_EQ(plan.extents_blocks, 4u);
  EXPECT_EQ(plan.catalog_blocks, 64u);
  EXPECT_EQ(plan.allocation_blocks, 1u);
  // An extents file of one 512-byte node, smaller than one block, is still copied (its present size
  // in bytes selects the copy), grown to 22 nodes: 11,264 bytes, three blocks.
  ResizeSource small = Source();
  small.extents = {512, 1};
  const ResizePlan copied = CalculateParameters(small, Target(64 * kMiB));
  EXPECT_EQ(copied.extents.node_size, 512u);
  EXPECT_EQ(copied.extents.total_nodes, 22u);
  EXPECT_EQ(copied.extents_blocks, 3u);
  // A larger tree keeps its nodes.
  ResizeSource large = Source();
  large.extents = {4096, 40};
  EXPECT_EQ(CalculateParameters(large, Target(64 * kMiB)).extents.total_nodes, 40u);
  EXPECT_EQ(EstimateExtentsTreeNodes(4096, 0), 1u);
  EXPECT_EQ(EstimateExtentsTreeNodes(0, 10), 1u);
  EXPECT_EQ(JournalBlocksFor(0x880000 - 1, 4096), 0u);
  EXPECT_EQ(JournalBlocksFor(0x880000, 4096), 2048u);
  EXPECT_EQ(JournalBlocksFor(60 * kGiB, 4096), 2048u);
  EXPECT_EQ(JournalBlocksFor(6300 * kGiB, 512), 1048576u);
}

TEST(HfsPlusResizeParameters, PlacementOnOneDisk) {
  struct Case {
    const char* what;
    uint64_t start, bytes;
    bool keep_alignment;
    uint64_t source_start;
    std::string error;
    uint64_t new_start, new_sectors;
    uint32_t source_shared_first, source_shared_end, destination_shared_first, destination_shared_end;
  };
  const Case cases[] = {
      {"shrink in place", 2048, 32 * kMiB, false, 2048, "", 2048, 65536, 1, 8192, 1, 8192},
      {"moved forward by 1 MiB", 4096, 64 * kMiB, false, 2048, "", 4096, 131072, 257, 16384, 1, 16128},
      {"moved back by 1 MiB", 1024, 64 * kMiB, false, 3072, "", 1024, 131072, 1, 16128, 257, 16384},
      // Three sectors into a block of the source's grid: moved forward by five and shrunk by five.
      {"part of a block later", 2051, 64 * kMiB, false, 2048, "", 2056, 131067, 2, 16384, 1, 16383},
      {"part of a block later, alignment kept", 2051, 64 * kMiB, true, 2048, kImpossible, 0, 0, 0, 0, 0, 0},
      {"start 0 would move", 0, 64 * kMiB, false, 3, kImpossible, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    ResizeSource s = Source();
    s.start_sector = c.source_start;
    ResizeTarget t = Target(c.bytes);
    t.start_sector = c.start;
    t.same_disk_as_source = true;
    t.keep_alignment = c.keep_alignment;
    ResizePlan plan;
    EXPECT_EQ(ErrorTextOf([&] { plan = CalculateParameters(s, t); }), c.error) << c.what;
    if (!c.error.empty()) continue;
    EXPECT_EQ(plan.start_sector, c.new_start) << c.what;
    EXPECT_EQ(plan.partition_sectors, c.new_sectors) << c.what;
    EXPECT_EQ(plan.source_shared_first, c.source_shared_first) << c.what;
    EXPECT_EQ(plan.source_shared_end, c.source_shared_end) << c.what;
    EXPECT_EQ(plan.destination_shared_first, c.destination_shared_first) << c.what;
    EXPECT_EQ(plan.destination_shared_end, c.destination_shared_end) << c.what;
  }
  // On other storage nothing is shared.
  const ResizePlan apart = CalculateParameters(Source(), Target(32 * kMiB));
  EXPECT_EQ(apart.source_shared_first + apart.source_shared_end + apart.destination_shared_first +
                apart.destination_shared_end,
            0u);
}

TEST(HfsPlusResizeParameters, BadBlocksWhereNewHeadersGo) {
  // Spared blocks on a source copied to 32 MiB of other storage: the new alternate header lies in
  // block 8191 of the source's numbering.
  ResizeSource s = Source();
  s.attributes |= 0x200;
  s.bad_blocks = {8191};
  EXPECT_EQ(ErrorTextOf([&] { CalculateParameters(s, Target(32 * kMiB)); }), kImpossible);
  s.bad_blocks = {8190};
  EXPECT_EQ(ErrorTextOf([&] { CalculateParameters(s, Target(32 * kMiB)); }), "");
  // Moved forward by 1 MiB on one disk: the new leading block is source block 256.
  ResizeTarget t = Target(64 * kMiB);
  t.start_sector = 4096;
  t.same_disk_as_source = true;
  s.bad_blocks = {256};
  EXPECT_EQ(ErrorTextOf([&] { CalculateParameters(s, t); }), kImpossible);
  s.attributes &= ~0x200u;
  EXPECT_EQ(ErrorTextOf([&] { CalculateParameters(s, t); }), "");
}

}  // namespace
