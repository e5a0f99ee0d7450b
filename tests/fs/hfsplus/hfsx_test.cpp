// HFSX volumes: the root folder's flags, the metadata zone of large formats, the catalog order from the key compare type, and the hot-files tree check on hand-built trees.
#include "engine/engine_errors.h"
#include "fs/hfsplus/structures/hfsplus_keys.h"
#include "fs/hfsplus/structures/hfsplus_node_block.h"
#include "fs/hfsplus/structures/hfsplus_structures.h"
#include "fs/hfsplus/volume/hfsplus_check_hot_files.h"
#include "fs/hfsplus/volume/hfsx_processor.h"
#include "tests/fs/hfsplus/hfsplus_error_text.h"
#include "tests/support/build_paths.h"
#include "tests/support/hfsx_hot_files_volume.h"
#include "tests/support/image_files.h"
#include "tests/support/memory_disk.h"
#include "tests/support/scratch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace resizer;
using namespace resizer::hfsplus;
using orvik_test::HotFilesRecord;

// These tests check HFSX formatting and checking at three depths: the planning arithmetic alone,
// whole images made and checked by the built tool, and small in-memory volumes whose bytes are
// altered before a check. The zone tests compare planned sizes with sums worked out by hand. The
// format test then plans the same volume size again in a processor and compares that plan with the
// header on disk. The hand-built volumes go through one helper that turns a check into its error
// text, so a passing volume gives an empty string.
constexpr uint64_t kMiB = uint64_t{1} << 20, kGiB = uint64_t{1} << 30;

// ---- the metadata zone ----

TEST(HfsxZone, PlannedFromTheVolumeSize) {
  // A layout as planned before placing: 4096-byte blocks, the given journal.
  auto layout = [](uint64_t bytes, uint32_t journal_blocks) {
    FormatLayout l;
    // The arguments are the sector size, the sector count and the block size. A fatal assertion
    // can't be used here, because the lambda returns a value.
    EXPECT_TRUE(PlanFormat(512, bytes / 512, 4096, l));
    l.journal_blocks = journal_blocks;
    // Both zone bounds start at zero, so a later zero shows that the zone planner left them alone
    // and a nonzero one that it set them.
    l.zone_first = l.zone_last = 0;
    return l;
  };
  {
    // The journal is the same as in the 10 GiB case below, so size alone makes the difference
    // here.
    FormatLayout l = layout(9 * kGiB, 2048);
    EXPECT_EQ(PlanMetadataZone(9 * kGiB, l).blocks, 0u);
    EXPECT_EQ(l.zone_last, 0u);
  }
  {
    FormatLayout l = layout(10 * kGiB, 0);  // no journal, no zone
    EXPECT_EQ(PlanMetadataZone(10 * kGiB, l).blocks, 0u);
  }
  {
    // 10 GiB: extents 5 MiB (the planned file, above 4 MiB), catalog 100
    // MiB, quotas of 4096 and 2048 entries, 50 MiB of hot files; allocation
    // 80 + journal 2048 blocks.
    FormatLayout l = layout(10 * kGiB, 2048);
    // 10 GiB is 2621440 blocks of 4096 bytes; at one bit each the bitmap takes 327680 bytes, which
    // is 80 blocks.
    ASSERT_EQ(l.allocation_blocks, 80u);
    const MetadataZoneAreas z = PlanMetadataZone(10 * kGiB, l);
    EXPECT_EQ(z.extents, 5 * kMiB);
    EXPECT_EQ(z.catalog, 100 * kMiB);
    // Each quota area holds one entry more than its quota. The 64 bytes this adds don't reach the
    // block sum below: 4097 * 64 is 262208 bytes, counted as 64 whole blocks, and 2049 * 64 is
    // counted as 32.
    EXPECT_EQ(z.user_quota, 4097u * 64);
    EXPECT_EQ(z.group_quota, 2049u * 64);
    EXPECT_EQ(z.hot_files, 50 * kMiB);
    // The sum is 41904, already a multiple of 8, so nothing is added to the hot files or the
    // catalog.
    EXPECT_EQ(z.blocks, 80u + 2048 + 1280 + 25600 + 64 + 32 + 12800);
    EXPECT_EQ(l.zone_first, l.allocation_start);
    // The last zone block is inclusive, hence the minus one.
    EXPECT_EQ(l.zone_last, l.zone_first + z.blocks - 1);
    EXPECT_EQ(l.extents_blocks, 1280u);
    EXPECT_EQ(l.catalog_blocks, 25600u);
  }
  {
    // Zone blocks one past a multiple of 8: seven blocks more, a third of
    // their bytes (rounded down) to the hot files, the rest to the catalog.
    FormatLayout l = layout(10 * kGiB, 2048 + 1);
    const MetadataZoneAreas z = PlanMetadataZone(10 * kGiB, l);
    // 41905 blocks become 41912. The seven extra blocks are 28672 bytes, of which 9557 go to the
    // hot files and 19115 to the catalog.
    EXPECT_EQ(z.blocks, 80u + 2049 + 1280 + 25600 + 64 + 32 + 12800 + 7);
    EXPECT_EQ(z.blocks % 8, 0u);
    EXPECT_EQ(z.hot_files, 50 * kMiB + 7 * 4096 / 3);
    EXPECT_EQ(z.catalog, 100 * kMiB + 7 * 4096 - 7 * 4096 / 3);
  }
  {
    // 2 TiB: the hot-file area at its 512 MiB cap, a 1 GiB catalog area; the
    // catalog file itself ends where its header node's map ends.
    FormatLayout l = layout(2048 * kGiB, 131072);
    const MetadataZoneAreas z = PlanMetadataZone(2048 * kGiB, l);
    EXPECT_EQ(z.hot_files, 512 * kMiB);
    EXPECT_EQ(z.catalog, kGiB);
    // The map fills an 8192-byte node except for 256 bytes, so it covers 7936 * 8 = 63488 nodes.
    // At 8192 bytes each that is 496 MiB, less than half of the 1 GiB area set aside.
    EXPECT_EQ(uint64_t{l.catalog_blocks} * 4096, uint64_t{8192 - 256} * 8 * 8192);
  }
}

TEST(HfsxZone, SkipsTheZone) {
  // Bounds of 0 and 0 mean no zone, yet block 0 still moves to 1. Other blocks come back
  // unchanged.
  EXPECT_EQ(SkipMetadataZone(0, 0, 0), 1u);
  for (uint32_t b : {1u, 2u, 5000u}) EXPECT_EQ(SkipMetadataZone(b, 0, 0), b);
  EXPECT_EQ(SkipMetadataZone(2, 3, 1026), 2u);
  // Both bounds belong to the zone: 3 and 1026 are moved to 1027, while 2 and 1027 stay.
  EXPECT_EQ(SkipMetadataZone(3, 3, 1026), 1027u);
  EXPECT_EQ(SkipMetadataZone(1026, 3, 1026), 1027u);
  EXPECT_EQ(SkipMetadataZone(1027, 3, 1026), 1027u);
}

// `orvik format hfsx` of 64 MiB (no zone) and of 10 GiB sparse (a zone,
// ordinary allocations after it): both pass the check, the root folder
// keeps its folder count (flags 0x0010), sleuthkit reads them.
TEST(HfsxFormat, SmallAndLargeVolumes) {
  orvik_test::ScratchDir dir;
  for (uint64_t bytes : {64 * kMiB, 10 * kGiB}) {
    SCOPED_TRACE(bytes);
    const std::string image = dir.Join("x.img");
    // Both sizes use the same path, so the image of the first pass is removed before the second is
    // made.
    std::remove(image.c_str());
    orvik_test::MakeImage(image, bytes);
    const auto format =
        orvik_test::RunTool({orvik_test::BuildPath("orvik"), "format", "hfsx", image, "--label", "Zoned"});
    ASSERT_EQ(format.status, 0) << format.out << format.err;
    const auto check = orvik_test::RunTool({orvik_test::BuildPath("orvik"), "check", image});
    EXPECT_EQ(check.status, 0) << check.out << check.err;

    HFSXProcessor planned;
    orvik_test::MemoryDisk none(512, 1);
    // The sector count passed here sets the size to plan for, so the tiny memory disk is enough
    // and the image isn't touched by this processor.
    planned.SetPlacement(&none, 512, 0, bytes / 512, nullptr, nullptr, nullptr, nullptr);
    planned.CalculateParameters(nullptr, nullptr);
    const std::vector<uint8_t> header = orvik_test::ReadBytes(image, 1024, 512);
    const VolumeHeaderView h(header.data());
    EXPECT_EQ(h.signature(), kHfsxSignature);
    const ForkRecordView catalog(h.fork(vh::kCatalogFile));
    // This is the block just past the catalog, which holds as long as the catalog lies in one
    // extent.
    const uint32_t catalog_end = catalog.extent(0).start_block + catalog.total_blocks();
    if (bytes < 10 * kGiB) {
      EXPECT_EQ(planned.zone_last(), 0u);
      // With no zone, the next allocation starts right behind the catalog; with one, it starts
      // behind the whole zone, even though the catalog ends earlier inside it.
      EXPECT_EQ(h.next_allocation(), catalog_end);
    } else {
      EXPECT_EQ(planned.zone_first(), ForkRecordView(h.fork(vh::kAllocationFile)).extent(0).start_block);
      EXPECT_GT(planned.zone_last(), catalog_end);
      EXPECT_EQ(h.next_allocation(), planned.zone_last() + 1);
      EXPECT_EQ(planned.SkipMetadataZone(catalog_end), planned.zone_last() + 1);
      EXPECT_EQ(uint64_t{catalog.total_blocks()} * 4096, 100 * kMiB);
    }
    // The root folder record: first in the catalog's leaf (node 1).
    const std::vector<uint8_t> leaf = orvik_test::ReadBytes(
        image, uint64_t{catalog.extent(0).start_block} * 4096 + (bytes < kGiB ? 4096 : 8192), 512);
    // Node 0 is the header node, so the leaf lies one node in: 4096 bytes on the small volume,
    // 8192 on the large. The record's data follows the 14-byte node descriptor and the padded key.
    const uint8_t* root = leaf.data() + 14 + PaddedKeySize(leaf.data() + 14);
    EXPECT_EQ(Common::Be16(root), 1u);
    EXPECT_EQ(Common::Be16(root + 2), 0x0010u);
    // Without the external tool this part is skipped and the test can still pass.
    if (orvik_test::HaveTool("fsstat")) {
      const auto fsstat = orvik_test::RunTool({"fsstat", "-f", "hfs", image});
      EXPECT_NE(fsstat.out.find("Volume Name: Zoned"), std::string::npos) << fsstat.out << fsstat.err;
    }
  }
}

// ---- hand-built volumes: the catalog order and the hot-files tree ----

constexpr uint32_t kBlock = 4096;

// A new processor reads the superblock on each call, so bytes changed between two calls are seen
// by the second.
std::string CheckText(orvik_test::MemoryDisk& disk) {
  return hfsplus_test::ErrorTextOf([&] {
    HFSXProcessor p;
    p.SetPlacement(&disk, 512, 0, disk.bytes().size() / 512, nullptr, nullptr, nullptr, nullptr);
    p.ReadSuperblock();
    p.CheckVolume();
  });
}

uint8_t* Header(orvik_test::MemoryDisk& disk) { return disk.bytes().data() + 1024; }
// The pointer goes into the disk's own bytes, so writing through it changes the volume. Block and
// node size are both taken as 4096: with the catalog at block 10, node 1 would start at byte
// 45056.
uint8_t* CatalogNodeBytes(orvik_test::MemoryDisk& disk, uint32_t node) {
  const uint32_t start = ForkRecordView(VolumeHeaderView(Header(disk)).fork(vh::kCatalogFile)).extent(0).start_block;
  return disk.bytes().data() + uint64_t{start} * kBlock + uint64_t{node} * 4096;
}

TEST(HfsxCheck, CatalogOrderFollowsTheKeyCompareType) {
  auto disk = orvik_test::FreshHfsxVolume();
  EXPECT_EQ(CheckText(*disk), "");
  // Only this byte in the header node changes between the checks; the records stay put, so the
  // result depends on the order it selects.
  uint8_t* compare = CatalogNodeBytes(*disk, 0) + kHeaderRecordOffset + bth::kKeyCompareType;
  *compare = kCaseFoldingCompare;
  EXPECT_EQ(CheckText(*disk), "");
  *compare = 0;
  EXPECT_EQ(CheckText(*disk), "Internal error: Catalog file is corrupted");
}

TEST(HfsxCheck, HotFilesTree) {
  constexpr int8_t kLeaf = kLeafNode, kIndex = kIndexNode;
  // A thread is keyed by this value in place of a temperature and carries the real one as its
  // data: the hot record of file 100 at 40 needs a thread for the same file and fork holding 40.
  constexpr uint32_t kThread = kHotFilesThreadTemperature;
  // Keys compare by temperature, then file, then fork, so at equal temperature and file the data
  // fork comes before the resource fork.
  const uint8_t kData = 0, kResource = 0xFF;
  struct Case {
    const char* what;
    // Nodes are numbered from 1 in list order. A record's last number is the child node in an
    // index node, and the temperature in a thread.
    std::vector<orvik_test::HotFilesNode> nodes;
    uint32_t root;
    // Leaves have height 1 and the root's height must equal the depth, which is why a lone leaf
    // fails with depth 2.
    uint16_t depth;
    const char* result;
  } cases[] = {
      {"an empty tree", {}, 0, 0, ""},
      {"a hot record and its thread",
       {{kLeaf, 1, {HotFilesRecord(kData, 40, 100, 0), HotFilesRecord(kData, kThread, 100, 40)}}},
       1,
       1,
       ""},
      {"both forks of a file and of another, over two levels",
       {{kIndex, 2, {HotFilesRecord(kData, 30, 100, 2), HotFilesRecord(kData, 50, 101, 3)}},
        {kLeaf, 1, {HotFilesRecord(kResource, 30, 100, 0), HotFilesRecord(kData, 40, 100, 0)}},
        {kLeaf,
         1,
         {HotFilesRecord(kData, 50, 101, 0), HotFilesRecord(kData, kThread, 100, 40),
          HotFilesRecord(kResource, kThread, 100, 30), HotFilesRecord(kData, kThread, 101, 50)}}},
       1,
       2,
       ""},
      {"a hot record without its thread",
       {{kLeaf, 1, {HotFilesRecord(kData, 40, 100, 0)}}},
       1,
       1,
       "Internal error: Special file of the volume is corrupted"},
      {"a thread of the other fork",
       {{kLeaf, 1, {HotFilesRecord(kData, 40, 100, 0), HotFilesRecord(kResource, kThread, 100, 40)}}},
       1,
       1,
       "Internal error: Special file of the volume is corrupted"},
      {"a thread of another file",
       {{kLeaf, 1, {HotFilesRecord(kData, 40, 100, 0), HotFilesRecord(kData, kThread, 101, 40)}}},
       1,
       1,
       "Internal error: Special file of the volume is corrupted"},
      {"two equal keys",
       {{kLeaf,
         1,
         {HotFilesRecord(kData, 40, 100, 0), HotFilesRecord(kData, 40, 100, 0),
          HotFilesRecord(kData, kThread, 100, 40)}}},
       1,
       1,
       "Internal error: Invalid record key"},
      {"a key smaller than the one before",
       {{kLeaf,
         1,
         {HotFilesRecord(kData, 50, 100, 0), HotFilesRecord(kData, 40, 101, 0), HotFilesRecord(kData, kThread, 100, 50),
          HotFilesRecord(kData, kThread, 101, 40)}}},
       1,
       1,
       "Internal error: Invalid record key"},
      {"a key of 12 bytes",
       {{kLeaf, 1, {HotFilesRecord(kData, 40, 100, 0, 12)}}},
       1,
       1,
       "Internal error: Invalid record key"},
      {"a child past the tree",
       {{kIndex, 2, {HotFilesRecord(kData, 40, 100, 9)}}},
       1,
       2,
       "Internal error: Invalid node number"},
      {"a child number 0",
       {{kIndex, 2, {HotFilesRecord(kData, 40, 100, 0)}}},
       1,
       2,
       "Internal error: Invalid node number"},
      {"an index node naming itself",
       {{kIndex, 2, {HotFilesRecord(kData, 40, 100, 1)}}},
       1,
       2,
       "Internal error: Invalid node number"},
      {"a leaf at the root of a two-level tree",
       {{kLeaf, 1, {HotFilesRecord(kData, 40, 100, 0)}}},
       1,
       2,
       "Internal error: Invalid btree level"},
      {"a depth past the bound", {{kLeaf, 1, {}}}, 1, 9, "Internal error: BTree node descriptor is corrupted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own volume, since adding the tree alters it.
    auto disk = orvik_test::FreshHfsxVolume();
    // A failure here ends the whole test, whereas a wrong result below lets the remaining cases
    // run.
    ASSERT_TRUE(orvik_test::AddHotFilesTree(*disk, c.nodes, c.root, c.depth));
    EXPECT_EQ(CheckText(*disk), c.result);
  }
}

}  // namespace
