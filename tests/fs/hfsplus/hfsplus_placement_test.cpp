// HFS+ fork placement on volumes of our format: extents classified against the numberings and zones, forks of mixed or zone-crossing extents reallocated whole, the four handlers, the catalog's fork conversion (overflow records, the journal files) and the extents file's first-record search and bad-block records.
#include "engine/engine_errors.h"
#include "fs/hfsplus/structures/hfsplus_keys.h"
#include "fs/hfsplus/structures/hfsplus_structures.h"
#include "fs/hfsplus/volume/hfsplus_catalog_file.h"
#include "fs/hfsplus/volume/hfsplus_extents_overflow_file.h"
#include "fs/hfsplus/volume/hfsplus_journal_movers.h"
#include "fs/hfsplus/volume/hfsplus_metadata_file_convertor.h"
#include "fs/hfsplus/volume/hfsplus_volume_bitmap_converter.h"
#include "fs/hfsplus/volume/hfsplus_volume_scheme.h"
#include "tests/fs/hfsplus/hfsplus_error_text.h"
#include "tests/fs/hfsplus/hfsplus_fork_lists.h"
#include "tests/fs/hfsplus/hfsplus_mover_volume.h"
#include "tests/support/image_files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace resizer;
using namespace resizer::hfsplus;

using hfsplus_test::ErrorTextOf;
using hfsplus_test::ForkList;
using hfsplus_test::Placed;
using hfsplus_test::Shifted;
using Extents = std::vector<std::pair<uint32_t, uint32_t>>;

struct Volume : hfsplus_test::MoverVolume {
  Volume() : MoverVolume(8 << 20) {}
};

// A mover of an empty fork that only places forks.
class Placer : public SpecialFileConvertor {
 public:
  Placer(HFSPlusRawVolumeManipulator& m, VolumeBitmapConverter* c) : SpecialFileConvertor(kStartupFileId, m, c, Empty()) {}
  void Relocate() override {}

 private:
  static uint8_t* Empty() {
    static uint8_t record[kForkRecordSize] = {};
    return record;
  }
};

Extents ListOf(const ExtentsDescriptorArray& list) {
  Extents out;
  for (uint32_t i = 0; i < list.GetCount(); ++i) out.push_back({list.GetExtent(i).start_block, list.GetExtent(i).block_count});
  return out;
}

std::vector<uint32_t> TypesOf(const ExtentsDescriptorArray& list) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < list.GetCount(); ++i) out.push_back(list.GetExtentType(i));
  return out;
}

// Marks in the converter's source and destination bitmaps every block the
// volume's allocation file holds (one numbering: the rename's).
void SeedFromAllocation(VolumeBitmapConverter& c, const AllocationFile& allocation, uint32_t blocks) {
  for (uint32_t b = 0; b < blocks; ++b)
    if (allocation.IsUsed(b)) {
      c.MarkSource(b, 1, true);
      c.MarkDestination(b, 1, true);
    }
}

// The rename's numbering with free destination blocks only every other
// block from 1000 on: new forks are pieces of one block.
void Fragment(VolumeBitmapConverter& c, const AllocationFile& allocation, uint32_t blocks) {
  SeedFromAllocation(c, allocation, blocks);
  for (uint32_t b = 1; b < blocks; ++b)
    if (b < 1000 || b % 2 == 1) c.MarkDestination(b, 1, true);
}

// Classification and zone splitting: a fork wholly in one zone keeps its
// type and extent count; one extent crossing zone 1's border, or two types
// in one fork, make every extent Reallocate.
TEST(HfsPlusPlacement, ForkTypesFromZones) {
  Volume v;
  Shifted s;
  const BlockArea z1 = s.converter.GetZoneRange(1, kSourceVolume);
  const BlockArea z2 = s.converter.GetZoneRange(2, kSourceVolume);
  ASSERT_FALSE(z1.IsEmpty());
  ASSERT_FALSE(z2.IsEmpty());
  ASSERT_GE(z1.GetLength(), 20u);
  ASSERT_GE(z2.GetLength(), 20u);
  Placer p(*v.manipulator, &s.converter);
  const uint32_t R = Reallocate;
  struct Case {
    const char* what;
    Extents in;
    Extents out;
    std::vector<uint32_t> types;
  } cases[] = {
      {"zone 1", {{z1.first, 3}, {z1.first + 10, 4}}, {{z1.first, 3}, {z1.first + 10, 4}}, {ConvertBlocks, ConvertBlocks}},
      {"zone 2", {{z2.first + 2, 5}}, {{z2.first + 2, 5}}, {ConvertZoneBlocks}},
      {"across zone 1's start",
       {{z1.first + 5, 2}, {z1.first - 2, 4}},
       {{z1.first + 5, 2}, {z1.first - 2, 2}, {z1.first, 2}},
       {R, R, R}},
      {"across zone 1's end", {{z1.last - 1, 4}}, {{z1.last - 1, 2}, {z1.last + 1, 2}}, {R, R}},
      {"zones 1 and 2", {{z1.first, 2}, {z2.first, 2}}, {{z1.first, 2}, {z2.first, 2}}, {R, R}},
      {"zone 1's last block", {{z1.last, 1}}, {{z1.last, 1}}, {ConvertBlocks}},
      {"out of zone 2 past zone 1", {{z2.last, 2}}, {{z2.last, 2}}, {R}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExtentsDescriptorArray list = ForkList(c.in, kVolumeNotSet);
    p.ClassifyExtents(list);
    EXPECT_EQ(list.GetVolumeIndex(), kSourceVolume);
    p.SplitZoneCrossingExtents(list);
    EXPECT_EQ(ListOf(list), c.out);
    EXPECT_EQ(TypesOf(list), c.types);
    EXPECT_EQ(list.GetBlockCount(), ForkList(c.in, 0).GetBlockCount());
  }
}

// The handlers that keep or convert blocks: converted starts in the
// destination numbering, the blocks marked in the destination bitmap (and
// the zone bitmap, bit 0 at zone 2's first source block); kept blocks
// marked and unchanged; the placement types the dispatch cannot handle.
TEST(HfsPlusPlacement, HandlersConvertAndMark) {
  Volume v;
  Shifted s;
  Placer p(*v.manipulator, &s.converter);
  const BlockArea z1 = s.converter.GetZoneRange(1, kSourceVolume);
  const BlockArea z2 = s.converter.GetZoneRange(2, kSourceVolume);

  ExtentsDescriptorArray in = ForkList({{z1.first, 3}, {z1.first + 10, 4}}, kSourceVolume), out;
  EXPECT_TRUE(p.PlaceExtents(40, in, out));
  EXPECT_EQ(ListOf(out), (Extents{{z1.first - 500, 3}, {z1.first + 10 - 500, 4}}));
  EXPECT_EQ(out.GetVolumeIndex(), kDestinationVolume);
  EXPECT_TRUE(s.converter.IsDestinationUsed(z1.first - 500 + 2));
  EXPECT_FALSE(s.converter.IsDestinationUsed(z1.first - 500 + 3));

  in = ForkList({{z2.first + 2, 5}}, kSourceVolume);
  out.Clear();
  EXPECT_TRUE(p.PlaceExtents(40, in, out));
  const BlockArea to = s.scheme.ConvertArea({z2.first + 2, z2.first + 6}, kSourceVolume, kDestinationVolume);
  ASSERT_EQ(to.GetLength(), 5u);
  EXPECT_EQ(ListOf(out), (Extents{{to.first, 5}}));
  EXPECT_FALSE(s.converter.IsZoneMarked(1));
  EXPECT_TRUE(s.converter.IsZoneMarked(2));
  EXPECT_TRUE(s.converter.IsZoneMarked(6));
  EXPECT_FALSE(s.converter.IsZoneMarked(7));
  EXPECT_TRUE(s.converter.IsDestinationUsed(to.first + 4));

  // Two disks: block numbers keep their meaning; what lies in the
  // destination's usable area stays, the rest is reallocated.
  const BlockNumbering apart(Placed(0, 1000), Placed(0, 800), 8);
  VolumeBitmapConverter two(apart, nullptr);
  Placer q(*v.manipulator, &two);
  in = ForkList({{100, 5}, {300, 2}}, kSourceVolume);
  out.Clear();
  EXPECT_FALSE(q.PlaceExtents(40, in, out));
  EXPECT_EQ(ListOf(out), (Extents{{100, 5}, {300, 2}}));
  EXPECT_TRUE(two.IsKept(104));
  EXPECT_FALSE(two.IsKept(105));
  ExtentsDescriptorArray past = ForkList({{100, 5}, {798, 2}}, kSourceVolume);
  q.ClassifyExtents(past);
  q.SplitZoneCrossingExtents(past);
  EXPECT_EQ(TypesOf(past), (std::vector<uint32_t>{Reallocate, Reallocate})) << "block 799 holds the alternate header";

  in = ForkList({{z1.first - 2, 4}}, kSourceVolume);
  out.Clear();
  EXPECT_EQ(ErrorTextOf([&] { p.PlaceExtents(40, in, out); }), "Internal error: Cannot move file on a new location")
      << "the manipulator copies on its own volume only";
  EXPECT_EQ(ErrorTextOf([&] { p.FailExtentPlacement(40, in, out); }),
            "Internal error: Cannot correct extent placement on the destination volume");
  Placer none(*v.manipulator, nullptr);
  EXPECT_EQ(ErrorTextOf([&] { none.PlaceExtents(40, in, out); }), "Internal error: Pointer has NULL value");
}

// Reallocation on one volume: the fork's blocks freed in the source bitmap,
// new free blocks taken and the data copied block for block; with no free
// block left it is refused after the source bits were cleared.
TEST(HfsPlusPlacement, ReallocationCopiesOrRefuses) {
  Volume v;
  const uint32_t blocks = v.manipulator->GetTotalBlocks();
  VolumeBitmapConverter c(v.manipulator->numbering(), nullptr);
  SeedFromAllocation(c, *v.allocation, blocks);
  Placer p(*v.manipulator, &c);
  const std::vector<uint8_t> data = orvik_test::RandomBytes(5 * 4096, 11);
  std::copy(data.begin(), data.begin() + 2 * 4096, v.disk.bytes().begin() + 1500ull * 4096);
  std::copy(data.begin() + 2 * 4096, data.end(), v.disk.bytes().begin() + 1600ull * 4096);
  c.MarkSource(1500, 2, true);
  c.MarkDestination(1500, 2, true);
  c.MarkSource(1600, 3, true);
  c.MarkDestination(1600, 3, true);
  const uint32_t free = c.GetDestinationFreeCount();

  ExtentsDescriptorArray in = ForkList({{1500, 2}, {1600, 3}}, kSourceVolume), out;
  EXPECT_TRUE(p.PlaceExtents(40, in, out));
  ASSERT_EQ(out.GetBlockCount(), 5u);
  EXPECT_EQ(c.GetDestinationFreeCount(), free - 5);
  EXPECT_FALSE(c.IsSourceUsed(1500));
  EXPECT_FALSE(c.IsSourceUsed(1602));
  std::vector<uint8_t> back(5 * 4096);
  v.manipulator->ReadForkBytes(out, 0, static_cast<uint32_t>(back.size()), back.data());
  EXPECT_EQ(back, data);

  for (uint32_t b = 0; b < blocks; ++b) c.MarkDestination(b, 1, true);
  c.MarkSource(1700, 2, true);
  in = ForkList({{1700, 2}}, kSourceVolume);
  out.Clear();
  EXPECT_EQ(ErrorTextOf([&] { p.PlaceExtents(40, in, out); }), "Internal error: Destination volume is too low");
  EXPECT_FALSE(c.IsSourceUsed(1700));
  EXPECT_EQ(out.GetCount(), 0u);
}

// A file record for the catalog: data and resource forks from extent lists.
std::vector<uint8_t> FileRecord(uint32_t id, const Extents& data, const Extents& resource) {
  std::vector<uint8_t> r(248, 0);
  Common::PutBe16(r.data(), kFileRecord);
  Common::PutBe32(r.data() + 8, id);
  auto fork = [&](size_t at, const Extents& list) {
    MutableForkRecordView f(r.data() + at);
    uint32_t total = 0;
    for (uint32_t i = 0; i < list.size(); ++i) {
      if (i < kExtentsPerRecord) f.set_extent(i, {list[i].first, list[i].second});
      total += list[i].second;
    }
    f.set_total_blocks(total);
    f.set_logical_size(uint64_t{total} * 4096);
  };
  fork(88, data);
  fork(168, resource);
  return r;
}

CatalogFileKey NameKey(uint32_t parent, const char* name) {
  std::vector<uint16_t> units(name, name + std::strlen(name));
  return CatalogFileKey::FromUnits(parent, units.data(), static_cast<uint16_t>(units.size()), 0xCF);
}

std::vector<uint8_t> RecordData(BTree& tree, const uint8_t* key) {
  const RecordPosition at = tree.FindRecord(key);
  if (at.IsNull()) return {};
  NodeBlock& node = tree.GetNode(at.node);
  const uint8_t* r = node.GetRecord(at.index);
  return std::vector<uint8_t>(r + PaddedKeySize(r), r + node.GetRecordLength(at.index));
}

// The catalog's forks on one volume with every block reallocated: a data
// fork of 9 extents (8 + an overflow record) and a resource fork placed on
// single free blocks get 8 extents in the record and overflow records under
// their own fork type; an empty resource fork stays empty; the journal file
// takes its mover's destination extents with its sizes; everything is read
// back from a catalog and extents file opened afresh.
TEST(HfsPlusPlacement, CatalogForksConverted) {
  Volume v;
  const uint32_t blocks = v.manipulator->GetTotalBlocks();
  VolumeBitmapConverter c(v.manipulator->numbering(), nullptr);
  Fragment(c, *v.allocation, blocks);
  Extents a_data;
  for (uint32_t i = 0; i < 9; ++i) a_data.push_back({1500 + 3 * i, 1});
  const std::vector<uint8_t> content = orvik_test::RandomBytes(9 * 4096, 3);
  for (uint32_t i = 0; i < 9; ++i)
    std::copy(content.begin() + i * 4096, content.begin() + (i + 1) * 4096, v.disk.bytes().begin() + (1500ull + 3 * i) * 4096);
  for (const auto& e : a_data) c.MarkSource(e.first, e.second, true);

  uint8_t info_fork[kForkRecordSize] = {}, journal_fork[kForkRecordSize] = {};
  MutableForkRecordView(info_fork).set_total_blocks(1);
  MutableForkRecordView(info_fork).set_logical_size(4096);
  MutableForkRecordView(info_fork).set_extent(0, {1800, 1});
  MutableForkRecordView(journal_fork).set_total_blocks(8);
  MutableForkRecordView(journal_fork).set_logical_size(8 * 4096);
  MutableForkRecordView(journal_fork).set_extent(0, {1801, 8});
  JournalVolume jv;
  jv.sector_size = 512;
  jv.sectors_per_block = 8;
  jv.total_blocks = blocks;
  HFSPlusJournal journal(jv);
  JournalFileIds ids;
  JournalSpecialFile pair(16, info_fork, 17, journal_fork, *v.manipulator, *v.allocation, journal, ids);
  pair.info_block().GetThirdExtents() = ForkList({{1900, 1}}, kDestinationVolume);
  pair.journal_file().GetThirdExtents() = ForkList({{1910, 4}, {1920, 2}}, kDestinationVolume);

  const uint32_t node_size = v.NodeSize(vh::kCatalogFile);
  {
    CatalogFile catalog(*v.manipulator, v.allocation.get(), *v.extents, v.header + vh::kCatalogFile, node_size, &c,
                        &pair);
    catalog.tree().InsertRecord(NameKey(2, "a").bytes(), NameKey(2, "a").size(), FileRecord(30, a_data, {{1530, 2}}).data(), 248);
    catalog.tree().InsertRecord(NameKey(2, "b").bytes(), NameKey(2, "b").size(), FileRecord(31, {}, {}).data(), 248);
    catalog.tree().InsertRecord(NameKey(2, "j").bytes(), NameKey(2, "j").size(), FileRecord(17, {{1801, 8}}, {}).data(), 248);
    uint8_t ninth[kExtentRecordSize] = {};
    Common::PutBe32(ninth, 1524);
    Common::PutBe32(ninth + 4, 1);
    v.extents->InsertExtentRecord(30, kDataForkType, 8, ninth);
    catalog.ConvertForkRecords();
    catalog.Relocate();
    v.extents->Relocate();
  }
  ExtentsOverflowFile extents(*v.manipulator, v.header + vh::kExtentsFile, v.NodeSize(vh::kExtentsFile), nullptr);
  CatalogFile catalog(*v.manipulator, nullptr, extents, v.header + vh::kCatalogFile, node_size);

  const std::vector<uint8_t> a = RecordData(catalog.tree(), NameKey(2, "a").bytes());
  ASSERT_EQ(a.size(), 248u);
  const ForkRecordView a_fork(a.data() + 88);
  ExtentsDescriptorArray got;
  got.SetVolumeIndex(kDestinationVolume);
  got.AddExtents(a_fork.extents(), 8);
  ASSERT_EQ(got.GetCount(), 8u);
  EXPECT_GE(got.GetExtent(0).start_block, 1000u);
  EXPECT_EQ(a_fork.total_blocks(), 9u);
  extents.ReadForkExtents(30, kDataForkType, got);
  ASSERT_EQ(got.GetCount(), 9u) << "the ninth extent in its overflow record";
  EXPECT_FALSE(extents.tree().FindRecord(ExtentsOverflowFileKey(kDataForkType, 30, 8).bytes()).IsNull());
  std::vector<uint8_t> back(9 * 4096);
  v.manipulator->ReadForkBytes(got, 0, static_cast<uint32_t>(back.size()), back.data());
  EXPECT_EQ(back, content);
  // Two blocks, two pieces: no overflow under the resource fork's key.
  const ForkRecordView a_resource(a.data() + 168);
  EXPECT_EQ(a_resource.extent(1).block_count, 1u);
  EXPECT_GE(a_resource.extent(0).start_block, 1000u);
  EXPECT_TRUE(extents.FindFirstForkRecord(30, kResourceForkType).IsNull());

  const std::vector<uint8_t> b = RecordData(catalog.tree(), NameKey(2, "b").bytes());
  ASSERT_EQ(b.size(), 248u);
  EXPECT_EQ(ForkRecordView(b.data() + 88).extent(0).block_count, 0u);

  const std::vector<uint8_t> j = RecordData(catalog.tree(), NameKey(2, "j").bytes());
  ASSERT_EQ(j.size(), 248u);
  const ForkRecordView j_fork(j.data() + 88);
  EXPECT_EQ(j_fork.extent(0).start_block, 1910u);
  EXPECT_EQ(j_fork.extent(0).block_count, 4u);
  EXPECT_EQ(j_fork.extent(1).start_block, 1920u);
  EXPECT_EQ(j_fork.total_blocks(), 6u);
  EXPECT_EQ(j_fork.logical_size(), 6u * 4096);
}

// Forks that keep their blocks (two disks, both in the destination's usable
// area) leave the catalog as it was and are marked kept.
TEST(HfsPlusPlacement, KeptForksLeaveTheCatalogAlone) {
  Volume v;
  const BlockNumbering apart(Placed(0, v.manipulator->GetTotalBlocks()), Placed(0, 1800), 8);
  VolumeBitmapConverter c(apart, nullptr);
  CatalogFile catalog(*v.manipulator, v.allocation.get(), *v.extents, v.header + vh::kCatalogFile,
                      v.NodeSize(vh::kCatalogFile), &c);
  catalog.tree().InsertRecord(NameKey(2, "k").bytes(), NameKey(2, "k").size(),
                              FileRecord(50, {{1500, 3}, {1510, 1}}, {{1600, 2}}).data(), 248);
  catalog.Relocate();
  const std::vector<uint8_t> before = v.disk.bytes();
  catalog.ConvertForkRecords();
  catalog.Relocate();
  EXPECT_TRUE(v.disk.bytes() == before);
  EXPECT_TRUE(c.IsKept(1502));
  EXPECT_TRUE(c.IsKept(1510));
  EXPECT_TRUE(c.IsKept(1601));
  EXPECT_FALSE(c.IsKept(1503));
}

// A resource fork reallocated into 10 single blocks keeps 8 in the record
// and 2 in one overflow record under the resource fork's key.
TEST(HfsPlusPlacement, ResourceForkOverflowUnderItsKey) {
  Volume v;
  const uint32_t blocks = v.manipulator->GetTotalBlocks();
  VolumeBitmapConverter c(v.manipulator->numbering(), nullptr);
  Fragment(c, *v.allocation, blocks);
  CatalogFile catalog(*v.manipulator, v.allocation.get(), *v.extents, v.header + vh::kCatalogFile,
                      v.NodeSize(vh::kCatalogFile), &c);
  std::vector<uint8_t> record = FileRecord(40, {}, {{1500, 10}});
  EXPECT_TRUE(catalog.ConvertForkRecord(40, kResourceForkType, record.data() + 168));
  const ForkRecordView f(record.data() + 168);
  EXPECT_EQ(f.extent(7).block_count, 1u);
  EXPECT_EQ(f.total_blocks(), 10u);
  const RecordPosition at = v.extents->FindFirstForkRecord(40, kResourceForkType);
  ASSERT_FALSE(at.IsNull());
  EXPECT_EQ(Common::Be32(v.extents->tree().GetNode(at.node).GetRecord(at.index) + 8), 8u);
  EXPECT_TRUE(v.extents->FindFirstForkRecord(40, kDataForkType).IsNull());
}

// The first record of a fork over two leaves; the forks and files around it
// not found for it; all its extents read in key order across the leaves.
TEST(HfsPlusPlacement, FirstForkRecordAcrossLeaves) {
  Volume v;
  std::vector<uint8_t> record(64, 0);
  Common::PutBe32(record.data() + 4, 1);
  const uint32_t per_leaf = (v.NodeSize(vh::kExtentsFile) - 14) / (12 + 64 + 2);
  for (uint32_t i = 0; i < per_leaf; ++i) {
    Common::PutBe32(record.data(), 100 + i);
    v.extents->InsertExtentRecord(10, kDataForkType, 8 + i, record.data());
  }
  for (uint32_t i = per_leaf + 3; i-- > 0;) {
    Common::PutBe32(record.data(), 3000 + i);
    v.extents->InsertExtentRecord(20, kDataForkType, 8 + i, record.data());
  }
  v.extents->InsertExtentRecord(20, kResourceForkType, 8, record.data());
  ASSERT_GE(v.extents->tree().GetDepth(), 2u);
  struct Case {
    uint32_t id;
    uint8_t fork;
    bool found;
    uint32_t start;
  } cases[] = {{10, kDataForkType, true, 8},  {20, kDataForkType, true, 8}, {20, kResourceForkType, true, 8},
               {10, kResourceForkType, false, 0}, {15, kDataForkType, false, 0}, {99, kDataForkType, false, 0},
               {1, kDataForkType, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const RecordPosition at = v.extents->FindFirstForkRecord(c.id, c.fork);
    ASSERT_EQ(!at.IsNull(), c.found);
    if (!c.found) continue;
    const uint8_t* key = v.extents->tree().GetNode(at.node).GetRecord(at.index);
    EXPECT_EQ(Common::Be32(key + 4), c.id);
    EXPECT_EQ(key[2], c.fork);
    EXPECT_EQ(Common::Be32(key + 8), c.start);
  }
  ExtentsDescriptorArray all;
  all.SetVolumeIndex(kSourceVolume);
  v.extents->ReadForkExtents(20, kDataForkType, all);
  ASSERT_EQ(all.GetCount(), per_leaf + 3);
  for (uint32_t i = 0; i < all.GetCount(); ++i) EXPECT_EQ(all.GetExtent(i).start_block, 3000 + i);
  ExtentsDescriptorArray none;
  v.extents->ReadForkExtents(15, kDataForkType, none);
  EXPECT_EQ(none.GetCount(), 0u);
}

// The bad-block file's records carried to a destination of 1500 blocks of
// 512 bytes (3 header blocks at the start, the 2 blocks of the last 1024
// bytes at the end): an extent in the reserved start
// blocks dropped, one straddling the
// destination's end cut before its alternate header, one past it dropped;
// the 9 left are two records, the second at the sum of the first 8 counts.
TEST(HfsPlusPlacement, BadBlockRecordsRebuilt) {
  Volume v;
  const BlockNumbering shrink(Placed(0, 2048, 0, 1500), Placed(0, 1500, 0, 1500), 1);
  VolumeBitmapConverter c(shrink, nullptr);
  ExtentsOverflowFile extents(*v.manipulator, v.header + vh::kExtentsFile, v.NodeSize(vh::kExtentsFile),
                              v.allocation.get(), &c);
  Extents bad = {{1, 2}};
  for (uint32_t i = 0; i < 7; ++i) bad.push_back({100 + 2 * i, 2});
  bad.push_back({1490, 20});
  bad.push_back({1600, 5});
  bad.push_back({200, 3});
  ExtentsDescriptorArray list = ForkList(bad, kSourceVolume);
  for (uint32_t r = 0; r < list.GetRecordCount(); ++r) {
    const uint32_t at = list.GetFileBlockOfRecord(r);
    ASSERT_EQ(ErrorTextOf([&] { extents.InsertExtentRecord(5, kDataForkType, at, list.GetExtentRecord(r)); }), "");
  }
  std::vector<uint8_t> other(64, 0);
  Common::PutBe32(other.data(), 300);
  Common::PutBe32(other.data() + 4, 1);
  extents.InsertExtentRecord(30, kDataForkType, 8, other.data());
  EXPECT_EQ(ErrorTextOf([&] { extents.RebuildBadBlockRecords(); }), "");

  ExtentsDescriptorArray got;
  got.SetVolumeIndex(kDestinationVolume);
  extents.ReadForkExtents(5, kDataForkType, got);
  Extents want;
  for (uint32_t i = 0; i < 7; ++i) want.push_back({100 + 2 * i, 2});
  want.push_back({1490, 8});
  want.push_back({200, 3});
  EXPECT_EQ(ListOf(got), want);
  EXPECT_FALSE(extents.tree().FindRecord(ExtentsOverflowFileKey(kDataForkType, 5, 0).bytes()).IsNull());
  EXPECT_FALSE(extents.tree().FindRecord(ExtentsOverflowFileKey(kDataForkType, 5, 7 * 2 + 8).bytes()).IsNull());
  EXPECT_EQ(extents.tree().GetLeafRecordCount(), 3u) << "file 30's record stays";
  EXPECT_TRUE(c.IsDestinationUsed(1497));
  EXPECT_FALSE(c.IsDestinationUsed(1498));
  EXPECT_TRUE(c.IsDestinationUsed(202));

  // All in the reserved start: the file has no records afterwards.
  extents.RemoveForkRecords(5, kDataForkType);
  uint8_t one[64] = {};
  Common::PutBe32(one, 1);
  Common::PutBe32(one + 4, 2);
  extents.tree().InsertRecord(ExtentsOverflowFileKey(kDataForkType, 5, 0).bytes(), 12, one, 64);
  extents.RebuildBadBlockRecords();
  EXPECT_TRUE(extents.FindFirstForkRecord(5, kDataForkType).IsNull());
  EXPECT_EQ(extents.tree().GetLeafRecordCount(), 1u);
}

}  // namespace
