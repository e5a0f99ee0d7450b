// HFS+ special-file movers on volumes of our format: the fork size check in 64 bits, fork-backed node I/O, growth by at least one node, overflow records of a 9-extent special file and the extents file refused at 9.
#include "engine/engine_errors.h"
#include "fs/hfsplus/structures/hfsplus_structures.h"
#include "fs/hfsplus/volume/hfsplus_allocation_file.h"
#include "fs/hfsplus/volume/hfsplus_catalog_file.h"
#include "fs/hfsplus/volume/hfsplus_extents_overflow_file.h"
#include "fs/hfsplus/volume/hfsplus_fork_node_io.h"
#include "fs/hfsplus/volume/hfsplus_journal_movers.h"
#include "fs/hfsplus/volume/hfsplus_manipulator.h"
#include "fs/hfsplus/volume/hfsplus_processor.h"
#include "tests/fs/hfsplus/hfsplus_error_text.h"
#include "tests/fs/hfsplus/hfsplus_fork_lists.h"
#include "tests/fs/hfsplus/hfsplus_mover_volume.h"
#include "tests/support/image_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace resizer;
using namespace resizer::hfsplus;

using hfsplus_test::ErrorTextOf;

// Our format at 8 MiB: no journal, so the catalog's clump is followed by free blocks.
struct Volume : hfsplus_test::MoverVolume {
  Volume() : MoverVolume(8 << 20) {}
};

// A special file with nothing of its own to write.
class PlainFile : public SpecialFile {
 public:
  using SpecialFile::SpecialFile;
  void Relocate() override {}
};

uint8_t* Fork(uint8_t* record, uint64_t logical, uint32_t total, std::vector<ExtentDescriptor> extents) {
  std::memset(record, 0, kForkRecordSize);
  MutableForkRecordView f(record);
  f.set_logical_size(logical);
  f.set_total_blocks(total);
  for (uint32_t i = 0; i < extents.size() && i < kExtentsPerRecord; ++i) f.set_extent(i, extents[i]);
  return record;
}

// The logical size must be the total blocks times the block size, in 64
// bits: forks of 4 GiB and more are sound.
TEST(HfsPlusMovers, ForkSizeCheckIn64Bits) {
  Volume v;
  struct Case {
    uint64_t logical;
    uint32_t total;
    bool sound;
  } cases[] = {
      {0, 0, true},
      {4096, 1, true},
      {uint64_t{1} << 32, 1u << 20, true},
      {(uint64_t{1} << 32) + 4096 * 3, (1u << 20) + 3, true},
      {4095, 1, false},
      {0, 1u << 20, false},  // the product cut to 32 bits
      {uint64_t{1} << 32, 0, false},
  };
  for (const Case& c : cases) {
    uint8_t record[kForkRecordSize];
    Fork(record, c.logical, c.total, {});
    const std::string text = ErrorTextOf([&] { PlainFile f(kStartupFileId, *v.manipulator, record); });
    EXPECT_EQ(text, c.sound ? "" : "Internal error: Special file of the volume is corrupted")
        << c.logical << " " << c.total;
  }
}

// Node I/O through a fork of scattered one-block extents with 8 KiB nodes:
// a node spans two extents, writes are held until WriteBack, a node past the
// fork is refused.
TEST(HfsPlusMovers, ForkNodeIoAcrossExtentsHoldsWritesUntilWriteBack) {
  Volume v;
  ExtentsDescriptorArray extents = hfsplus_test::ForkList({{1000, 1}, {1005, 1}, {1010, 1}, {1011, 1}}, kSourceVolume);
  ForkNodeIo io(*v.manipulator, [&]() -> ExtentsDescriptorArray& { return extents; }, 8192, nullptr);
  EXPECT_EQ(io.GetNodeCapacity(), 2u);
  std::vector<uint8_t> node(8192);
  for (size_t i = 0; i < node.size(); ++i) node[i] = static_cast<uint8_t>(i * 7 + 1);
  const std::vector<uint8_t> before = v.disk.bytes();
  io.WriteNode(0, node.data(), 8192);
  EXPECT_TRUE(v.disk.bytes() == before);
  std::vector<uint8_t> back(8192);
  io.ReadNode(0, back.data(), 8192);
  EXPECT_EQ(back, node);
  EXPECT_EQ(io.GetVolumeReadCount(), 0u);
  io.WriteBack();
  EXPECT_TRUE(std::equal(node.begin(), node.begin() + 4096, v.disk.bytes().begin() + 1000ull * 4096));
  EXPECT_TRUE(std::equal(node.begin() + 4096, node.end(), v.disk.bytes().begin() + 1005ull * 4096));
  std::fill(back.begin(), back.end(), 0);
  io.ReadNode(0, back.data(), 8192);
  EXPECT_EQ(back, node);
  EXPECT_EQ(ErrorTextOf([&] { io.ReadNode(2, back.data(), 8192); }), "Internal error: Invalid node number");
  EXPECT_EQ(ErrorTextOf([&] { io.ExtendTree(2); }), "Internal error: Cannot extend BTree");
}

// Growth takes the fork's clump, and one node when the clump is below a node
// (a clump of 0 included); the new blocks follow the last extent when free
// and are marked in the bitmap.
TEST(HfsPlusMovers, GrowthIsAtLeastOneNode) {
  struct Case {
    uint32_t clump;
    uint32_t added_nodes;
  } cases[] = {{0, 1}, {100, 1}, {4096, 1}, {3 * 4096, 3}, {3 * 4096 + 1, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clump);
    Volume v;
    MutableForkRecordView(v.header + vh::kCatalogFile).set_clump_size(c.clump);
    CatalogFile catalog(*v.manipulator, v.allocation.get(), *v.extents, v.header + vh::kCatalogFile,
                        v.NodeSize(vh::kCatalogFile));
    const uint32_t nodes = catalog.tree().GetNodeCount();
    const uint32_t free = v.allocation->GetFreeBlockCount();
    const ExtentDescriptor first = ForkRecordView(v.header + vh::kCatalogFile).extent(0);
    EXPECT_EQ(catalog.GrowFile(nodes), nodes + c.added_nodes);
    EXPECT_EQ(v.allocation->GetFreeBlockCount(), free - c.added_nodes);
    const ForkRecordView f(v.header + vh::kCatalogFile);
    EXPECT_EQ(f.total_blocks(), first.block_count + c.added_nodes);
    EXPECT_EQ(f.logical_size(), uint64_t{f.total_blocks()} * 4096);
    EXPECT_EQ(f.extent(0).block_count, first.block_count + c.added_nodes) << "the extent grew in place";
    EXPECT_TRUE(v.allocation->IsUsed(first.start_block + first.block_count));
  }
}

// Destination extents of 9 pieces: 8 in the fork record and one overflow
// record keyed by the fork block of the ninth; back at 8 the record goes.
// The extents file cannot hold its own ninth extent.
TEST(HfsPlusMovers, NineExtentsAreEightAndOneOverflowRecord) {
  Volume v;
  std::vector<ExtentDescriptor> pieces;
  for (uint32_t i = 0; i < 9; ++i) pieces.push_back({1200 + 10 * i, i + 1});
  uint8_t record[kForkRecordSize];
  Fork(record, 0, 0, {});
  PlainFile startup(kStartupFileId, *v.manipulator, record);
  auto set_destination = [](SpecialFile& f, const std::vector<ExtentDescriptor>& list) {
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    for (const ExtentDescriptor& e : list) pairs.push_back({e.start_block, e.block_count});
    f.GetThirdExtents() = hfsplus_test::ForkList(pairs, kDestinationVolume);
  };
  set_destination(startup, pieces);
  v.extents->StoreSpecialFileExtents(startup, 65536);
  const ForkRecordView f(record);
  EXPECT_EQ(f.total_blocks(), 45u);
  EXPECT_EQ(f.logical_size(), 45u * 4096);
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(f.extent(i).start_block, pieces[i].start_block);
  EXPECT_EQ(f.clump_size(), 65536u) << "more than one extent: the volume's data clump";
  const uint32_t ninth_at = 1 + 2 + 3 + 4 + 5 + 6 + 7 + 8;
  const RecordPosition at = v.extents->tree().FindRecord(ExtentsOverflowFileKey(kDataForkType, kStartupFileId, ninth_at).bytes());
  ASSERT_FALSE(at.IsNull());
  ExtentsDescriptorArray read;
  read.AddExtents(f.extents(), 8);
  v.extents->ReadForkExtents(kStartupFileId, kDataForkType, f.total_blocks(), read);
  ASSERT_EQ(read.GetCount(), 9u);
  EXPECT_EQ(read.GetExtent(8).start_block, 1280u);
  EXPECT_EQ(read.GetExtent(8).block_count, 9u);
  EXPECT_EQ(v.extents->tree().GetLeafRecordCount(), 1u);
  // Stored again unchanged: the record is left as it is.
  v.extents->StoreSpecialFileExtents(startup, 65536);
  EXPECT_EQ(v.extents->tree().GetLeafRecordCount(), 1u);
  pieces.pop_back();
  set_destination(startup, pieces);
  v.extents->StoreSpecialFileExtents(startup, 65536);
  EXPECT_EQ(v.extents->tree().GetLeafRecordCount(), 0u);
  EXPECT_EQ(f.total_blocks(), 36u);
  // One extent: the clump is its bytes.
  set_destination(startup, {{1500, 5}});
  v.extents->StoreSpecialFileExtents(startup, 65536);
  EXPECT_EQ(f.clump_size(), 5u * 4096);

  pieces.push_back({1280, 9});
  set_destination(*v.extents, pieces);
  EXPECT_EQ(ErrorTextOf([&] { v.extents->StoreSpecialFileExtents(*v.extents, 65536); }),
            "Internal error: Destination volume is too low");
  EXPECT_EQ(ErrorTextOf([&] { v.extents->InsertExtentRecord(kExtentsFileId, kDataForkType, 8, record); }),
            "Internal error: Invalid file ID");
  // A fork record whose 8 extents hold more than its total blocks.
  uint8_t short_fork[kForkRecordSize];
  Fork(short_fork, 4096, 1, {{1200, 2}});
  EXPECT_EQ(ErrorTextOf([&] {
              PlainFile f(kStartupFileId, *v.manipulator, short_fork);
              v.extents->LoadSpecialFileExtents(f);
            }),
            "Internal error: Special file of the volume is corrupted");
  // A broken chain: the fork counts blocks no overflow record holds.
  ExtentsDescriptorArray missing;
  missing.AddExtents(f.extents(), 8);
  EXPECT_EQ(ErrorTextOf([&] { v.extents->ReadForkExtents(kStartupFileId, kDataForkType, 40, missing); }),
            "Internal error: Extents overflow file is corrupted");
}

// A file id's records spread over two leaves are all found and removed,
// also when a leaf empties and is freed.
TEST(HfsPlusMovers, RecordsOverTwoLeavesRemovedCompletely) {
  Volume v;
  std::vector<uint8_t> record(64, 0);
  Common::PutBe32(record.data(), 7000);
  Common::PutBe32(record.data() + 4, 1);
  const uint32_t node_size = v.NodeSize(vh::kExtentsFile);
  const uint32_t per_leaf = (node_size - 14) / (12 + 64 + 2);
  // Other files' records around file 20's.
  for (uint32_t i = 0; i < per_leaf; ++i) v.extents->InsertExtentRecord(10, kDataForkType, 8 + i, record.data());
  for (uint32_t i = 0; i < per_leaf + 3; ++i) v.extents->InsertExtentRecord(20, kDataForkType, 8 + i, record.data());
  v.extents->InsertExtentRecord(20, kResourceForkType, 8, record.data());
  v.extents->InsertExtentRecord(30, kDataForkType, 8, record.data());
  ASSERT_GE(v.extents->tree().GetDepth(), 2u);
  const uint32_t free_before = v.extents->tree().GetFreeNodeCount();
  v.extents->RemoveForkRecords(20, kDataForkType);
  EXPECT_EQ(v.extents->tree().GetLeafRecordCount(), per_leaf + 2);
  EXPECT_GT(v.extents->tree().GetFreeNodeCount(), free_before) << "an emptied leaf was freed";
  EXPECT_FALSE(v.extents->tree().FindRecord(ExtentsOverflowFileKey(kResourceForkType, 20, 8).bytes()).IsNull());
  EXPECT_FALSE(v.extents->tree().FindRecord(ExtentsOverflowFileKey(kDataForkType, 30, 8).bytes()).IsNull());
  for (uint32_t i = 0; i < per_leaf + 3; ++i)
    EXPECT_TRUE(v.extents->tree().FindRecord(ExtentsOverflowFileKey(kDataForkType, 20, 8 + i).bytes()).IsNull());
  // Written back and opened afresh: the same tree.
  v.extents->Relocate();
  v.allocation->Relocate();
  ExtentsOverflowFile again(*v.manipulator, v.header + vh::kExtentsFile, node_size, v.allocation.get());
  EXPECT_EQ(again.tree().GetLeafRecordCount(), per_leaf + 2);
}

// The allocation file: a fork's blocks follow the hint when free there, else
// the first run from block 0, else pieces; too few free blocks take nothing.
TEST(HfsPlusMovers, AllocationFindsRunsAndRefusesWhatItCannotGive) {
  Volume v;
  const uint32_t total = v.manipulator->GetTotalBlocks();
  const uint32_t free = v.allocation->GetFreeBlockCount();
  std::vector<std::pair<uint32_t, uint32_t>> got;
  auto take = [&](uint32_t s, uint32_t c) { got.push_back({s, c}); };
  v.allocation->AllocateForFork(4, total - 10, take);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, total - 10);
  got.clear();
  // Only scattered single blocks left near the end: a run is taken from the start.
  v.allocation->MarkUsed(total - 6, 5, true);  // the last block holds the alternate header
  v.allocation->AllocateForFork(3, total - 6, take);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, v.allocation->FindNextClear(0) - 3);
  EXPECT_EQ(ErrorTextOf([&] { v.allocation->AllocateForFork(total, 0, take); }),
            "Internal error: Destination volume is too low");
  EXPECT_EQ(v.allocation->GetFreeBlockCount(), free - 4 - 5 - 3);
  EXPECT_TRUE(v.allocation->IsChanged());
}

// The movers without a tree: lists compared extent by extent; equal lists
// move nothing and set the data-moved flag; a move that would copy data is
// refused before a write; the journal files register their ids and, left in
// place, leave the journal untouched.
TEST(HfsPlusMovers, StartupAndJournalMovers) {
  Volume v;
  auto list = [](std::vector<std::pair<uint32_t, uint32_t>> extents, uint32_t index) {
    return hfsplus_test::ForkList(extents, index);
  };
  struct Case {
    std::vector<std::pair<uint32_t, uint32_t>> a, b;
    bool differ;
  } cases[] = {
      {{}, {}, false},
      {{{100, 4}}, {{100, 4}}, false},
      {{{100, 4}}, {{100, 5}}, true},
      {{{100, 4}}, {{101, 4}}, true},
      {{{100, 4}}, {{100, 2}, {102, 2}}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(ExtentListsDiffer(*v.manipulator, list(c.a, 0), list(c.b, 1)), c.differ);
  EXPECT_EQ(ErrorTextOf([&] { ExtentListsDiffer(*v.manipulator, list({{1, 1}}, kVolumeNotSet), list({{1, 1}}, 0)); }),
            "Internal error: Extent arrays are incomparable");

  uint8_t startup_fork[kForkRecordSize];
  Fork(startup_fork, 4 * 4096, 4, {{1500, 4}});
  StartupFile startup(*v.manipulator, *v.allocation, startup_fork);
  EXPECT_EQ(ErrorTextOf([&] { startup.Relocate(); }), "") << "no working extents: no blocks to move";
  startup.GetSecondExtents() = list({{1500, 4}}, kDestinationVolume);
  MoveToWorking(startup);
  EXPECT_TRUE(startup.IsDataMoved());
  EXPECT_EQ(ErrorTextOf([&] { startup.Relocate(); }), "Internal error: Startup file is corrupted");
  // A move copies the file block for block, also onto blocks it overlaps
  // (two blocks on, then split over two extents).
  const std::vector<uint8_t> data = orvik_test::RandomBytes(4 * 4096, 5);
  std::copy(data.begin(), data.end(), v.disk.bytes().begin() + 1500ull * 4096);
  startup.GetThirdExtents() = list({{1502, 4}}, kDestinationVolume);
  EXPECT_EQ(ErrorTextOf([&] { startup.Relocate(); }), "");
  EXPECT_TRUE(std::equal(data.begin(), data.end(), v.disk.bytes().begin() + 1502ull * 4096));
  startup.GetSecondExtents() = list({{1502, 4}}, kDestinationVolume);
  startup.GetThirdExtents() = list({{1600, 1}, {1620, 3}}, kDestinationVolume);
  startup.Relocate();
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 4096, v.disk.bytes().begin() + 1600ull * 4096));
  EXPECT_TRUE(std::equal(data.begin() + 4096, data.end(), v.disk.bytes().begin() + 1620ull * 4096));
  const std::vector<uint8_t> before = v.disk.bytes();
  startup.GetSecondExtents() = startup.GetThirdExtents();
  EXPECT_EQ(ErrorTextOf([&] { startup.Relocate(); }), "");
  EXPECT_TRUE(v.disk.bytes() == before) << "in place: nothing copied";

  JournalVolume jv;
  jv.read = [](uint64_t, uint32_t, void*) { FAIL() << "the journal is not read"; };
  jv.write = [](uint64_t, uint32_t, const void*) { FAIL() << "the journal is not written"; };
  jv.sector_size = 512;
  jv.sectors_per_block = 8;
  jv.total_blocks = v.manipulator->GetTotalBlocks();
  HFSPlusJournal journal(jv);
  uint8_t info_fork[kForkRecordSize], journal_fork[kForkRecordSize];
  Fork(info_fork, 4096, 1, {{1700, 1}});
  Fork(journal_fork, 8 * 4096, 8, {{1701, 8}});
  JournalFileIds ids;
  JournalSpecialFile pair(16, info_fork, 17, journal_fork, *v.manipulator, *v.allocation, journal, ids);
  EXPECT_EQ(ids.info_block, 16u);
  EXPECT_EQ(ids.journal, 17u);
  EXPECT_TRUE(IsSpecialFileID(17, ids));
  EXPECT_EQ(SpecialFileKind(16, ids), 1u);
  EXPECT_EQ(SpecialFileKind(17, JournalFileIds{0, 17}), 7u) << "while the info block's id is unknown";
  for (JournalFileMover* f : {&pair.info_block(), &pair.journal_file()}) f->GetSecondExtents() = f->GetExtents();
  EXPECT_EQ(ErrorTextOf([&] { pair.Relocate(); }), "Internal error: Journal info block is corrupted");
  for (JournalFileMover* f : {&pair.info_block(), &pair.journal_file()}) f->GetThirdExtents() = f->GetSecondExtents();
  EXPECT_EQ(ErrorTextOf([&] { pair.Relocate(); }), "");
  EXPECT_TRUE(v.disk.bytes() == before);
  // A journal file that moves has only its first block copied.
  JournalFileMover& j = pair.journal_file();
  std::fill(v.disk.bytes().begin() + 1701ull * 4096, v.disk.bytes().begin() + 1709ull * 4096, 0x5A);
  j.GetThirdExtents() = list({{1800, 8}}, kDestinationVolume);
  j.Relocate();
  EXPECT_TRUE(std::all_of(v.disk.bytes().begin() + 1800ull * 4096, v.disk.bytes().begin() + 1801ull * 4096,
                          [](uint8_t b) { return b == 0x5A; }));
  EXPECT_TRUE(std::all_of(v.disk.bytes().begin() + 1801ull * 4096, v.disk.bytes().begin() + 1808ull * 4096,
                          [](uint8_t b) { return b == 0; }));
  j.GetThirdExtents() = list({}, kDestinationVolume);
  EXPECT_EQ(ErrorTextOf([&] { j.Relocate(); }), "Internal error: Journal buffer is corrupted");
}

}  // namespace
