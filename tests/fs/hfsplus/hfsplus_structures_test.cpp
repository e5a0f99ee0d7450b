// HFS+ structures: pinned layouts, the node validator's corruption table, record operations and the name order (case folding and binary).
#include "fs/hfsplus/structures/hfsplus_keys.h"
#include "fs/hfsplus/structures/hfsplus_names.h"
#include "fs/hfsplus/structures/hfsplus_node_block.h"

#include <orvik/error.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace resizer::hfsplus;

// A fork record is an 8-byte logical size, two 4-byte fields and the extent record: 8 + 4 + 4 + 64
// = 80. The extent record is eight pairs of a 4-byte start block and a 4-byte count.
static_assert(kForkRecordSize == 80 && kExtentRecordSize == 64, "fork record layout");
// 112 + 5 * 80 = 512, so the header fills one 512-byte sector.
static_assert(vh::kAllocationFile == 112 && vh::kStartupFile + kForkRecordSize == kVolumeHeaderSize,
              "the five fork records end the header");
// The three records lie back to back behind the 14-byte node descriptor. A gap between them would
// shift the node map, which tests elsewhere address as byte 248 of the header node.
static_assert(kHeaderRecordOffset + kHeaderRecordSize == kUserRecordOffset &&
                  kUserRecordOffset + kUserRecordSize == kMapRecordOffset,
              "header node records");
// Key length field, parent id, name length and 255 UTF-16 units: 518 bytes.
static_assert(kMaxKeyBytes == 2 + 4 + 2 + 2 * 255, "largest catalog key");

// Big-endian units of an ASCII or UTF-16 name.
std::vector<uint8_t> Units(const std::u16string& s) {
  // The comparison functions take names as they lie on disk, high byte first, so the host's
  // char16_t order must not leak through.
  std::vector<uint8_t> b;
  for (char16_t c : s) {
    b.push_back(static_cast<uint8_t>(c >> 8));
    b.push_back(static_cast<uint8_t>(c));
  }
  return b;
}

// The lengths passed on count UTF-16 units, not bytes: a three-letter name is 6 bytes in x but has
// length 3.
int64_t Fold(const std::u16string& a, const std::u16string& b) {
  const auto x = Units(a), y = Units(b);
  return CompareNamesCaseInsensitive(x.data(), static_cast<uint16_t>(a.size()), y.data(),
                                     static_cast<uint16_t>(b.size()));
}
int64_t Binary(const std::u16string& a, const std::u16string& b) {
  const auto x = Units(a), y = Units(b);
  return CompareNamesBinary(x.data(), static_cast<uint16_t>(a.size()), y.data(), static_cast<uint16_t>(b.size()));
}

// Results are compared with exact values, so both functions must return -1, 0 or 1 and not just a
// sign. "Volume" against "VOLUME" folds to 0, while binary order stops at the second unit, where
// 0x6F is above 0x4F, and gives 1. Strings with a NUL carry an explicit length, since a plain
// literal would end at the NUL.
TEST(HfsPlusNames, CaseFoldingFollowsTheFormatsTable) {
  struct Case {
    std::u16string a, b;
    int64_t fold, binary;
  } cases[] = {
      {u"Volume", u"VOLUME", 0, 1},
      {u"ab", u"abc", -1, -1},
      {u"", u"", 0, 0},
      {u"", u"a", -1, -1},
      {u"a\uFEFFb", u"ab", 0, 1},
      {u"a\u200Db", u"ab", 0, 1},          // zero-width joiner is ignorable
      {std::u16string(u"a\u0000", 2), u"a\uFFFE", 1, -1},  // NUL sorts after every other unit
      {u"\u0410\u043D\u043D\u0430", u"\u0430\u043D\u043D\u0430", 0, -1},  // Анна / анна
      {u"\u0430\u043D\u043D\u0430", u"\u0411\u043E\u0440\u0438\u0441", -1, 1},  // анна < Борис
      {u"\u0411\u043E\u0440\u0438\u0441", u"\u0432", -1, -1},              // Борис < в
      {u"\u0402", u"\u0452", 0, -1},       // Ђ / ђ
      {u"\u0401", u"\u0451", -1, -1},      // Ё is decomposable: not folded
      {u"\u0393\u03B1\u03B9\u03B1", u"\u03B3\u03B1\u03B9\u03B1", 0, -1},  // Γαια / γαια
      {u"\u03A3", u"\u03C3", 0, -1},
      {u"\uFF21\uFF22", u"\uFF41\uFF42", 0, -1},  // fullwidth AB / ab
      {u"\u00C6", u"\u00E6", 0, -1},
      {u"\u00C9", u"\u00E9", -1, -1},      // precomposed accents stay as they are
      {u"\u0141", u"\u0142", 0, -1},
      {u"\u0141", u"\u0210", -1, -1},
      {u"\u2160", u"\u2170", 0, -1},
      {u"\u0531", u"\u0561", 0, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Fold(c.a, c.b), c.fold) << std::string(c.a.begin(), c.a.end());
    // Swapping the names must negate the result. A search that halves a node's records goes astray
    // if both orders can claim to be smaller.
    EXPECT_EQ(Fold(c.b, c.a), -c.fold);
    EXPECT_EQ(Binary(c.a, c.b), c.binary);
  }
}

// The units both names share at their start decide nothing: ASCII, capitals,
// an ignorable unit and NUL in the shared part leave the order to what follows.
TEST(HfsPlusNames, ASharedStartLeavesTheOrderToTheRest) {
  struct Case {
    std::u16string a, b;
    int64_t fold;
  } cases[] = {
      {u"Volume", u"VOLUME", 0},   {u"ab", u"abc", -1},       {u"b", u"A", 1},
      {u"\u200Db", u"b", 0},       {u"", u"\u200C", 0},       {u"\u0410", u"\u0430", 0},
      {u"", u"", 0},               {u"z", u"\u00C6", -1},     {std::u16string(u"\0", 1), u"\uFFFE", 1},
  };
  // Five prefixes go in front of nine pairs, both ways round. Each prefix holds something a
  // shortcut over equal units could mishandle: a case to fold, a unit to ignore, or a NUL that
  // sorts high.
  const std::u16string shared[] = {u"", u"file0001", u"Fi\u200Cle", std::u16string(u"q\0Q", 3), u"\u0410B\uFEFF"};
  for (const std::u16string& s : shared) {
    for (const Case& c : cases) {
      EXPECT_EQ(Fold(s + c.a, s + c.b), c.fold) << std::string(c.a.begin(), c.a.end());
      EXPECT_EQ(Fold(s + c.b, s + c.a), -c.fold);
    }
  }
}

TEST(HfsPlusKeys, CatalogAndExtentsOrder) {
  const std::u16string lower = u"name", upper = u"NAME";
  const CatalogFileKey a = CatalogFileKey::FromUnits(2, reinterpret_cast<const uint16_t*>(lower.data()), 4, 0xCF);
  const CatalogFileKey b = CatalogFileKey::FromUnits(2, reinterpret_cast<const uint16_t*>(upper.data()), 4, 0xCF);
  const CatalogFileKey c = CatalogFileKey::FromUnits(2, reinterpret_cast<const uint16_t*>(lower.data()), 4, 0xBC);
  const CatalogFileKey first = CatalogFileKey::FromUnits(1, reinterpret_cast<const uint16_t*>(upper.data()), 4, 0xCF);
  // The comparison rule travels in the key: a and b carry 0xCF and compare folded, so their
  // different letter case does not matter, while c carries 0xBC and differs from b.
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(c != b);
  // The parent id weighs before the name, so parent 1 comes ahead of parent 2 whatever the names
  // are.
  EXPECT_TRUE(first < a);
  // The key length leaves out its own two bytes: parent id 4, name length 2, four units of 2.
  EXPECT_EQ(a.key_length(), 6 + 8);
  EXPECT_EQ(CompareCatalogKeysCaseInsensitive(a.bytes(), b.bytes()), 0);
  EXPECT_NE(CompareCatalogKeysBinary(a.bytes(), b.bytes()), 0);

  const ExtentsOverflowFileKey k1(kDataFork, 5, 100), k2(kResourceFork, 5, 0), k3(kDataFork, 6, 0);
  // The order is file id, then fork, then start block. k1 precedes k2 although its start block is
  // 100 against 0, and both precede file 6.
  EXPECT_TRUE(k1 < k2 && k2 < k3 && k3 > k1);
  EXPECT_TRUE(ExtentsOverflowFileKey(kDataFork, 5, 100) == k1);
  EXPECT_LT(CompareExtentsKeys(ExtentsOverflowFileKey(kResourceFork, 20, 0).bytes(),
                               ExtentsOverflowFileKey(kDataFork, 21, 0).bytes()),
            0);

  // Key and data are each padded to an even size: 7 becomes 8 and 3 becomes 4, giving 12. Padding
  // only the sum would give 10.
  EXPECT_EQ(CalcRecordSize(7, 3), 12);
  EXPECT_EQ(CalcRecordSize(12, 64), 76);
  EXPECT_EQ(CalcRecordSize(518, 248), 766);
  EXPECT_TRUE(RecordPosition().IsNull());
  // A node number of all ones with index 0 is not taken for the null position.
  EXPECT_FALSE((RecordPosition{0xFFFFFFFFu, 0}).IsNull());
}

// A catalog leaf node of 512 bytes holding the given keys (each followed by 2 data bytes).
std::vector<uint8_t> LeafNode(const std::vector<CatalogFileKey>& keys) {
  std::vector<uint8_t> bytes(512);
  NodeBlock node(512);
  node.SetBuffer(bytes.data());
  node.InitDescriptor(kLeafNode, 0, 0, 1);
  for (const CatalogFileKey& k : keys) {
    uint8_t record[600];
    const uint8_t data[2] = {0, 1};
    const uint16_t size = CalcRecordSize(k.size(), 2);
    BuildRecord(record, size, k.bytes(), k.size(), data, 2);
    EXPECT_TRUE(node.AppendRecord(record, size));
  }
  // The copy is made while the node is still attached, because a NodeBlock that goes away with its
  // buffer attached clears it.
  std::vector<uint8_t> out = bytes;
  node.ReleaseBuffer();
  return out;
}

void PutBe16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

// The good node has record 0 at 14 (10 key bytes and 2 data bytes), record 1 at 26 and free space
// at 40. These offsets stand at bytes 510, 508 and 506, counted back from the node's end. Each
// damage breaks one rule: a key length of 20, for example, needs 22 bytes where record 0 has 12.
TEST(HfsPlusNodeBlock, ValidatorRefusesCorruptNodes) {
  const std::u16string n1 = u"a", n2 = u"bb";
  const auto good = LeafNode({CatalogFileKey::FromUnits(2, reinterpret_cast<const uint16_t*>(n1.data()), 1, 0xCF),
                              CatalogFileKey::FromUnits(2, reinterpret_cast<const uint16_t*>(n2.data()), 2, 0xCF)});
  ValidateNode(good.data(), 512, TreeKind::kCatalog);
  struct Damage {
    const char* what;
    void (*apply)(std::vector<uint8_t>&);
  } damages[] = {
      {"offsets out of order", [](std::vector<uint8_t>& b) { PutBe16(b, 512 - 4, 13); }},
      {"first record not at 14", [](std::vector<uint8_t>& b) { PutBe16(b, 512 - 2, 16); }},
      {"free space into the table", [](std::vector<uint8_t>& b) { PutBe16(b, 512 - 6, 510); }},
      {"key length 600", [](std::vector<uint8_t>& b) { PutBe16(b, 14, 600); }},
      {"key past its record", [](std::vector<uint8_t>& b) { PutBe16(b, 14, 20); }},
      {"name past its key", [](std::vector<uint8_t>& b) { PutBe16(b, 14 + 6, 200); }},
      {"record count past the node", [](std::vector<uint8_t>& b) { PutBe16(b, 10, 300); }},
      {"kind 5", [](std::vector<uint8_t>& b) { b[8] = 5; }},
  };
  for (const Damage& d : damages) {
    std::vector<uint8_t> bad = good;
    d.apply(bad);
    try {
      ValidateNode(bad.data(), 512, TreeKind::kCatalog);
      // Reached only when the validator did not throw, so a damage that slips through fails by its
      // name.
      ADD_FAILURE() << d.what << " was accepted";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), 0x70001) << d.what;
      Common::Utf16String text;
      e.GetText(text);
      EXPECT_EQ(std::string(text.begin(), text.end()), "Internal error: BTree node content is corrupted") << d.what;
    }
  }
  // An extents node must carry 10-byte keys.
  EXPECT_THROW(ValidateNode(good.data(), 512, TreeKind::kExtents), Common::Error);
}

TEST(HfsPlusNodeBlock, RecordOperationsKeepTheOffsetTable) {
  std::vector<uint8_t> bytes(512);
  NodeBlock node(512);
  node.SetBuffer(bytes.data());
  node.InitDescriptor(kLeafNode, 0, 0, 1);
  // 512 less the 14-byte descriptor and the 2-byte offset entry that even an empty node keeps for
  // its free space.
  EXPECT_EQ(node.GetFreeSpace(), 496);
  EXPECT_EQ(node.GetFreeSpaceOffset(), 14);
  const uint8_t r1[8] = {0, 6, 0, 0, 0, 2, 0, 0}, r2[10] = {0, 8, 0, 0, 0, 3, 0, 1, 0, 'x'};
  ASSERT_TRUE(node.AppendRecord(r1, 8));
  ASSERT_TRUE(node.AppendRecord(r2, 10));
  // Inserting at 0 moves both older records up by 10 bytes: the offsets become 14, 24 and 32, with
  // free space at 42.
  ASSERT_TRUE(node.InsertRecord(0, r2, 10));
  EXPECT_EQ(node.GetRecordCount(), 3);
  EXPECT_EQ(node.GetRecordOffset(1), 24);
  EXPECT_EQ(node.GetRecordLength(1), 8);
  // The parents now run 3, 2, 3, and the node still passes: the validator checks layout, not key
  // order.
  ValidateNode(bytes.data(), 512, TreeKind::kCatalog);
  node.RemoveRecord(0);
  EXPECT_EQ(node.GetRecordCount(), 2);
  EXPECT_EQ(node.GetRecordOffset(0), 14);
  EXPECT_EQ(node.GetRecordLength(0), 8);
  // The 8-byte and the 10-byte record close up to the front: 14 + 8 + 10 = 32.
  EXPECT_EQ(node.GetFreeSpaceOffset(), 32);
  node.RemoveRecord(1);
  node.RemoveRecord(0);
  EXPECT_EQ(node.GetRecordCount(), 0);
  EXPECT_EQ(node.GetFreeSpaceOffset(), 14);
  EXPECT_EQ(bytes[14], 0);
  EXPECT_THROW(node.RemoveRecord(0), Common::Error);
  node.ReleaseBuffer();
  // A released node has no buffer, and using it throws instead of reading stale memory.
  EXPECT_THROW(node.GetRecordCount(), Common::Error);
}

}  // namespace
