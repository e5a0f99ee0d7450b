// NTFS structure helpers, fix-up, runlists, index nodes and boot-sector codes on bytes built by the tests.
#include "fs/ntfs/ntfs_boot.h"
#include "fs/ntfs/ntfs_runlist.h"
#include "fs/ntfs/ntfs_structures.h"
#include "ntfs_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using namespace resizer;
using namespace resizer::ntfs;
using ntfs_test::CodeOf;

// A non-resident attribute of 64 header bytes whose mapping pairs are `pairs`.
std::vector<uint8_t> NonResident(const std::vector<uint8_t>& pairs, uint64_t lowest = 0, uint64_t highest = 0) {
  std::vector<uint8_t> a(64 + pairs.size(), 0);
  PutLe32(a.data(), kAttrData);
  PutLe32(a.data() + 4, static_cast<uint32_t>(a.size()));
  a[8] = 1;
  PutLe64(a.data() + 16, lowest);
  PutLe64(a.data() + 24, highest);
  PutLe16(a.data() + 32, 64);
  std::memcpy(a.data() + 64, pairs.data(), pairs.size());
  return a;
}

std::vector<std::pair<uint32_t, uint32_t>> Decode(const std::vector<uint8_t>& pairs, uint32_t clusters = 1000) {
  std::vector<uint8_t> attr = NonResident(pairs);
  Runlist runs(clusters, AttributeView(attr.data()));
  std::vector<std::pair<uint32_t, uint32_t>> out;
  uint32_t lcn = 0, length = 0;
  while (runs.Next(lcn, length)) out.emplace_back(lcn, length);
  return out;
}

TEST(NtfsFixup, RoundTripAndFailures) {
  std::vector<uint8_t> rec(1024, 0xAB);
  PutLe16(rec.data() + 4, 48);
  PutLe16(rec.data() + 6, 3);
  PutLe16(rec.data() + 48, 0xFFFF);
  std::vector<uint8_t> original = rec;
  PatchRecord(rec.data());
  EXPECT_EQ(Le16(rec.data() + 48), 1) << "0xFFFF wraps to 1";
  EXPECT_EQ(Le16(rec.data() + 510), 1);
  EXPECT_EQ(Le16(rec.data() + 1022), 1);
  ASSERT_TRUE(UnpatchRecord(rec.data(), 42, 1024));
  EXPECT_TRUE(std::equal(rec.begin() + 50, rec.end(), original.begin() + 50));
  struct Case {
    const char* what;
    uint32_t offset, count, usn, stride_word;
  } cases[] = {
      {"count must be size/512 + 1", 48, 2, 7, 7},
      {"sequence number 0", 48, 3, 0, 0},
      {"stride word differs", 48, 3, 7, 8},
      {"offset below minimum", 40, 3, 7, 7},
      {"array past 510", 506, 3, 7, 7},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> r(1024, 0);
    PutLe16(r.data() + 4, static_cast<uint16_t>(c.offset));
    PutLe16(r.data() + 6, static_cast<uint16_t>(c.count));
    if (c.offset + 2 <= 1024) PutLe16(r.data() + c.offset, static_cast<uint16_t>(c.usn));
    PutLe16(r.data() + 510, static_cast<uint16_t>(c.usn));
    PutLe16(r.data() + 1022, static_cast<uint16_t>(c.stride_word));
    EXPECT_FALSE(UnpatchRecord(r.data(), 42, 1024)) << c.what;
  }
}

TEST(NtfsRunlist, DecodesAndRefuses) {
  // 0x21: 1 length byte, 2 delta bytes; a second run back by 16; a sparse run.
  auto runs = Decode({0x21, 0x10, 0x00, 0x01, 0x11, 0x04, 0xF0, 0x01, 0x08, 0x00});
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0], std::make_pair(256u, 16u));
  EXPECT_EQ(runs[1], std::make_pair(240u, 4u));
  EXPECT_EQ(runs[2], std::make_pair(kNone, 8u));
  // Header 0x02 with 0x80 0x00: a sparse run of 128 clusters.
  EXPECT_EQ(Decode({0x02, 0x80, 0x00, 0x00})[0], std::make_pair(kNone, 128u));
  // A delta that reaches exactly -1 is sparse.
  EXPECT_EQ(Decode({0x11, 0x01, 0xFF, 0x00})[0].first, kNone);
  struct Case {
    const char* what;
    std::vector<uint8_t> pairs;
  } bad[] = {
      {"negative length", {0x11, 0x80, 0x01, 0x00}},
      {"zero length", {0x11, 0x00, 0x01, 0x00}},
      {"no terminator", {0x11, 0x01, 0x01}},
      {"below -1", {0x11, 0x01, 0xFE, 0x00}},
      {"past the volume", {0x21, 0x10, 0xE0, 0x03, 0x00}},
      {"length of 9 bytes", {0x19, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00}},
      {"wrapping delta", {0x81, 1, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x81, 1, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x00}},
  };
  for (const Case& c : bad) EXPECT_EQ(CodeOf([&] { Decode(c.pairs); }), kCorruptRunListCode) << c.what;
}

// A run that fills the mapping-pairs area to its last byte leaves no room for
// the terminator: the very first run is refused, not returned.
TEST(NtfsRunlist, RunWithoutRoomForTheTerminatorIsRefusedAtOnce) {
  std::vector<uint8_t> attr = NonResident({0x11, 0x04, 0x10});
  Runlist runs(1000, AttributeView(attr.data()));
  uint32_t lcn = 0, length = 0;
  EXPECT_EQ(CodeOf([&] { runs.Next(lcn, length); }), kCorruptRunListCode);
  EXPECT_EQ(length, 0u) << "no run came out";
  // With its terminator the same run decodes.
  EXPECT_EQ(Decode({0x11, 0x04, 0x10, 0x00}), (std::vector<std::pair<uint32_t, uint32_t>>{{16, 4}}));
}

TEST(NtfsRunlist, CountingAtLargerClusters) {
  std::vector<uint8_t> attr = NonResident({0x11, 0x03, 0x10, 0x11, 0x02, 0x03, 0x00});
  CountingRunlist runs(1000, AttributeView(attr.data()));
  uint32_t lcn = 0, length = 0;
  while (runs.Next(lcn, length)) {
  }
  EXPECT_EQ(runs.ReqBlocks(0), 5u);
  EXPECT_EQ(runs.ReqBlocks(1), 3u);
  EXPECT_EQ(runs.ReqBlocks(3), 1u);
  EXPECT_EQ(CodeOf([&] { runs.ReqBlocks(8); }), kInternalError);
}

TEST(NtfsRunlist, StoredLookupsBothWays) {
  StoredRunlist r;
  r.Add(0, 90, 10);
  r.Add(10, 100, 5);  // continues 90..99: merged
  EXPECT_EQ(r.Count(), 1u);
  r.Add(15, kNone, 5);
  r.Add(20, 100, 2);  // after a sparse run: never merged
  EXPECT_EQ(r.Count(), 3u);
  r.Add(22, 10, 3);
  uint32_t left = 0;
  EXPECT_EQ(r.VcnToLcn(12, left), 102u);
  EXPECT_EQ(left, 3u);
  EXPECT_EQ(r.VcnToLcn(16), kNone);
  EXPECT_EQ(r.VcnToLcn(25, left), kNone);
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(CodeOf([&] { r.Add(3, 1, 1); }), kInternalError);
  EXPECT_EQ(CodeOf([&] { r.LcnToVcn(1); }), kInternalError);
  r.Sort();
  EXPECT_EQ(r.LcnToVcn(11), 23u);
  EXPECT_EQ(r.LcnToVcn(95), 5u);
  EXPECT_EQ(r.LcnToVcn(9), kNone);
  EXPECT_EQ(r.LcnToVcn(200), kNone);
  EXPECT_EQ(CodeOf([&] { r.Sort(); }), kInternalError);
  Bitmap b(300);
  EXPECT_EQ(CodeOf([&] { r.MarkClusters(b, 1); }), kCorruptRunListCode) << "LCN 100 is used twice";
}

TEST(NtfsRunlist, EncoderRoundTripAndLimit) {
  RunlistEncoder e;
  e.Init(100);
  EXPECT_EQ(e.Flush(), 1u);
  const std::vector<std::pair<uint32_t, uint32_t>> runs = {{256, 16}, {240, 4}, {kNone, 8}, {70000, 128}};
  for (auto& r : runs) e.AddRun(r.first, r.second);
  e.AddRun(70128, 2);  // continues the last run
  const uint32_t n = e.Flush();
  std::vector<uint8_t> bytes(e.Data(), e.Data() + n);
  auto decoded = Decode(bytes, 100000);
  ASSERT_EQ(decoded.size(), 4u);
  EXPECT_EQ(decoded[3], std::make_pair(70000u, 130u));
  EXPECT_EQ(decoded[2].first, kNone);
  // Room for a run but not for its terminator.
  RunlistEncoder small;
  small.Init(3);
  small.AddRun(5, 1);
  EXPECT_EQ(CodeOf([&] { small.Flush(); }), kResizeImpossibleCode);
  EXPECT_EQ(CodeOf([&] { small.AddRun(1, 0); }), kInternalError);
  uint8_t out[8];
  EXPECT_EQ(SignedByteCount(out, 127), 1u);
  EXPECT_EQ(SignedByteCount(out, 128), 2u);
  EXPECT_EQ(SignedByteCount(out, -128), 1u);
  EXPECT_EQ(SignedByteCount(out, int64_t{1} << 40), 6u);
}

TEST(NtfsStructures, NamesSizesAndHeaders) {
  const uint8_t a[] = {'$', 0, 'I', 0, '3', 0, '0', 0}, b[] = {'$', 0, 'i', 0, '3', 0, '0', 0};
  EXPECT_TRUE(CompareNames(a, 4, b, 4));
  EXPECT_FALSE(CompareNames(a, 4, b, 3));
  const uint8_t c[] = {'[', 0}, d[] = {'{', 0};
  EXPECT_FALSE(CompareNames(c, 1, d, 1)) << "0x20 apart but not letters";
  EXPECT_EQ(RecordSizeFromBoot(static_cast<int8_t>(0xF6), 8, 512), 2u);
  EXPECT_EQ(RecordSizeFromBoot(2, 8, 512), 16u);
  EXPECT_EQ(CodeOf([] { RecordSizeFromBoot(static_cast<int8_t>(0xE0), 8, 512); }), kInvalidFileSystemCode);
  EXPECT_EQ(BootSizeByte(2, 8, 512), static_cast<int8_t>(-10));
  EXPECT_EQ(IndexVcnUnit(512, 4096), 1u);
  EXPECT_EQ(IndexVcnUnit(4096, 512), 8u);
  const uint16_t label[40] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p', 'q', 'r',
                              's', 't', 'u', 'v', 'w', 'x', 'y', 'z', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(LabelLength(label), 64u) << "a label of 40 units keeps 32";
  EXPECT_EQ(NtfsTimeToUnixSeconds(116444736000000000ull), 0);
  EXPECT_EQ(NtfsTimeToUnixSeconds(116444736000000000ull - 10000000ull * 86400), -86400) << "before 1970 stays negative";
  // All 64 bits of the highest VCN set with lowest VCN 0 pass the header check.
  std::vector<uint8_t> attr = NonResident({0x00}, 0, ~uint64_t{0});
  EXPECT_TRUE(CheckAttributeHeader(attr.data()));
  attr = NonResident({0x00}, 5, 4);
  EXPECT_FALSE(CheckAttributeHeader(attr.data()));
  EXPECT_EQ(CodeOf([] { FileReference(uint64_t{1} << 32).RecordNumber(); }), kInvalidFileReferenceCode);
}

// An index node of `entries` entries (each 16 or 24 bytes), the last one flagged.
std::vector<uint8_t> Node(uint32_t entries, bool subnodes, uint64_t vcn_step, uint32_t slack = 0) {
  const uint32_t length = subnodes ? 24 : 16;
  std::vector<uint8_t> n(16 + entries * length + slack + 64, 0);
  PutLe32(n.data(), 16);
  PutLe32(n.data() + 4, 16 + entries * length + slack);
  PutLe32(n.data() + 8, static_cast<uint32_t>(n.size()));
  PutLe32(n.data() + 12, subnodes ? 1 : 0);
  for (uint32_t i = 0; i < entries; ++i) {
    uint8_t* e = n.data() + 16 + i * length;
    PutLe16(e + 8, static_cast<uint16_t>(length));
    PutLe32(e + 12, (subnodes ? 1 : 0) | (i + 1 == entries ? 2 : 0));
    if (subnodes) PutLe64(e + 16, i * vcn_step);
  }
  return n;
}

// Subnode entries of 24 bytes holding an 8-byte key: the child VCN would lie
// on the key's bytes. With the key 0 bytes long (or the entry 32) they are sound.
TEST(NtfsIndexNode, SubnodeEntryWithoutRoomForItsChildVcn) {
  auto keyed = Node(2, true, 8);
  for (uint32_t i = 0; i < 2; ++i) PutLe16(keyed.data() + 16 + i * 24 + 10, 8);
  EXPECT_EQ(CodeOf([&] { CheckIndexNode(keyed.data(), static_cast<uint32_t>(keyed.size()), 8); }), kCorruptIndexCode);
  auto sound = Node(2, true, 8);
  EXPECT_EQ(CheckIndexNode(sound.data(), static_cast<uint32_t>(sound.size()), 8), 2u);
}

TEST(NtfsIndexNode, ShapeChecks) {
  auto ok = Node(3, true, 8);
  EXPECT_EQ(CheckIndexNode(ok.data(), static_cast<uint32_t>(ok.size()), 8), 3u);
  auto leaf = Node(2, false, 0);
  EXPECT_EQ(CheckIndexNode(leaf.data(), static_cast<uint32_t>(leaf.size()), 1), 0u);
  auto misaligned = Node(3, true, 3);
  EXPECT_EQ(CodeOf([&] { CheckIndexNode(misaligned.data(), static_cast<uint32_t>(misaligned.size()), 8); }),
            kCorruptIndexCode);
  auto slack = Node(2, false, 0, 16);
  EXPECT_EQ(CodeOf([&] { CheckIndexNode(slack.data(), static_cast<uint32_t>(slack.size()), 1); }), kCorruptIndexCode)
      << "bytes in use left behind the last entry";
  auto zero = Node(2, false, 0);
  PutLe16(zero.data() + 16 + 8, 0);
  EXPECT_EQ(CodeOf([&] { CheckIndexNode(zero.data(), static_cast<uint32_t>(zero.size()), 1); }), kCorruptIndexCode)
      << "an entry of length 0 never loops";
  auto size = Node(2, false, 0);
  EXPECT_EQ(CodeOf([&] { CheckIndexNode(size.data(), static_cast<uint32_t>(size.size()) - 8, 1); }), kCorruptIndexCode);
}

}  // namespace
