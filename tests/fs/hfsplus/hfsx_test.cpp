// HFSX volumes: the root folder's flags, the metadata zone of large formats, the catalog order from the key compare type, and the hot-files tree check on hand-built trees.
#include "engine/engine_errors.h"
#include "fs/hfsplus/structures/hfsplus_keys.h"
#include "fs/hfsplus/structures/hfsplus_node_block.h"
#include "fs/hfsplus/structures/hfsplus_structures.h"
#include "fs/hfsplus/volume/hfsplus_check_hot_files.h"
#include "fs/hfsplus/volume/hfsx_processor.h"
#include "tests/support/build_paths.h"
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

constexpr uint64_t kMiB = uint64_t{1} << 20, kGiB = uint64_t{1} << 30;

std::string InternalText(const std::function<void()>& f) {
  try {
    f();
  } catch (const Common::Error& e) {
    Common::Utf16String text;
    e.GetText(text);
    return std::string(text.begin(), text.end());
  }
  return "no error";
}

// ---- the metadata zone ----

TEST(HfsxZone, PlannedFromTheVolumeSize) {
  // A layout as planned before placing: 4096-byte blocks, the given journal.
  auto layout = [](uint64_t bytes, uint32_t journal_blocks) {
    FormatLayout l;
    EXPECT_TRUE(PlanFormat(512, bytes / 512, 4096, l));
    l.journal_blocks = journal_blocks;
    l.zone_first = l.zone_last = 0;
    return l;
  };
  {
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
    ASSERT_EQ(l.allocation_blocks, 80u);
    const MetadataZoneAreas z = PlanMetadataZone(10 * kGiB, l);
    EXPECT_EQ(z.extents, 5 * kMiB);
    EXPECT_EQ(z.catalog, 100 * kMiB);
    EXPECT_EQ(z.user_quota, 4097u * 64);
    EXPECT_EQ(z.group_quota, 2049u * 64);
    EXPECT_EQ(z.hot_files, 50 * kMiB);
    EXPECT_EQ(z.blocks, 80u + 2048 + 1280 + 25600 + 64 + 32 + 12800);
    EXPECT_EQ(l.zone_first, l.allocation_start);
    EXPECT_EQ(l.zone_last, l.zone_first + z.blocks - 1);
    EXPECT_EQ(l.extents_blocks, 1280u);
    EXPECT_EQ(l.catalog_blocks, 25600u);
  }
  {
    // Zone blocks one past a multiple of 8: seven blocks more, a third of
    // their bytes (rounded down) to the hot files, the rest to the catalog.
    FormatLayout l = layout(10 * kGiB, 2048 + 1);
    const MetadataZoneAreas z = PlanMetadataZone(10 * kGiB, l);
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
    EXPECT_EQ(uint64_t{l.catalog_blocks} * 4096, uint64_t{8192 - 256} * 8 * 8192);
  }
}

TEST(HfsxZone, SkipsTheZone) {
  EXPECT_EQ(SkipMetadataZone(0, 0, 0), 1u);
  for (uint32_t b : {1u, 2u, 5000u}) EXPECT_EQ(SkipMetadataZone(b, 0, 0), b);
  EXPECT_EQ(SkipMetadataZone(2, 3, 1026), 2u);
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
    std::remove(image.c_str());
    orvik_test::MakeImage(image, bytes);
    const auto format = orvik_test::RunTool({orvik_test::BuildPath("orvik"), "format", "hfsx", image, "--label", "Zoned"});
    ASSERT_EQ(format.status, 0) << format.out << format.err;
    const auto check = orvik_test::RunTool({orvik_test::BuildPath("orvik"), "check", image});
    EXPECT_EQ(check.status, 0) << check.out << check.err;

    HFSXProcessor planned;
    orvik_test::MemoryDisk none(512, 1);
    planned.SetPlacement(&none, 512, 0, bytes / 512, nullptr, nullptr, nullptr, nullptr);
    planned.CalculateParameters(nullptr, nullptr);
    const std::vector<uint8_t> header = orvik_test::ReadBytes(image, 1024, 512);
    const VolumeHeaderView h(header.data());
    EXPECT_EQ(h.signature(), kHfsxSignature);
    const ForkRecordView catalog(h.fork(vh::kCatalogFile));
    const uint32_t catalog_end = catalog.extent(0).start_block + catalog.total_blocks();
    if (bytes < 10 * kGiB) {
      EXPECT_EQ(planned.zone_last(), 0u);
      EXPECT_EQ(h.next_allocation(), catalog_end);
    } else {
      EXPECT_EQ(planned.zone_first(), ForkRecordView(h.fork(vh::kAllocationFile)).extent(0).start_block);
      EXPECT_GT(planned.zone_last(), catalog_end);
      EXPECT_EQ(h.next_allocation(), planned.zone_last() + 1);
      EXPECT_EQ(planned.SkipMetadataZone(catalog_end), planned.zone_last() + 1);
      EXPECT_EQ(uint64_t{catalog.total_blocks()} * 4096, 100 * kMiB);
    }
    // The root folder record: first in the catalog's leaf (node 1).
    const std::vector<uint8_t> leaf =
        orvik_test::ReadBytes(image, uint64_t{catalog.extent(0).start_block} * 4096 + (bytes < kGiB ? 4096 : 8192), 512);
    const uint8_t* root = leaf.data() + 14 + PaddedKeySize(leaf.data() + 14);
    EXPECT_EQ(Common::Be16(root), 1u);
    EXPECT_EQ(Common::Be16(root + 2), 0x0010u);
    if (orvik_test::HaveTool("fsstat")) {
      const auto fsstat = orvik_test::RunTool({"fsstat", "-f", "hfs", image});
      EXPECT_NE(fsstat.out.find("Volume Name: Zoned"), std::string::npos) << fsstat.out << fsstat.err;
    }
  }
}

// ---- hand-built volumes: the catalog order and the hot-files tree ----

constexpr uint32_t kBlock = 4096, kHotFileId = 16, kHotNodes = 4;

// A fresh 8 MiB HFSX volume (unjournaled, 4096-byte blocks) in memory.
std::unique_ptr<orvik_test::MemoryDisk> FreshHfsx() {
  auto disk = std::make_unique<orvik_test::MemoryDisk>(512, (8 * kMiB) / 512);
  HFSXProcessor f;
  f.SetPlacement(disk.get(), 512, 0, disk->bytes().size() / 512, nullptr, nullptr, nullptr, nullptr);
  VolumeParameters parameters;
  parameters.sectors_per_block = kBlock / 512;
  f.CalculateParameters(&parameters, nullptr);
  f.Format();
  return disk;
}

std::string CheckText(orvik_test::MemoryDisk& disk) {
  return InternalText([&] {
    HFSXProcessor p;
    p.SetPlacement(&disk, 512, 0, disk.bytes().size() / 512, nullptr, nullptr, nullptr, nullptr);
    p.ReadSuperblock();
    p.CheckVolume();
  });
}

uint8_t* Header(orvik_test::MemoryDisk& disk) { return disk.bytes().data() + 1024; }
uint8_t* CatalogNodeBytes(orvik_test::MemoryDisk& disk, uint32_t node) {
  const uint32_t start = ForkRecordView(VolumeHeaderView(Header(disk)).fork(vh::kCatalogFile)).extent(0).start_block;
  return disk.bytes().data() + uint64_t{start} * kBlock + uint64_t{node} * 4096;
}

TEST(HfsxCheck, CatalogOrderFollowsTheKeyCompareType) {
  auto disk = FreshHfsx();
  EXPECT_EQ(CheckText(*disk), "no error");
  uint8_t* compare = CatalogNodeBytes(*disk, 0) + kHeaderRecordOffset + bth::kKeyCompareType;
  *compare = kCaseFoldingCompare;
  EXPECT_EQ(CheckText(*disk), "no error");
  *compare = 0;
  EXPECT_EQ(CheckText(*disk), "Internal error: Catalog file is corrupted");
}

// One record of the hot-files tree: its key and 4 bytes (data or a child).
std::vector<uint8_t> HotRecord(uint8_t fork, uint32_t temperature, uint32_t file, uint32_t after,
                               uint16_t key_length = kHotFilesKeyLength) {
  std::vector<uint8_t> r(key_length + 2u + 4u);
  Common::PutBe16(r.data(), key_length);
  r[2] = fork;
  Common::PutBe32(r.data() + 4, temperature);
  Common::PutBe32(r.data() + 8, file);
  Common::PutBe32(r.data() + r.size() - 4, after);
  return r;
}

struct HotNode {
  int8_t kind;
  uint8_t height;
  std::vector<std::vector<uint8_t>> records;
};

// Adds ".hotfiles.btree" (catalog id 16) to the root folder with a tree of
// four 4096-byte nodes in the first free blocks: the header node and
// `nodes` as nodes 1, 2 ...; its root node and depth as given.
void AddHotFiles(orvik_test::MemoryDisk& disk, const std::vector<HotNode>& nodes, uint32_t root, uint16_t depth) {
  MutableVolumeHeaderView h(Header(disk));
  const VolumeHeaderView v(Header(disk));
  const uint32_t first = v.next_allocation();
  uint8_t* tree = disk.bytes().data() + uint64_t{first} * kBlock;
  // Header node: descriptor, header record, user record, map record.
  Common::PutBe16(tree + 10, 3);
  tree[8] = static_cast<uint8_t>(kHeaderNode);
  uint8_t* r = tree + kHeaderRecordOffset;
  Common::PutBe16(r + bth::kTreeDepth, depth);
  Common::PutBe32(r + bth::kRootNode, root);
  Common::PutBe16(r + bth::kNodeSize, 4096);
  Common::PutBe16(r + bth::kMaxKeyLength, kHotFilesKeyLength);
  Common::PutBe32(r + bth::kTotalNodes, kHotNodes);
  Common::PutBe32(r + bth::kFreeNodes, kHotNodes - 1 - static_cast<uint32_t>(nodes.size()));
  Common::PutBe32(r + bth::kAttributes, kBigKeysAttribute | kVariableIndexKeysAttribute);
  for (uint32_t n = 0; n <= nodes.size(); ++n) tree[kMapRecordOffset + n / 8] |= static_cast<uint8_t>(0x80u >> (n % 8));
  const uint16_t offsets[] = {kHeaderRecordOffset, kUserRecordOffset, kMapRecordOffset, 4096 - 8};
  for (uint32_t i = 0; i < 4; ++i) Common::PutBe16(tree + 4096 - 2 * (i + 1), offsets[i]);
  for (size_t n = 0; n < nodes.size(); ++n) {
    std::vector<uint8_t> bytes(4096);
    NodeBlock block(4096);
    block.SetBuffer(bytes.data());
    block.InitDescriptor(nodes[n].kind, 0, 0, nodes[n].height);
    for (const auto& rec : nodes[n].records) ASSERT_TRUE(block.AppendRecord(rec.data(), static_cast<uint16_t>(rec.size())));
    std::memcpy(tree + (n + 1) * 4096, bytes.data(), 4096);
  }
  // Its blocks in the allocation file.
  uint8_t* bits = disk.bytes().data() + uint64_t{ForkRecordView(v.fork(vh::kAllocationFile)).extent(0).start_block} * kBlock;
  for (uint32_t b = first; b < first + kHotNodes; ++b) bits[b / 8] |= static_cast<uint8_t>(0x80 >> (b % 8));
  h.set32(vh::kFreeBlocks, v.free_blocks() - kHotNodes);
  h.set32(vh::kNextAllocation, first + kHotNodes);
  h.set32(vh::kFileCount, v.file_count() + 1);
  h.set32(vh::kNextCatalogId, kHotFileId + 1);

  // The file record and its thread, after the root folder's two records.
  uint8_t file[248] = {};
  Common::PutBe16(file, 2);
  Common::PutBe32(file + 8, kHotFileId);
  Common::PutBe16(file + 42, 0x8000);
  MutableForkRecordView fork(file + 88);
  fork.set_logical_size(uint64_t{kHotNodes} * 4096);
  fork.set_total_blocks(kHotNodes);
  fork.set_extent(0, {first, kHotNodes});
  const char* name = ".hotfiles.btree";
  std::vector<uint16_t> units(name, name + std::strlen(name));
  const CatalogFileKey key =
      CatalogFileKey::FromUnits(kRootFolderId, units.data(), static_cast<uint16_t>(units.size()), kBinaryCompare);
  const CatalogFileKey thread_key = CatalogFileKey::FromUnits(kHotFileId, nullptr, 0, kBinaryCompare);
  std::vector<uint8_t> thread(10 + 2 * units.size());
  Common::PutBe16(thread.data(), 4);
  Common::PutBe32(thread.data() + 4, kRootFolderId);
  Common::PutBe16(thread.data() + 8, static_cast<uint16_t>(units.size()));
  for (size_t i = 0; i < units.size(); ++i) Common::PutBe16(thread.data() + 10 + 2 * i, units[i]);
  uint8_t* leaf = CatalogNodeBytes(disk, 1);
  std::vector<uint8_t> work(4096);
  NodeBlock block(4096);
  block.SetBuffer(work.data());
  std::memcpy(work.data(), leaf, 4096);
  block.SetLoaded();
  uint8_t record[1024];
  uint16_t size = CalcRecordSize(key.size(), sizeof file);
  BuildRecord(record, size, key.bytes(), key.size(), file, sizeof file);
  ASSERT_TRUE(block.AppendRecord(record, size));
  size = CalcRecordSize(thread_key.size(), static_cast<uint32_t>(thread.size()));
  BuildRecord(record, size, thread_key.bytes(), thread_key.size(), thread.data(), static_cast<uint32_t>(thread.size()));
  ASSERT_TRUE(block.AppendRecord(record, size));
  std::memcpy(leaf, work.data(), 4096);
  uint8_t* catalog_header = CatalogNodeBytes(disk, 0) + kHeaderRecordOffset;
  Common::PutBe32(catalog_header + bth::kLeafRecords, Common::Be32(catalog_header + bth::kLeafRecords) + 2);
  uint8_t* root_folder = leaf + 14 + PaddedKeySize(leaf + 14);
  Common::PutBe32(root_folder + 4, Common::Be32(root_folder + 4) + 1);
}

TEST(HfsxCheck, HotFilesTree) {
  constexpr int8_t kLeaf = kLeafNode, kIndex = kIndexNode;
  constexpr uint32_t kThread = kHotFilesThreadTemperature;
  const uint8_t kData = 0, kResource = 0xFF;
  struct Case {
    const char* what;
    std::vector<HotNode> nodes;
    uint32_t root;
    uint16_t depth;
    const char* result;
  } cases[] = {
      {"an empty tree", {}, 0, 0, "no error"},
      {"a hot record and its thread",
       {{kLeaf, 1, {HotRecord(kData, 40, 100, 0), HotRecord(kData, kThread, 100, 40)}}}, 1, 1, "no error"},
      {"both forks of a file and of another, over two levels",
       {{kIndex, 2, {HotRecord(kData, 30, 100, 2), HotRecord(kData, 50, 101, 3)}},
        {kLeaf, 1, {HotRecord(kResource, 30, 100, 0), HotRecord(kData, 40, 100, 0)}},
        {kLeaf, 1,
         {HotRecord(kData, 50, 101, 0), HotRecord(kData, kThread, 100, 40), HotRecord(kResource, kThread, 100, 30),
          HotRecord(kData, kThread, 101, 50)}}},
       1, 2, "no error"},
      {"a hot record without its thread", {{kLeaf, 1, {HotRecord(kData, 40, 100, 0)}}}, 1, 1,
       "Internal error: Special file of the volume is corrupted"},
      {"a thread of the other fork",
       {{kLeaf, 1, {HotRecord(kData, 40, 100, 0), HotRecord(kResource, kThread, 100, 40)}}}, 1, 1,
       "Internal error: Special file of the volume is corrupted"},
      {"a thread of another file",
       {{kLeaf, 1, {HotRecord(kData, 40, 100, 0), HotRecord(kData, kThread, 101, 40)}}}, 1, 1,
       "Internal error: Special file of the volume is corrupted"},
      {"two equal keys",
       {{kLeaf, 1, {HotRecord(kData, 40, 100, 0), HotRecord(kData, 40, 100, 0), HotRecord(kData, kThread, 100, 40)}}},
       1, 1, "Internal error: Invalid record key"},
      {"a key smaller than the one before",
       {{kLeaf, 1,
         {HotRecord(kData, 50, 100, 0), HotRecord(kData, 40, 101, 0), HotRecord(kData, kThread, 100, 50),
          HotRecord(kData, kThread, 101, 40)}}},
       1, 1, "Internal error: Invalid record key"},
      {"a key of 12 bytes", {{kLeaf, 1, {HotRecord(kData, 40, 100, 0, 12)}}}, 1, 1,
       "Internal error: Invalid record key"},
      {"a child past the tree", {{kIndex, 2, {HotRecord(kData, 40, 100, 9)}}}, 1, 2,
       "Internal error: Invalid node number"},
      {"a child number 0", {{kIndex, 2, {HotRecord(kData, 40, 100, 0)}}}, 1, 2, "Internal error: Invalid node number"},
      {"an index node naming itself", {{kIndex, 2, {HotRecord(kData, 40, 100, 1)}}}, 1, 2,
       "Internal error: Invalid node number"},
      {"a leaf at the root of a two-level tree", {{kLeaf, 1, {HotRecord(kData, 40, 100, 0)}}}, 1, 2,
       "Internal error: Invalid btree level"},
      {"a depth past the bound", {{kLeaf, 1, {}}}, 1, 9, "Internal error: BTree node descriptor is corrupted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto disk = FreshHfsx();
    AddHotFiles(*disk, c.nodes, c.root, c.depth);
    EXPECT_EQ(CheckText(*disk), c.result);
  }
}

}  // namespace
