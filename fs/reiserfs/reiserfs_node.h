// One ReiserFS tree node parsed in one place: internal nodes hand their child pointers, leaves their indirect pointers, stat data and directory entries to a visitor.
#pragma once

#include <cstdint>
#include <string>

namespace resizer {
namespace reiserfs {

// The two words that name an object: its parent's object id when it was
// made, and its own object id.
struct ObjectKey {
  uint32_t dir_id = 0;
  uint32_t object_id = 0;
  uint64_t Packed() const { return uint64_t{dir_id} << 32 | object_id; }
  std::string Text() const { return std::to_string(dir_id) + "/" + std::to_string(object_id); }
};

// The directory id of the kernel's save links: items keyed (this, object id)
// that name an object to finish deleting or truncating at the next mount.
constexpr uint32_t kSaveLinkDirId = 0xFFFFFFFF;

// A stat-data item of either key format.
struct StatData {
  ObjectKey key;
  uint16_t mode = 0;
  uint32_t links = 0;
  uint64_t size = 0;
};

// One visible entry of a directory item.
struct DirectoryEntry {
  ObjectKey directory;  // the directory that holds it
  ObjectKey target;     // the object it names
  std::string name;     // up to the first NUL
  uint32_t item = 0;    // the item's index in its leaf
};

// What a node holds, one call per reference. Child and Data return the value
// the pointer is to hold afterwards: the checker returns it unchanged, the
// remapper the block's new place (the parser stores it in the node).
class NodeVisitor {
 public:
  virtual ~NodeVisitor() = default;
  // Child pointer `index` of internal node `node` at level `level`.
  virtual uint32_t Child(uint32_t node, uint32_t level, uint32_t child) = 0;
  // A non-zero pointer of an indirect item of leaf `node` (0 is a hole and never handed over).
  virtual uint32_t Data(uint32_t node, uint32_t block) = 0;
  virtual void Stat(uint32_t node, const StatData& stat) = 0;
  virtual void Entry(uint32_t, const DirectoryEntry&) {}
  // A directory item of `bytes` bytes of directory `directory`.
  virtual void DirectoryItem(uint32_t, const ObjectKey&, uint32_t) {}
  // A save link for `object_id` (its items hold no block numbers).
  virtual void SaveLink(uint32_t, uint32_t) {}
};

// Parses the block-size bytes of node `block` (its number names it in
// errors) and hands its references to `visitor`, storing the value each
// call returns. Checks, each failing with CorruptNode naming the node:
//  1. the level is 1 (leaf) to 5;
//  2. an internal node holds at most (block size - 32) / 24 keys, a leaf at
//     most (block size - 24) / 24 item heads;
//  3. each leaf item of non-zero length lies between the item heads and the
//     body before it, bodies packed downwards in item order;
//  4. a stat-data item is at least 32 bytes (3.5 keys) or 44 (3.6 keys);
//  5. a leaf's item keys ascend (directory id, object id, offset, type);
//  6. a directory item's entry heads (16 bytes each) fit the item, and each
//     entry's name lies after the heads and below the name before it.
// Invisible directory entries (the visible bit 2 of the state clear) are
// not handed over. Returns true when the node holds block numbers (an internal node, or a leaf
// with a non-zero indirect pointer). Reads and writes nothing outside `node`.
bool ParseNode(uint8_t* node, uint32_t block_size, uint32_t block, NodeVisitor& visitor);

// The level of a node (1 for a leaf), read without checks.
uint16_t NodeLevel(const uint8_t* node);

}  // namespace reiserfs
}  // namespace resizer
