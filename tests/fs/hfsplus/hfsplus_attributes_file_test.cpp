// HFS+ attributes-file mover on volumes of our format with an attributes tree added: inline records left alone, fork-data and extents records converted in place (by block, by zone, kept, reallocated with their data), an attribute fork never given more than 8 extents and refused when it would need them, damaged records refused with their place.
#include "engine/engine_errors.h"
#include "fs/hfsplus/structures/hfsplus_keys.h"
#include "fs/hfsplus/structures/hfsplus_structures.h"
#include "fs/hfsplus/volume/hfsplus_attributes_file.h"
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
using Bytes = std::vector<uint8_t>;
using Extents = std::vector<std::pair<uint32_t, uint32_t>>;

constexpr uint32_t kBlock = 4096;
constexpr uint32_t kNodeSize = 4096;
// The attributes tree: eight nodes of one block each from block 1300 on.
constexpr uint32_t kTreeStart = 1300, kTreeNodes = 8;
constexpr const char* kCorruptPrefix = "Internal error: Attributes file is corrupted (";

void PutOffset(uint8_t* node, uint32_t entry, uint16_t value) {
  Common::PutBe16(node + kNodeSize - 2 * (entry + 1), value);
}

// An 8 MiB volume of our format with an empty attributes tree added: its
// header node written at block 1300 (header, user and map records, node 0
// used), the fork in the header copy and its blocks in the allocation file.
struct Volume : hfsplus_test::MoverVolume {
  explicit Volume(bool with_tree = true) : MoverVolume(8 << 20) {
    if (!with_tree) return;
    uint8_t* h = disk.bytes().data() + uint64_t{kTreeStart} * kBlock;
    std::memset(h, 0, kNodeSize * kTreeNodes);
    h[8] = static_cast<uint8_t>(kHeaderNode);
    Common::PutBe16(h + 10, 3);
    PutOffset(h, 0, 14);
    PutOffset(h, 1, 120);
    PutOffset(h, 2, 248);
    PutOffset(h, 3, kNodeSize - 8);
    uint8_t* r = h + 14;
    Common::PutBe16(r + bth::kNodeSize, kNodeSize);
    Common::PutBe16(r + bth::kMaxKeyLength, kMaxAttributesKeyLength);
    Common::PutBe32(r + bth::kTotalNodes, kTreeNodes);
    Common::PutBe32(r + bth::kFreeNodes, kTreeNodes - 1);
    Common::PutBe32(r + bth::kClumpSize, kNodeSize);
    Common::PutBe32(r + bth::kAttributes, 6);  // big keys, variable index keys
    h[248] = 0x80;
    MutableForkRecordView f(header + vh::kAttributesFile);
    f.set_logical_size(uint64_t{kTreeNodes} * kNodeSize);
    f.set_clump_size(kNodeSize);
    f.set_total_blocks(kTreeNodes);
    f.set_extent(0, {kTreeStart, kTreeNodes});
    allocation->MarkUsed(kTreeStart, kTreeNodes, true);
  }
  uint8_t* AttributesFork() { return header + vh::kAttributesFile; }
  std::unique_ptr<AttributesFile> Mover(VolumeBitmapConverter* c = nullptr) {
    return std::make_unique<AttributesFile>(*manipulator, allocation.get(), *extents, AttributesFork(), kNodeSize, c);
  }
};

// An attributes key: file id, attribute name, start block of the fork piece.
Bytes Key(uint32_t file_id, const std::string& name, uint32_t start_block = 0) {
  Bytes k(14 + 2 * name.size(), 0);
  Common::PutBe16(k.data(), static_cast<uint16_t>(k.size() - 2));
  Common::PutBe32(k.data() + 4, file_id);
  Common::PutBe32(k.data() + 8, start_block);
  Common::PutBe16(k.data() + 12, static_cast<uint16_t>(name.size()));
  for (size_t i = 0; i < name.size(); ++i) Common::PutBe16(k.data() + 14 + 2 * i, static_cast<uint8_t>(name[i]));
  return k;
}

Bytes InlineData(uint32_t size, uint32_t seed) {
  Bytes d = orvik_test::RandomBytes(16 + size, seed);
  Common::PutBe32(d.data(), kInlineDataAttribute);
  Common::PutBe32(d.data() + 12, size);
  return d;
}

Bytes ForkData(const Extents& extents, uint32_t total, uint64_t logical) {
  Bytes d(kForkDataAttributeSize, 0);
  Common::PutBe32(d.data(), kForkDataAttribute);
  MutableForkRecordView f(d.data() + 8);
  f.set_logical_size(logical);
  f.set_total_blocks(total);
  for (uint32_t i = 0; i < extents.size(); ++i) f.set_extent(i, {extents[i].first, extents[i].second});
  return d;
}

Bytes ExtentsData(const Extents& extents) {
  Bytes d(kExtentsAttributeSize, 0);
  Common::PutBe32(d.data(), kExtentsAttribute);
  for (uint32_t i = 0; i < extents.size(); ++i) {
    Common::PutBe32(d.data() + 8 + 8 * i, extents[i].first);
    Common::PutBe32(d.data() + 12 + 8 * i, extents[i].second);
  }
  return d;
}

void Insert(AttributesFile& a, const Bytes& key, const Bytes& data) {
  a.tree().InsertRecord(key.data(), static_cast<uint32_t>(key.size()), data.data(), static_cast<uint32_t>(data.size()));
}

// The data of the record with this key, from a mover opened afresh.
Bytes DataOf(Volume& v, const Bytes& key) {
  std::unique_ptr<AttributesFile> a = v.Mover();
  const RecordPosition at = a->tree().FindRecord(key.data());
  if (at.IsNull()) return {};
  NodeBlock& node = a->tree().GetNode(at.node);
  const uint8_t* r = node.GetRecord(at.index);
  return Bytes(r + PaddedKeySize(r), r + node.GetRecordLength(at.index));
}

Extents ExtentsAt(const uint8_t* descriptors) {
  Extents out;
  for (uint32_t i = 0; i < kExtentsPerRecord; ++i) {
    const uint32_t count = Common::Be32(descriptors + 8 * i + 4);
    if (count != 0) out.push_back({Common::Be32(descriptors + 8 * i), count});
  }
  return out;
}

// Writes random blocks at the extents and returns them in fork order.
Bytes FillExtents(Volume& v, const Extents& extents, uint32_t seed) {
  Bytes all;
  for (const auto& e : extents) {
    const Bytes piece = orvik_test::RandomBytes(e.second * kBlock, seed++);
    std::copy(piece.begin(), piece.end(), v.disk.bytes().begin() + uint64_t{e.first} * kBlock);
    all.insert(all.end(), piece.begin(), piece.end());
  }
  return all;
}

Bytes ReadExtents(Volume& v, const Extents& extents) {
  const ExtentsDescriptorArray list = ForkList(extents, kDestinationVolume);
  Bytes out(uint64_t{list.GetBlockCount()} * kBlock);
  v.manipulator->ReadForkBytes(list, 0, static_cast<uint32_t>(out.size()), out.data());
  return out;
}

// The rename's numbering (one volume): every block the allocation file
// holds used in the source and destination bitmaps, and the forks' blocks.
void Seed(VolumeBitmapConverter& c, const Volume& v, const Extents& forks) {
  for (uint32_t b = 0; b < v.manipulator->GetTotalBlocks(); ++b)
    if (v.allocation->IsUsed(b)) {
      c.MarkSource(b, 1, true);
      c.MarkDestination(b, 1, true);
    }
  for (const auto& e : forks) {
    c.MarkSource(e.first, e.second, true);
    c.MarkDestination(e.first, e.second, true);
  }
}

// A volume without extended attributes: the mover builds without a tree
// (the node size is not read), converts nothing and writes nothing.
TEST(HfsPlusAttributesFile, EmptyFileBuildsAMoverThatWritesNothing) {
  Volume v(false);
  ASSERT_EQ(ForkRecordView(v.AttributesFork()).total_blocks(), 0u);
  VolumeBitmapConverter c(v.manipulator->numbering(), nullptr);
  const Bytes before = v.disk.bytes();
  AttributesFile a(*v.manipulator, v.allocation.get(), *v.extents, v.AttributesFork(), 0, &c);
  EXPECT_FALSE(a.IsOpen());
  EXPECT_EQ(ErrorTextOf([&] {
              a.ConvertForkRecords();
              a.Relocate();
            }),
            "");
  EXPECT_TRUE(v.disk.bytes() == before);
}

// Inline records over several leaves are walked and no node is written,
// even where every fork would be reallocated.
TEST(HfsPlusAttributesFile, InlineRecordsAreLeftAlone) {
  Volume v;
  {
    std::unique_ptr<AttributesFile> a = v.Mover();
    for (uint32_t i = 0; i < 40; ++i) Insert(*a, Key(20 + i % 7, "user.inline" + std::to_string(i)), InlineData(180, i));
    ASSERT_GE(a->tree().GetDepth(), 2u) << "the records span more than one leaf";
    a->Relocate();
  }
  VolumeBitmapConverter c(v.manipulator->numbering(), nullptr);
  Seed(c, v, {});
  const uint32_t free = c.GetDestinationFreeCount();
  const Bytes before = v.disk.bytes();
  std::unique_ptr<AttributesFile> a = v.Mover(&c);
  a->ConvertForkRecords();
  a->Relocate();
  EXPECT_TRUE(v.disk.bytes() == before);
  EXPECT_EQ(c.GetDestinationFreeCount(), free);
}

// Reallocation on one volume: a fork-data record whose 8 one-block extents
// are reallocated into one run, and its extents record (4, 4 and 2 blocks)
// converted as a fork of 10 blocks of its own; total blocks and logical size
// stay, only the extents change; every block's data follows; the source
// blocks are freed; the inline record beside them is untouched.
TEST(HfsPlusAttributesFile, ForkAndExtentsRecordsReallocatedWithTheirData) {
  Volume v;
  Extents first;
  for (uint32_t i = 0; i < 8; ++i) first.push_back({1500 + 2 * i, 1});
  const Extents rest = {{1600, 4}, {1610, 4}, {1620, 2}};
  const uint64_t logical = 18ull * kBlock - 100;
  const Bytes data = FillExtents(v, first, 1);
  const Bytes more = FillExtents(v, rest, 20);
  const Bytes inline_data = InlineData(300, 7);
  {
    std::unique_ptr<AttributesFile> a = v.Mover();
    Insert(*a, Key(30, "com.apple.ResourceFork"), ForkData(first, 18, logical));
    Insert(*a, Key(30, "com.apple.ResourceFork", 8), ExtentsData(rest));
    Insert(*a, Key(30, "user.small"), inline_data);
    a->Relocate();
  }
  VolumeBitmapConverter c(v.manipulator->numbering(), nullptr);
  Extents all = first;
  all.insert(all.end(), rest.begin(), rest.end());
  Seed(c, v, all);
  const uint32_t free = c.GetDestinationFreeCount();
  {
    std::unique_ptr<AttributesFile> a = v.Mover(&c);
    a->ConvertForkRecords();
    a->Relocate();
  }
  const Bytes fork = DataOf(v, Key(30, "com.apple.ResourceFork"));
  ASSERT_EQ(fork.size(), kForkDataAttributeSize);
  const ForkRecordView f(fork.data() + 8);
  EXPECT_EQ(f.total_blocks(), 18u);
  EXPECT_EQ(f.logical_size(), logical);
  const Extents now = ExtentsAt(f.extents());
  ASSERT_EQ(now.size(), 1u) << "eight pieces become one run";
  EXPECT_EQ(now[0].second, 8u);
  EXPECT_EQ(ReadExtents(v, now), data);

  const Bytes ext = DataOf(v, Key(30, "com.apple.ResourceFork", 8));
  ASSERT_EQ(ext.size(), kExtentsAttributeSize);
  EXPECT_EQ(Common::Be32(ext.data()), kExtentsAttribute);
  const Extents moved = ExtentsAt(ext.data() + 8);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].second, 10u);
  EXPECT_EQ(ReadExtents(v, moved), more);

  EXPECT_EQ(DataOf(v, Key(30, "user.small")), inline_data);
  EXPECT_EQ(c.GetDestinationFreeCount(), free - 18);
  for (const auto& e : all) EXPECT_FALSE(c.IsSourceUsed(e.first));
  EXPECT_TRUE(c.IsDestinationUsed(now[0].first + 7));
}

// Conversions without a copy: a fork-data record wholly inside zone 1 is
// converted block by block and an extents record inside zone 2 through the
// zone (totals kept, the destination bitmap marked); on two disks a fork in
// the destination's usable area keeps its blocks, is marked kept and its
// node is not written.
TEST(HfsPlusAttributesFile, ConversionsByBlockByZoneAndKept) {
  {
    Volume v;
    Shifted s;
    const BlockArea z1 = s.converter.GetZoneRange(1, kSourceVolume);
    const BlockArea z2 = s.converter.GetZoneRange(2, kSourceVolume);
    ASSERT_GE(z1.GetLength(), 20u);
    ASSERT_GE(z2.GetLength(), 20u);
    const Extents in_zone1 = {{z1.first + 2, 3}, {z1.first + 10, 5}};
    const Extents in_zone2 = {{z2.first + 1, 4}};
    {
      std::unique_ptr<AttributesFile> a = v.Mover();
      Insert(*a, Key(40, "user.big"), ForkData(in_zone1, 12, 12ull * kBlock));
      Insert(*a, Key(40, "user.big", 8), ExtentsData(in_zone2));
      a->Relocate();
    }
    {
      std::unique_ptr<AttributesFile> a = v.Mover(&s.converter);
      a->ConvertForkRecords();
      a->Relocate();
    }
    const Bytes fork = DataOf(v, Key(40, "user.big"));
    ASSERT_EQ(fork.size(), kForkDataAttributeSize);
    const ForkRecordView f(fork.data() + 8);
    EXPECT_EQ(ExtentsAt(f.extents()), (Extents{{z1.first + 2 - 500, 3}, {z1.first + 10 - 500, 5}}));
    EXPECT_EQ(f.total_blocks(), 12u);
    EXPECT_EQ(f.logical_size(), 12ull * kBlock);
    EXPECT_TRUE(s.converter.IsDestinationUsed(z1.first + 14 - 500));
    const BlockArea to = s.scheme.ConvertArea({z2.first + 1, z2.first + 4}, kSourceVolume, kDestinationVolume);
    ASSERT_EQ(to.GetLength(), 4u);
    EXPECT_EQ(ExtentsAt(DataOf(v, Key(40, "user.big", 8)).data() + 8), (Extents{{to.first, 4}}));
    EXPECT_TRUE(s.converter.IsZoneMarked(1));
    EXPECT_TRUE(s.converter.IsZoneMarked(4));
    EXPECT_FALSE(s.converter.IsZoneMarked(5));
  }
  {
    Volume v;
    {
      std::unique_ptr<AttributesFile> a = v.Mover();
      Insert(*a, Key(41, "user.kept"), ForkData({{1500, 3}, {1510, 2}}, 5, 5ull * kBlock));
      a->Relocate();
    }
    const BlockNumbering apart(Placed(0, v.manipulator->GetTotalBlocks()), Placed(0, 1800), 8);
    VolumeBitmapConverter c(apart, nullptr);
    const Bytes before = v.disk.bytes();
    std::unique_ptr<AttributesFile> a = v.Mover(&c);
    a->ConvertForkRecords();
    a->Relocate();
    EXPECT_TRUE(v.disk.bytes() == before);
    EXPECT_TRUE(c.IsKept(1502));
    EXPECT_TRUE(c.IsKept(1511));
    EXPECT_FALSE(c.IsKept(1503));
  }
}

// New blocks for a 10-block attribute fork (or 16, 17) where the destination's
// free space is only the runs given: first fit would take ten single blocks;
// the fork gets at most 8 extents, the longest runs, its data copied; when
// no 8 runs hold it the copy is refused with ResizeImpossible naming the file
// and nothing changes (record, bitmaps, volume, record count).
TEST(HfsPlusAttributesFile, AnAttributeForkNeverGetsMoreThanEightExtents) {
  Extents singles;
  for (uint32_t i = 0; i < 10; ++i) singles.push_back({1001 + 2 * i, 1});
  Extents pairs;
  for (uint32_t i = 0; i < 8; ++i) pairs.push_back({1700 + 10 * i, 2});
  Extents singles_and_runs = singles;
  singles_and_runs.push_back({1700, 6});
  singles_and_runs.push_back({1800, 4});
  Extents singles_and_pairs = singles;
  singles_and_pairs.insert(singles_and_pairs.end(), pairs.begin(), pairs.end());
  struct Case {
    const char* what;
    Extents free;
    uint32_t blocks;
    Extents placed;  // empty: refused
  } cases[] = {
      {"one run holds it", {{1001, 1}, {1100, 12}}, 10, {{1100, 10}}},
      {"the two longest runs", singles_and_runs, 10, {{1700, 6}, {1800, 4}}},
      {"exactly eight runs", singles_and_pairs, 16, pairs},
      {"eight runs one block short", singles_and_pairs, 17, {}},
      {"only single blocks", singles, 10, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Volume v;
    const Extents fork = {{1500, k.blocks}};
    const Bytes data = FillExtents(v, fork, 5);
    {
      std::unique_ptr<AttributesFile> a = v.Mover();
      Insert(*a, Key(50, "user.value"), ForkData(fork, k.blocks, uint64_t{k.blocks} * kBlock));
      a->Relocate();
    }
    VolumeBitmapConverter c(v.manipulator->numbering(), nullptr);
    Seed(c, v, fork);
    c.MarkDestination(0, v.manipulator->GetTotalBlocks(), true);
    for (const auto& e : k.free) c.MarkDestination(e.first, e.second, false);
    const uint32_t free = c.GetDestinationFreeCount();
    const Bytes before = v.disk.bytes();
    std::unique_ptr<AttributesFile> a = v.Mover(&c);
    if (k.placed.empty()) {
      int code = 0;
      std::string text;
      try {
        a->ConvertForkRecords();
      } catch (const Common::Error& e) {
        code = e.GetCode();
        text = ErrorTextOf([&] { throw e; });
      }
      EXPECT_EQ(code, kResizeImpossibleCode);
      EXPECT_NE(text.find("file 50"), std::string::npos) << text;
      a->Relocate();
      EXPECT_TRUE(v.disk.bytes() == before);
      EXPECT_EQ(c.GetDestinationFreeCount(), free);
      EXPECT_TRUE(c.IsSourceUsed(1500));
      EXPECT_EQ(a->tree().GetLeafRecordCount(), 1u) << "no extents record added";
      continue;
    }
    ASSERT_EQ(ErrorTextOf([&] { a->ConvertForkRecords(); }), "");
    a->Relocate();
    a.reset();
    const Bytes got = DataOf(v, Key(50, "user.value"));
    ASSERT_EQ(got.size(), kForkDataAttributeSize);
    EXPECT_EQ(ExtentsAt(got.data() + 8 + 16), k.placed);
    EXPECT_EQ(ForkRecordView(got.data() + 8).total_blocks(), k.blocks);
    EXPECT_EQ(ReadExtents(v, k.placed), data);
    EXPECT_EQ(c.GetDestinationFreeCount(), free - k.blocks);
    EXPECT_FALSE(c.IsSourceUsed(1500));
  }
}

// Damage met on the walk is refused with its place before any conversion
// of that record: a fork-data or extents record too short for its kind, a
// fork whose extents hold more than its total blocks, a leaf chain that
// reaches an index node.
TEST(HfsPlusAttributesFile, DamagedRecordsAreRefusedWithTheirPlace) {
  Bytes short_fork = ForkData({{1500, 2}}, 2, 2 * kBlock);
  short_fork.resize(40);
  Bytes short_extents = ExtentsData({{1500, 2}});
  short_extents.resize(30);
  struct Case {
    const char* what;
    Bytes data;
    bool chain_to_index;
    const char* names;
  } cases[] = {
      {"short fork-data record", short_fork, false, "record 0"},
      {"short extents record", short_extents, false, "record 0"},
      {"extents past the total", ForkData({{1500, 2}, {1510, 3}}, 4, 4 * kBlock), false, "file 60"},
      {"leaf chain reaching an index node", InlineData(180, 1), true, "is not a leaf"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Volume v;
    {
      std::unique_ptr<AttributesFile> a = v.Mover();
      Insert(*a, Key(60, "user.a"), k.data);
      if (k.chain_to_index)
        for (uint32_t i = 0; i < 40; ++i) Insert(*a, Key(61, "user.b" + std::to_string(i)), InlineData(180, i));
      a->Relocate();
    }
    if (k.chain_to_index) {
      uint8_t* r = v.disk.bytes().data() + uint64_t{kTreeStart} * kBlock + 14;
      ASSERT_GE(Common::Be16(r + bth::kTreeDepth), 2u);
      Common::PutBe32(r + bth::kFirstLeafNode, Common::Be32(r + bth::kRootNode));
    }
    VolumeBitmapConverter c(v.manipulator->numbering(), nullptr);
    Seed(c, v, {{1500, 2}, {1510, 3}});
    const Bytes before = v.disk.bytes();
    std::unique_ptr<AttributesFile> a = v.Mover(&c);
    const std::string text = ErrorTextOf([&] { a->ConvertForkRecords(); });
    EXPECT_EQ(text.rfind(kCorruptPrefix, 0), 0u) << text;
    EXPECT_NE(text.find(k.names), std::string::npos) << text;
    EXPECT_TRUE(c.IsSourceUsed(1500));
    EXPECT_TRUE(v.disk.bytes() == before);
  }
}

}  // namespace
