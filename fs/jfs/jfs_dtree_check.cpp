// Rules the JFS check holds each dtree page and root to: every slot used once, entry names valid and whole, keys ascending within the page and within the range its parent gives it.
#include "fs/jfs/jfs_dtree_check.h"

#include "engine/buffers.h"
#include "engine/engine_errors.h"
#include "engine/fs_processor.h"

namespace resizer {
namespace jfs {

namespace {

// Checks directory tree pages one at a time while a caller walks the tree, and keeps a stack of
// frames with the keys and key range of each open page. For each page, BeginPage assigns every
// slot an owner, decodes the keys and compares them with the range in its frame. EnterChild
// derives the next page's range from the frame on top, so it must run between the parent's
// BeginPage and the child's. EndPage drops the frame when the page and its children are done.
// Broken rules are collected as findings, and the walk can go on.
constexpr uint32_t kInternalNameUnits = 11;
constexpr uint32_t kLegacyLeafNameUnits = 13;
// Any mark but kNoOwner means the slot is taken. Entries share one mark, because a second claim is
// wrong whoever made the first.
constexpr uint8_t kNoOwner = 0, kHeader = 1, kTable = 2, kFree = 3, kEntryBase = 4;

// Continuation slots a key of `length` units needs after a first slot of `first`.
uint32_t ContinuationSlots(uint32_t length, uint32_t first) {
  // An internal key of 11 units needs no continuation slot, and one of 12 units needs one.
  return length <= first ? 0 : (length - first + dt::kSlotNameUnits - 1) / dt::kSlotNameUnits;
}

}  // namespace

bool DtreeKeyLess(const DtreeKey& a, const DtreeKey& b) { return a < b; }

// Run this before the pages are checked: the superblock flags decide how many name units a leaf's
// first slot holds and whether key order is tested.
void DtreeRules::ReadVolume(FSProcessor& reader, const SuperblockGeometry& g) {
  AlignedBuffer sb(kPageSize, g.sector_size);
  reader.ReadSectors(kPrimarySuperblockOffset / g.sector_size, kPageSize / g.sector_size, sb.Get());
  const SuperblockView v{sb.Get()};
  SetVolume((v.flags() & kFlagCaseInsensitive) != 0, (v.flags() & kFlagDirectoryIndex) == 0);
}

// Drops frames and any pending range, so an abandoned walk can't pass its limits to the next
// directory. Findings are kept.
void DtreeRules::BeginDirectory(uint32_t inode) {
  inode_ = inode;
  frames_.clear();
  pending_ = false;
}

std::string DtreeRules::Place(const DtreeView& d, int entry) const {
  std::string where = "directory inode " + std::to_string(inode_) + " dtree " +
                      (d.root ? std::string("root") : "page at block " + std::to_string(d.self().address()));
  if (entry >= 0) where += " entry " + std::to_string(entry);
  return where;
}

void DtreeRules::Finding(const DtreeView& d, int entry, const std::string& what) {
  findings_.push_back({Place(d, entry), what, kCorruptDirectoryCode});
}

bool DtreeRules::ReadKey(const DtreeView& d, uint32_t slots, uint32_t s, bool leaf, std::vector<uint8_t>& owner,
                         DtreeKey& key, uint32_t& chain) {
  const uint8_t* first = d.slot(s);
  const uint32_t length = leaf ? first[dt::kLeafNameLength] : first[dt::kInternalNameLength];
  const uint32_t first_units = leaf ? (legacy_leaves_ ? kLegacyLeafNameUnits : dt::kLeafNameUnits) : kInternalNameUnits;
  const uint8_t* name = first + (leaf ? dt::kLeafName : dt::kInternalName);
  const uint8_t mark = kEntryBase;
  if (owner[s] != kNoOwner) return false;
  owner[s] = mark;
  key.clear();
  chain = 0;
  for (uint32_t u = 0; u < first_units && key.size() < length; ++u) key.push_back(static_cast<char16_t>(Le16(name + 2 * u)));
  int next = static_cast<int8_t>(first[leaf ? dt::kLeafNext : dt::kInternalNext]);
  while (next != -1) {
    // Each step claims an unowned slot, so a looping chain meets its own mark and stops.
    if (next <= 0 || static_cast<uint32_t>(next) >= slots || owner[next] != kNoOwner) return false;
    owner[next] = mark;
    ++chain;
    const uint8_t* c = d.slot(static_cast<uint32_t>(next));
    // Slots beyond the name's length add no units but still count in `chain`, which lets BeginPage
    // report a chain that is too long.
    for (uint32_t u = 0; u < dt::kSlotNameUnits && key.size() < length; ++u)
      key.push_back(static_cast<char16_t>(Le16(c + dt::kSlotName + 2 * u)));
    next = static_cast<int8_t>(c[dt::kSlotNext]);
  }
  return true;
}

void DtreeRules::BeginPage(const DtreeView& d, uint32_t slots) {
  Frame frame;
  // With no range waiting from EnterChild, as for a root, the page has no limits.
  if (pending_) frame = std::move(next_);
  pending_ = false;
  const bool leaf = d.is_leaf();

  // 1. Who owns each slot.
  std::vector<uint8_t> owner(slots, kNoOwner);
  owner[0] = kHeader;
  uint32_t entries = d.entry_count();
  if (!d.root) {
    const uint32_t table = d.table_slot(), count = DtreeTableSlots(slots * dt::kSlotSize);
    for (uint32_t t = table; t < table + count && t < slots; ++t) owner[t] = kTable;
    // Testing the table's end first keeps slots - table from wrapping. Dropping to 0 entries means
    // no index is read from outside the page.
    if (table + count > slots || entries > (slots - table) * dt::kSlotSize) {
      Finding(d, -1, "slot index table lies outside the page");
      entries = 0;
    }
  } else if (entries > dt::kRootSlots - 1) {
    Finding(d, -1, "more entries than the root holds");
    entries = 0;
  }
  // One key for each entry, even a bad one, so that EnterChild can index by entry number.
  frame.keys.assign(entries, DtreeKey());
  bool chains_sound = true;
  for (uint32_t e = 0; e < entries; ++e) {
    const int s = d.table()[e];
    if (s <= 0 || static_cast<uint32_t>(s) >= slots) {
      Finding(d, static_cast<int>(e), "slot index out of the page");
      chains_sound = false;
      continue;
    }
    uint32_t chain = 0;
    if (!ReadKey(d, slots, static_cast<uint32_t>(s), leaf, owner, frame.keys[e], chain)) {
      Finding(d, static_cast<int>(e), "slot chain leaves the page or shares a slot");
      chains_sound = false;
      continue;
    }
    // 2. The name or key and its chain.
    const uint8_t* first = d.slot(static_cast<uint32_t>(s));
    const uint32_t length = leaf ? first[dt::kLeafNameLength] : first[dt::kInternalNameLength];
    const uint32_t first_units = leaf ? (legacy_leaves_ ? kLegacyLeafNameUnits : dt::kLeafNameUnits) : kInternalNameUnits;
    if (chain != ContinuationSlots(length, first_units))
      Finding(d, static_cast<int>(e), "name of " + std::to_string(length) + " units on a chain of " +
                                          std::to_string(chain + 1) + " slots");
    if (leaf) {
      const DtreeKey& k = frame.keys[e];
      // Only leaf entries are names; router keys of internal pages are exempt.
      bool bad = k.empty() || k == u"." || k == u"..";
      for (char16_t c : k) bad = bad || c == 0 || c == u'/';
      if (bad) Finding(d, static_cast<int>(e), "invalid name");
    }
  }
  int free_slots = 0;
  for (int at = d.first_free(); at != -1; ++free_slots) {
    if (at <= 0 || static_cast<uint32_t>(at) >= slots || owner[at] != kNoOwner || free_slots >= static_cast<int>(slots)) {
      Finding(d, -1, "free slot list leaves the page or meets a used slot");
      chains_sound = false;
      break;
    }
    owner[at] = kFree;
    at = static_cast<int8_t>(d.slot(static_cast<uint32_t>(at))[dt::kSlotNext]);
  }
  // After a broken chain or free list the owners are incomplete, and these tests would only repeat
  // that damage.
  if (chains_sound) {
    if (free_slots != d.free_count()) Finding(d, -1, "free slot count differs from its list");
    for (uint32_t s = 1; s < slots; ++s)
      if (owner[s] == kNoOwner) {
        Finding(d, -1, "slot " + std::to_string(s) + " is neither used nor free");
        break;
      }
  }

  // 3. Key order, within the page and within the parent's range. The first
  // router of an internal page also leads to keys below it.
  if (!case_folded_) {
    for (uint32_t e = 0; e < entries; ++e) {
      const DtreeKey& k = frame.keys[e];
      // The comparison is strict, so a duplicate key is reported too.
      if (e > 0 && !DtreeKeyLess(frame.keys[e - 1], k)) Finding(d, static_cast<int>(e), "entries out of order");
      const bool low_applies = leaf || e > 0;
      // The low limit is allowed and the high one is not. Under parent keys "a", "m", "t", the
      // page of entry 1 may hold "m" but not "t".
      if ((low_applies && frame.has_low && DtreeKeyLess(k, frame.low)) || (frame.has_high && !DtreeKeyLess(k, frame.high)))
        Finding(d, static_cast<int>(e), "key outside the range its parent gives the page");
    }
  }
  // Pushed even after findings, so that each BeginPage has a frame for EndPage to pop.
  frames_.push_back(std::move(frame));
}

void DtreeRules::EnterChild(uint32_t e) {
  if (frames_.empty()) return;
  const Frame& f = frames_.back();
  next_ = Frame();
  // The first child takes over the page's own low limit, because its router also leads to smaller
  // keys. In the same way the last child takes over the high limit.
  if (e == 0 || e >= f.keys.size()) {
    next_.has_low = f.has_low;
    next_.low = f.low;
  } else {
    next_.has_low = true;
    next_.low = f.keys[e];
  }
  if (e + 1 < f.keys.size()) {
    next_.has_high = true;
    next_.high = f.keys[e + 1];
  } else {
    next_.has_high = f.has_high;
    next_.high = f.high;
  }
  pending_ = true;
}

// Call it after the page's children, so that the parent's frame is on top again for its next
// EnterChild.
void DtreeRules::EndPage() {
  if (!frames_.empty()) frames_.pop_back();
}

}  // namespace jfs
}  // namespace resizer
