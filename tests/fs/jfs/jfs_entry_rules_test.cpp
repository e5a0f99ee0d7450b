// The rules the JFS check holds dtree pages and attribute lists to, on small pages and lists built in memory: a sound one gives no finding, each damage in the tables gives its finding naming the place.
#include "fs/jfs/jfs_attribute_check.h"
#include "fs/jfs/jfs_dtree_check.h"
#include "fs/jfs/jfs_structures.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace resizer::jfs;

// A dtree leaf page of 4096 bytes at block 100: its slot index table in
// slots 124-127, the names given in slots from 1 on with their chains, the
// other slots on the free list.
struct LeafPage {
  std::vector<uint8_t> p = std::vector<uint8_t>(kPageSize, 0);
  static constexpr uint32_t kSlots = 128, kTable = 124;
  // Lays the entries out in the order given and does not sort them, so callers pass the names
  // already in key order. The names must leave at least one slot below the table free, because the
  // free list head is set without a test. An internal page differs only in its flag, its entry
  // layout and the child extent it holds in place of an inode number.
  explicit LeafPage(const std::vector<std::u16string>& names, bool internal = false) {
    p[dt::kFlags] = internal ? kTreeInternalFlag : kTreeLeafFlag;
    p[dt::kSlotCount] = kSlots;
    p[dt::kTableSlot] = kTable;
    PutPxd(p.data() + dt::kSelf, 1, 100);
    uint32_t next = 1;
    for (size_t e = 0; e < names.size(); ++e) {
      const std::u16string& n = names[e];
      const uint32_t first = next++;
      // The table holds one byte per entry, the number of the entry's first slot, and so entry e
      // sits at byte 124 * 32 + e = 3968 + e. The damages below use the same sum.
      p[kTable * dt::kSlotSize + e] = static_cast<uint8_t>(first);
      uint8_t* s = p.data() + first * dt::kSlotSize;
      const uint32_t first_units = internal ? 11 : dt::kLeafNameUnits;
      s[internal ? dt::kInternalNameLength : dt::kLeafNameLength] = static_cast<uint8_t>(n.size());
      if (internal) PutPxd(s + dt::kInternalChild, 1, 200 + static_cast<uint32_t>(e));
      else PutLe32(s + dt::kLeafInode, 4 + static_cast<uint32_t>(e));
      uint8_t* name = s + (internal ? dt::kInternalName : dt::kLeafName);
      size_t u = 0;
      for (; u < n.size() && u < first_units; ++u) PutLe16(name + 2 * u, n[u]);
      // link points at the next-slot byte of the last slot filled. Each further slot is first
      // written into it, then link moves on to that slot's own byte, and the final 0xFF ends the
      // chain. A name that fits its first slot skips the loop and gets 0xFF there. The 40-unit
      // name takes 11 units in slot 1, 15 in slot 2 and 14 in slot 3.
      uint8_t* link = s + (internal ? dt::kInternalNext : dt::kLeafNext);
      while (u < n.size()) {
        *link = static_cast<uint8_t>(next);
        uint8_t* c = p.data() + next++ * dt::kSlotSize;
        for (uint32_t k = 0; k < dt::kSlotNameUnits && u < n.size(); ++k, ++u) PutLe16(c + dt::kSlotName + 2 * k, n[u]);
        link = c + dt::kSlotNext;
      }
      *link = 0xFF;
    }
    p[dt::kEntryCount] = static_cast<uint8_t>(names.size());
    p[dt::kFirstFree] = static_cast<uint8_t>(next);
    // With the four names used below next ends at 7, which gives 124 - 7 = 117 free slots, 7 to
    // 123. They are chained in ascending order and slot 123 ends the list.
    p[dt::kFreeCount] = static_cast<uint8_t>(kTable - next);
    for (uint32_t s = next; s < kTable; ++s) p[s * dt::kSlotSize + dt::kSlotNext] = s + 1 < kTable ? s + 1 : 0xFF;
  }
  uint8_t* slot(uint32_t s) { return p.data() + s * dt::kSlotSize; }
  DtreeView view() const { return DtreeView{p.data(), false}; }
};

// Looks only at the text of the finding; the place and the code are compared separately by the
// tests. Other findings may stand beside the wanted one, since one damage can break several rules.
bool HasFinding(const std::vector<MapFinding>& f, const std::string& what) {
  for (const MapFinding& one : f)
    if (one.what.find(what) != std::string::npos) return true;
  return false;
}
std::string Text(const std::vector<MapFinding>& f) {
  std::string s;
  for (const MapFinding& one : f) s += one.where + ": " + one.what + "; ";
  return s;
}

// Runs one page as a whole directory. The findings are read after EndPage, so those that need the
// complete page are included. The inode number 7 given here and the block 100 from the page's own
// extent both come back in the place each finding names.
std::vector<MapFinding> Check(const LeafPage& page) {
  std::vector<MapFinding> findings;
  DtreeRules rules(findings);
  rules.BeginDirectory(7);
  rules.BeginPage(page.view(), LeafPage::kSlots);
  rules.EndPage();
  return findings;
}

const std::u16string kLong = u"a-name-that-needs-two-continuation-slots";  // 40 units: 11 + 15 + 14

TEST(JfsDtreeRules, ASoundPageHasNoFindingAndEachDamageIsNamed) {
  EXPECT_TRUE(Check(LeafPage({kLong, u"alpha", u"beta", u"z"})).empty());
  struct Case {
    const char* name;
    // Changes raw bytes of a sound page. The two length cases work by slot count: 30 units need 11
    // + 15 + 4, three slots, where beta has one, and 20 units need 11 + 9, two slots, where the
    // long name has three. Ending the free list at slot 122 leaves slot 123 on no list at all.
    std::function<void(LeafPage&)> damage;
    const char* finding;
  };
  // Slots: the long name 1-3, alpha 4, beta 5, z 6; free 7-123.
  const std::vector<Case> cases = {
      {"entries swapped in the table", [](LeafPage& l) { std::swap(l.p[124 * 32 + 0], l.p[124 * 32 + 2]); },
       "entries out of order"},
      {"a name holding '/'", [](LeafPage& l) { PutLe16(l.slot(5) + dt::kLeafName + 2, u'/'); }, "invalid name"},
      {"a name holding NUL", [](LeafPage& l) { PutLe16(l.slot(1) + dt::kLeafName + 4, 0); }, "invalid name"},
      {"the name \"..\"",
       [](LeafPage& l) {
         // The two units replace the start of "alpha", and the new length hides the rest. The name
         // still fits one slot, so the chain stays right. The table keeps it after the long name,
         // though it now sorts before it, so an order finding may come along with the expected
         // one.
         l.slot(4)[dt::kLeafNameLength] = 2;
         PutLe16(l.slot(4) + dt::kLeafName, u'.');
         PutLe16(l.slot(4) + dt::kLeafName + 2, u'.');
       },
       "invalid name"},
      {"an empty name", [](LeafPage& l) { l.slot(6)[dt::kLeafNameLength] = 0; }, "invalid name"},
      {"a length longer than the chain", [](LeafPage& l) { l.slot(5)[dt::kLeafNameLength] = 30; }, "on a chain of 1 slots"},
      {"a chain longer than the length", [](LeafPage& l) { l.slot(1)[dt::kLeafNameLength] = 20; }, "on a chain of 3 slots"},
      {"a chain into the free list", [](LeafPage& l) { l.slot(3)[dt::kSlotNext] = 7; }, "free slot list"},
      {"a chain into the slot index table", [](LeafPage& l) { l.slot(6)[dt::kLeafNext] = 125; }, "shares a slot"},
      {"two entries on one slot", [](LeafPage& l) { l.p[124 * 32 + 3] = 1; }, "shares a slot"},
      {"a chain out of the page", [](LeafPage& l) { l.slot(2)[dt::kSlotNext] = 0x80; }, "leaves the page"},
      {"a free count one short", [](LeafPage& l) { --l.p[dt::kFreeCount]; }, "free slot count"},
      {"a slot neither used nor free", [](LeafPage& l) { l.slot(122)[dt::kSlotNext] = 0xFF; }, "neither used nor free"},
      {"a free list into an entry", [](LeafPage& l) { l.slot(9)[dt::kSlotNext] = 5; }, "free slot list"},
  };
  for (const Case& c : cases) {
    // A new page for each case, so that no damage carries over into the next.
    LeafPage page({kLong, u"alpha", u"beta", u"z"});
    c.damage(page);
    const std::vector<MapFinding> f = Check(page);
    EXPECT_TRUE(HasFinding(f, c.finding)) << c.name << ": " << Text(f);
    for (const MapFinding& one : f) {
      // rfind from position 0 is a prefix test: the place has to start with this text and may go
      // on with more detail.
      EXPECT_EQ(one.where.rfind("directory inode 7 dtree page at block 100", 0), 0u) << c.name << ": " << one.where;
      EXPECT_EQ(one.code, 0x7000Eu) << c.name;
    }
  }
}

TEST(JfsDtreeRules, AChildHoldsOnlyTheKeysItsParentRoutesToIt) {
  // Routers "", "m", "t": child 0 takes keys below "m", child 1 ["m", "t").
  const LeafPage parent({u"", u"m", u"t"}, true);
  struct Case {
    // Index of the parent's entry, not a slot or block number.
    uint32_t child;
    std::vector<std::u16string> keys;
    bool sound;
  };
  // The lower bound belongs to the child and the upper one does not: "t" is refused in child 1 and
  // accepted in child 2, which has no router after it to limit it.
  const std::vector<Case> cases = {
      {0, {u"a", u"lz"}, true},  {0, {u"a", u"m"}, false}, {1, {u"m", u"sz"}, true},
      {1, {u"l", u"n"}, false},  {1, {u"n", u"t"}, false}, {2, {u"t", u"zz"}, true},
  };
  for (const Case& c : cases) {
    std::vector<MapFinding> findings;
    DtreeRules rules(findings);
    rules.BeginDirectory(9);
    rules.BeginPage(parent.view(), LeafPage::kSlots);
    // The parent page is still open here. EnterChild picks the entry whose range binds the next
    // page begun, so it has to come between the two BeginPage calls, and the two EndPage calls
    // then close the child before the parent.
    rules.EnterChild(c.child);
    rules.BeginPage(LeafPage(c.keys).view(), LeafPage::kSlots);
    rules.EndPage();
    rules.EndPage();
    // No findings at all also means that the parent passes, so its empty first router is accepted,
    // while an empty name in a leaf is a finding in the test above.
    EXPECT_EQ(findings.empty(), c.sound) << "child " << c.child << " first key of " << c.keys[0].size() << " units";
    if (!c.sound) {
      EXPECT_TRUE(HasFinding(findings, "outside the range")) << Text(findings);
    }
  }
  // Names compared without case keep no order rule.
  std::vector<MapFinding> findings;
  DtreeRules rules(findings);
  rules.SetVolume(true, false);
  // "b" before "A" is out of order both by code unit and with case folded, so an empty result
  // shows that order is not judged here.
  LeafPage page({u"b", u"A"});
  rules.BeginPage(page.view(), LeafPage::kSlots);
  EXPECT_TRUE(findings.empty());
}

// An attribute list: entries of (name, value length), values filled with 'v'.
std::vector<uint8_t> List(const std::vector<std::pair<std::string, uint16_t>>& entries, size_t room = 512) {
  std::vector<uint8_t> l(room, 0);
  // Entries start after the four-byte total size, which is filled in last and counts itself.
  uint32_t at = 4;
  for (const auto& [name, value] : entries) {
    l[at] = 0;
    l[at + 1] = static_cast<uint8_t>(name.size());
    PutLe16(l.data() + at + 2, value);
    std::copy(name.begin(), name.end(), l.begin() + at + 4);
    // An entry is four bytes of header, the name, its NUL and the value. The NUL is never written:
    // it is the zero left from the initial fill, at the byte this fill steps over. Nothing checks
    // the room, so the entries must fit in it.
    std::fill(l.begin() + at + 5 + name.size(), l.begin() + at + 5 + name.size() + value, 'v');
    at += 5 + static_cast<uint32_t>(name.size()) + value;
  }
  PutLe32(l.data(), at);
  return l;
}

TEST(JfsAttributeRules, ASoundListHasNoFindingAndEachDamageIsNamed) {
  const std::vector<std::pair<std::string, uint16_t>> two = {{"user.colour", 4}, {"user.big", 300}};
  // 4 + 20 + 313 = 337 bytes, with entry 0 at byte 4 and entry 1 at byte 24.
  const uint32_t size = 4 + (5 + 11 + 4) + (5 + 8 + 300);
  std::vector<MapFinding> none;
  CheckAttributeList(List(two).data(), 512, size, "inode 5 attributes", none);
  EXPECT_TRUE(none.empty());
  struct Case {
    const char* name;
    // Gets the list and the inode's size apart, so either can be wrong alone. Byte 26 is entry 1's
    // value length: 301 ends it at 24 + 5 + 8 + 301 = 338, one past 337. A name length of 255 in
    // byte 5 still ends inside the list, at 268, but its NUL would be at byte 263, which holds a
    // 'v' of the second value.
    std::function<void(std::vector<uint8_t>&, uint32_t&)> damage;
    const char* finding;
  };
  const std::vector<Case> cases = {
      {"the list's size differs from the inode's", [](std::vector<uint8_t>& l, uint32_t&) { PutLe32(l.data(), 300); },
       "says 300 bytes"},
      {"the inode's size beyond the room", [](std::vector<uint8_t>&, uint32_t& s) { s = 513; }, "outside 4..512"},
      {"a size below the header", [](std::vector<uint8_t>&, uint32_t& s) { s = 2; }, "outside 4..512"},
      {"a value running past the end", [](std::vector<uint8_t>& l, uint32_t&) { PutLe16(l.data() + 26, 301); },
       "entry 1 at byte 24 runs past"},
      {"a name length beyond its NUL", [](std::vector<uint8_t>& l, uint32_t&) { l[5] = 0xFF; }, "invalid name"},
      {"a name without its NUL", [](std::vector<uint8_t>& l, uint32_t&) { l[4 + 4 + 11] = 'x'; }, "invalid name"},
      {"an empty name", [](std::vector<uint8_t>& l, uint32_t&) { l[5] = 0; }, "entry 0 at byte 4 has an invalid name"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> l = List(two);
    uint32_t declared = size;
    c.damage(l, declared);
    std::vector<MapFinding> f;
    CheckAttributeList(l.data(), 512, declared, "inode 5 attributes", f);
    EXPECT_TRUE(HasFinding(f, c.finding)) << c.name << ": " << Text(f);
    for (const MapFinding& one : f) {
      EXPECT_EQ(one.where, "inode 5 attributes") << c.name;
      EXPECT_EQ(one.code, 0x7001Bu) << c.name;
    }
  }
}

}  // namespace
