// The ReiserFS node parser: bounds of internal nodes and leaves, child and indirect pointers, stat data of both key formats, directory entries.
#include "fs/reiserfs/reiserfs_node.h"

#include "engine/engine_errors.h"
#include "foundation/common/byte_order.h"
#include "fs/reiserfs/reiserfs_structures.h"

#include <string>

namespace resizer {
namespace reiserfs {

namespace {

// Turns the raw bytes of one tree node into calls on a NodeVisitor. ParseNode picks ParseInternal
// or ParseLeaf by the node's level; a leaf's items are sorted by KindOf, and directory items go on
// to ParseEntries. Block numbers returned by the visitor are written back into the same buffer, so
// one pass serves both checking and remapping. Broken structure leaves through Corrupt, which
// throws, and by then the visitor may already have received the references that came earlier in
// the node.
constexpr unsigned kSiteFile = 0x90200005;
constexpr uint32_t kOldStatBytes = 32;
constexpr uint32_t kNewStatBytes = 44;
constexpr uint32_t kEntryHeadBytes = 16;
constexpr uint16_t kEntryVisible = 1u << 2;

// Each caller passes its own site number, so an error tells which check failed as well as which
// node.
[[noreturn]] void Corrupt(unsigned site, uint32_t block, const std::string& what) {
  ThrowAt<CorruptNode>(site, kSiteFile, "node " + std::to_string(block) + ": " + what);
}

// The item kinds the walk tells apart.
enum class Kind { kStat, kIndirect, kDirectory, kOther };

// The low 12 bits of the item's version choose the key format: zero means the type is stored as a
// uniqueness value, otherwise as a type number. Direct items fall into kOther in both formats,
// because they hold nothing a visitor is told about.
Kind KindOf(const ItemHeadView& head) {
  const KeyView key = head.key();
  if ((head.version() & 0x0FFF) == 0) {
    if (key.v1_uniqueness() == kV1Stat) return Kind::kStat;
    if (key.v1_uniqueness() == kV1Indirect) return Kind::kIndirect;
    if (key.v1_uniqueness() == kV1Directory) return Kind::kDirectory;
    return Kind::kOther;
  }
  if (key.v2_type() == static_cast<uint8_t>(ItemType::kStat)) return Kind::kStat;
  if (key.v2_type() == static_cast<uint8_t>(ItemType::kIndirect)) return Kind::kIndirect;
  if (key.v2_type() == static_cast<uint8_t>(ItemType::kDirectory)) return Kind::kDirectory;
  return Kind::kOther;
}

// A leaf item's key as the tree orders it: directory id, object id, offset, type.
struct OrderedKey {
  uint32_t dir_id, object_id;
  uint64_t offset;
  uint32_t type;
  // Strictly less: two equal keys are not in order, so a duplicate key in a leaf fails the same
  // check as a descending one.
  bool operator<(const OrderedKey& o) const {
    if (dir_id != o.dir_id) return dir_id < o.dir_id;
    if (object_id != o.object_id) return object_id < o.object_id;
    if (offset != o.offset) return offset < o.offset;
    return type < o.type;
  }
};

// Brings both key formats onto one scale by turning old uniqueness values into ItemType numbers,
// so neighbours of different formats in one leaf can be compared. An old uniqueness value that is
// not recognised sorts as kAny.
OrderedKey OrderOf(const ItemHeadView& head) {
  const KeyView key = head.key();
  if ((head.version() & 0x0FFF) != 0) return {key.dir_id(), key.object_id(), key.v2_offset(), key.v2_type()};
  uint32_t type = static_cast<uint32_t>(ItemType::kAny);
  switch (key.v1_uniqueness()) {
    case kV1Stat: type = static_cast<uint32_t>(ItemType::kStat); break;
    case kV1Indirect: type = static_cast<uint32_t>(ItemType::kIndirect); break;
    case kV1Direct: type = static_cast<uint32_t>(ItemType::kDirect); break;
    case kV1Directory: type = static_cast<uint32_t>(ItemType::kDirectory); break;
    default: break;
  }
  return {key.dir_id(), key.object_id(), key.v1_offset(), type};
}

// The entries of directory item `item` (`length` bytes at `body`): each
// 16-byte head holds the hash offset, the target's key, the name's location
// in the item and the state; names are packed downwards in entry order.
void ParseEntries(const uint8_t* body, uint32_t length, uint32_t count, const ObjectKey& directory, uint32_t block,
                  uint32_t item, NodeVisitor& visitor) {
  const auto where = [&] { return "item " + std::to_string(item) + " of directory " + directory.Text(); };
  // The product is taken in 64 bits so it cannot wrap; once it is known to fit the item, the
  // 32-bit products below are in range too.
  if (count == 0 || uint64_t{count} * kEntryHeadBytes > length)
    Corrupt(8, block, where() + ": " + std::to_string(count) + " entries do not fit its " + std::to_string(length) +
                          " bytes");
  // Upper bound of the next name. In a 100-byte item with two entries the heads take 32 bytes; a
  // first name at 80 has 20 bytes of room, and the second must then start between 32 and 79.
  uint32_t end = length;
  DirectoryEntry entry;
  entry.directory = directory;
  entry.item = item;
  for (uint32_t e = 0; e < count; ++e) {
    const uint8_t* head = body + kEntryHeadBytes * e;
    const uint32_t location = Common::Le16(head + 12);
    if (location < count * kEntryHeadBytes || location >= end)
      Corrupt(9, block, where() + ": entry " + std::to_string(e) + "'s name at " + std::to_string(location) +
                            " lies outside its place");
    const uint16_t state = Common::Le16(head + 14);
    const uint32_t room = end - location;
    // Moved before the visibility test, because a hidden entry's name still takes up its place and
    // bounds the next one.
    end = location;
    if ((state & kEntryVisible) == 0) continue;
    entry.target = ObjectKey{Common::Le32(head + 4), Common::Le32(head + 8)};
    // A name may fill its room without a closing NUL, so the scan stops at whichever comes first
    // and never runs into the preceding entry's name.
    uint32_t n = 0;
    while (n < room && body[location + n] != 0) ++n;
    entry.name.assign(reinterpret_cast<const char*>(body + location), n);
    visitor.Entry(block, entry);
  }
}

bool ParseInternal(uint8_t* node, uint32_t block_size, uint32_t block, uint16_t level, NodeVisitor& visitor) {
  const uint32_t keys = BlockHeadView(node).item_count();
  // One more child than keys has to fit. A 4096-byte block gives (4096 - 32) / 24 = 169 keys and
  // 170 children.
  if (keys > (block_size - kBlockHeadBytes - kDiskChildBytes) / (kKeyBytes + kDiskChildBytes))
    Corrupt(1, block, std::to_string(keys) + " keys do not fit an internal node");
  // The child array starts right after the keys in use, so its place depends on the key count,
  // which must be checked first.
  uint8_t* children = node + kBlockHeadBytes + kKeyBytes * keys;
  for (uint32_t i = 0; i <= keys; ++i) {
    uint8_t* pointer = children + kDiskChildBytes * i;
    const uint32_t child = Common::Le32(pointer);
    const uint32_t stored = visitor.Child(block, level, child);
    if (stored != child) Common::PutLe32(pointer, stored);
  }
  return true;
}

bool ParseLeaf(uint8_t* node, uint32_t block_size, uint32_t block, NodeVisitor& visitor) {
  const uint32_t items = BlockHeadView(node).item_count();
  if (items > (block_size - kBlockHeadBytes) / kItemHeadBytes)
    Corrupt(2, block, std::to_string(items) + " item heads do not fit a leaf");
  const uint32_t heads_end = kBlockHeadBytes + kItemHeadBytes * items;
  // Start of the lowest body accepted so far. With two items in a 4096-byte block the heads end at
  // 72; a 44-byte first body at 4052 just fits, and the next must end at or below 4052.
  uint32_t limit = block_size;
  bool holds_blocks = false;
  for (uint32_t i = 0; i < items; ++i) {
    const ItemHeadView head(node + kBlockHeadBytes + kItemHeadBytes * i);
    if (i > 0 && !(OrderOf(ItemHeadView(node + kBlockHeadBytes + kItemHeadBytes * (i - 1))) < OrderOf(head)))
      Corrupt(7, block, "item " + std::to_string(i) + ": its key is not above the key before it");
    const uint32_t length = head.length(), location = head.location();
    // An empty item has no body to place, so its location goes unchecked and the limit stays. Its
    // body is not read below either: the indirect loop does not run, and empty stat data or
    // directory items are refused.
    if (length != 0) {
      if (location < heads_end || location >= limit || length > limit - location)
        Corrupt(3, block, "item " + std::to_string(i) + " (" + std::to_string(length) + " bytes at " +
                              std::to_string(location) + ") lies outside its place");
      limit = location;
    }
    uint8_t* body = node + location;
    const ObjectKey key{head.key().dir_id(), head.key().object_id()};
    if (key.dir_id == kSaveLinkDirId) {
      // The one word of a truncate's save link is a directory id, not a block.
      visitor.SaveLink(block, key.object_id);
      continue;
    }
    switch (KindOf(head)) {
      case Kind::kIndirect:
        for (uint32_t k = 0; k + 4 <= length; k += 4) {
          const uint32_t target = Common::Le32(body + k);
          if (target == 0) continue;
          holds_blocks = true;
          const uint32_t stored = visitor.Data(block, target);
          if (stored != target) Common::PutLe32(body + k, stored);
        }
        break;
      case Kind::kStat: {
        StatData stat;
        stat.key = key;
        // Both layouts keep the size at byte 8 but in different widths, and the link count moves,
        // so the format must be known before any field is read.
        if ((head.version() & 0x0FFF) == 0) {
          if (length < kOldStatBytes) Corrupt(4, block, "item " + std::to_string(i) + ": stat data too short");
          stat.mode = Common::Le16(body + 0);
          stat.links = Common::Le16(body + 2);
          stat.size = Common::Le32(body + 8);
        } else {
          if (length < kNewStatBytes) Corrupt(5, block, "item " + std::to_string(i) + ": stat data too short");
          stat.mode = Common::Le16(body + 0);
          stat.links = Common::Le32(body + 4);
          stat.size = Common::Le64(body + 8);
        }
        visitor.Stat(block, stat);
        break;
      }
      case Kind::kDirectory:
        // For a directory item this head field is the entry count. The item itself is reported
        // only after all its entries have parsed.
        ParseEntries(body, length, head.free_space_or_entries(), key, block, i, visitor);
        visitor.DirectoryItem(block, key, length);
        break;
      case Kind::kOther:
        break;
    }
  }
  return holds_blocks;
}

}  // namespace

uint16_t NodeLevel(const uint8_t* node) { return BlockHeadView(node).level(); }

bool ParseNode(uint8_t* node, uint32_t block_size, uint32_t block, NodeVisitor& visitor) {
  const uint16_t level = BlockHeadView(node).level();
  if (level == kLeafLevel) return ParseLeaf(node, block_size, block, visitor);
  if (level > kLeafLevel && level <= kMaxTreeHeight) return ParseInternal(node, block_size, block, level, visitor);
  Corrupt(6, block, "level " + std::to_string(level));
}

}  // namespace reiserfs
}  // namespace resizer
