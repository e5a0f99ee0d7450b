// HFS+ B-tree nodes cache: one NodeBlock per node number and a few node-size buffers lent to them by a transposition rule.
#pragma once

#include "engine/buffers.h"
#include "fs/hfsplus/structures/hfsplus_node_block.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace resizer {
namespace hfsplus {

// Owns the node objects of one tree (slot n is node n; slot 0 stays empty,
// the tree keeps its header node itself) and `capacity` buffers of node size.
// While entries are free a hit moves its entry one place toward the front; once
// every entry was taken (the full flag, never cleared) a hit moves it one place
// toward the end and a miss takes the buffer of entry 0, which must hold no
// unwritten changes. A buffer lent to a node is not cleared: the tree reads
// the whole node into it or clears it for a new node. The buffers start on a
// 4096-byte boundary, so whole-sector reads go straight into them.
// Not safe for concurrent use.
class NodesCache {
 public:
  NodesCache(uint8_t capacity, uint32_t node_size);
  NodesCache(const NodesCache&) = delete;
  NodesCache& operator=(const NodesCache&) = delete;
  ~NodesCache();

  // Builds count slots (each with a node object for 1 to count - 1) and the entry table; 0 leaves it unconstructed.
  void Allocate(uint32_t count);
  bool IsNotConstructed() const { return slots_.empty(); }
  uint32_t GetSlotCount() const { return slot_count_; }
  NodeBlock* GetSlot(uint32_t n) const;
  // Adds slots (with node objects) up to new_count; a smaller count is refused.
  void Grow(uint32_t new_count);
  // Makes sure node n holds a buffer; a node just given one is not loaded.
  NodeBlock* LoadNode(uint32_t n);
  bool IsNotCached(uint32_t n) const;
  bool IsFull() const { return full_; }
  uint32_t GetUsedEntryCount() const;
  NodeBlock* GetEntryNode(uint32_t i, uint32_t& node) const;

 private:
  struct Entry {
    uint32_t node;
    uint8_t buffer;
  };
  static constexpr uint32_t kFreeEntry = 0xFFFFFFFFu;
  void Attach(Entry& e, uint32_t n);

  // The node objects, one per slot (a deque: growing keeps their places,
  // which callers hold, and builds them without one allocation each).
  std::deque<NodeBlock> slots_;
  uint32_t slot_count_ = 0;
  std::vector<Entry> entries_;
  uint8_t capacity_;
  uint32_t node_size_;
  AlignedBuffer buffers_;
  bool full_ = false;
};

}  // namespace hfsplus
}  // namespace resizer
