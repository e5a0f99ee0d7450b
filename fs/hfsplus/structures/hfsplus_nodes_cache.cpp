// HFS+ B-tree nodes cache: slot table, entry table and the transposition rule that lends node buffers.
#include "fs/hfsplus/structures/hfsplus_nodes_cache.h"

#include "engine/engine_errors.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace resizer {
namespace hfsplus {

namespace {
constexpr unsigned kSiteFile = 0x70100005;
constexpr const char* kOutOfOrder = "Internal error: Index of the node in cache is out of order";
}  // namespace

NodesCache::NodesCache(uint8_t capacity, uint32_t node_size) : capacity_(capacity), node_size_(node_size) {
  if (capacity == 0) ThrowInternalError(1, kSiteFile, "Internal error: Cannot create nodes cache");
  const size_t bytes = static_cast<size_t>(capacity) * node_size;
  buffers_.Allocate(bytes, 4096);
  if (bytes != 0) std::memset(buffers_.Get(), 0, bytes);
}

NodesCache::~NodesCache() {
  for (NodeBlock& node : slots_) node.ReleaseBuffer();
}

void NodesCache::Allocate(uint32_t count) {
  slot_count_ = count;
  full_ = false;
  if (count == 0) return;
  try {
    slots_.clear();
    // Slot 0 (the header node) has no node object: its place stays unused.
    for (uint32_t n = 0; n < count; ++n) slots_.emplace_back(node_size_);
    entries_.clear();
    for (uint8_t i = 0; i < capacity_; ++i) entries_.push_back({kFreeEntry, i});
  } catch (const std::bad_alloc&) {
    slots_.clear();
    entries_.clear();
    ThrowNotEnoughMemory();
  }
}

NodeBlock* NodesCache::GetSlot(uint32_t n) const {
  if (n >= slot_count_ || n >= slots_.size()) ThrowInternalError(2, kSiteFile, kOutOfOrder);
  return n == 0 ? nullptr : const_cast<NodeBlock*>(&slots_[n]);
}

void NodesCache::Grow(uint32_t new_count) {
  if (new_count < slot_count_) ThrowInternalError(3, kSiteFile, "Internal error: Nodes cache must increase only");
  try {
    // Slots past the count (left by an Allocate(0)) are built anew.
    while (slots_.size() > std::max<uint32_t>(slot_count_, 1)) slots_.pop_back();
    while (slots_.size() < new_count) slots_.emplace_back(node_size_);
    slot_count_ = new_count;
  } catch (const std::bad_alloc&) {
    for (NodeBlock& node : slots_) node.ReleaseBuffer();
    slots_.clear();
    entries_.clear();
    slot_count_ = 0;
    ThrowNotEnoughMemory();
  }
}

void NodesCache::Attach(Entry& e, uint32_t n) {
  NodeBlock* node = GetSlot(n);
  if (node == nullptr) ThrowInternalError(4, kSiteFile, "Internal error: Node object is not constructed");
  e.node = n;
  node->SetBufferToFill(buffers_.Get() + static_cast<size_t>(e.buffer) * node_size_);
}

NodeBlock* NodesCache::LoadNode(uint32_t n) {
  if (n >= slot_count_ || IsNotConstructed()) ThrowInternalError(5, kSiteFile, kOutOfOrder);
  const uint32_t last = capacity_ - 1u;
  if (!full_) {
    for (uint32_t i = 0; i < last; ++i) {
      if (entries_[i].node == n) {
        if (i > 0) std::swap(entries_[i], entries_[i - 1]);
        return GetSlot(n);
      }
      if (entries_[i].node == kFreeEntry) {
        Attach(entries_[i], n);
        return GetSlot(n);
      }
    }
    if (entries_[last].node != kFreeEntry) ThrowInternalError(6, kSiteFile, "Internal error: Nodes cache is corrupted");
    Attach(entries_[last], n);
    full_ = true;
    return GetSlot(n);
  }
  if (entries_[last].node == n) return GetSlot(n);
  for (uint32_t i = last; i-- > 0;) {
    if (entries_[i].node == n) {
      std::swap(entries_[i], entries_[i + 1]);
      return GetSlot(n);
    }
  }
  NodeBlock* victim = GetSlot(entries_[0].node);
  if (victim != nullptr && victim->IsModified())
    ThrowInternalError(7, kSiteFile, "Internal error: Node in cache is modified yet");
  if (victim != nullptr) victim->DetachBuffer();
  Attach(entries_[0], n);
  return GetSlot(n);
}

bool NodesCache::IsNotCached(uint32_t n) const {
  for (const Entry& e : entries_)
    if (e.node == n) return false;
  return true;
}

uint32_t NodesCache::GetUsedEntryCount() const {
  uint32_t count = 0;
  while (count < entries_.size() && entries_[count].node != kFreeEntry) ++count;
  return count;
}

NodeBlock* NodesCache::GetEntryNode(uint32_t i, uint32_t& node) const {
  if (i >= entries_.size() || entries_[i].node == kFreeEntry) ThrowInternalError(8, kSiteFile, kOutOfOrder);
  node = entries_[i].node;
  NodeBlock* block = GetSlot(node);
  if (block == nullptr) ThrowInternalError(9, kSiteFile, "Internal error: Pointer has NULL value");
  return block;
}

}  // namespace hfsplus
}  // namespace resizer
