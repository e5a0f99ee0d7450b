// HFS+ buffered arrays: ordered, indexable lists whose items never move (TemplateBufferArray slot storage and BufferedArray), and the free-space lists built on them.
#pragma once

#include "fs/hfsplus/structures/hfsplus_areas.h"
#include "fs/hfsplus/structures/hfsplus_pools.h"

#include <cstdint>
#include <new>

namespace resizer {
namespace hfsplus {

// Slot storage: a growing list of TemplateBuffer blocks and, for item i of
// the owning list, the (buffer, slot) where it lives. A new item takes the
// lowest free slot of the first buffer that has one (a new buffer when all
// are full); buffers are only deleted by Clear and destruction.
template <typename Index, typename T>
class TemplateBufferArray {
 public:
  using Buffer = TemplateBuffer<Index, T>;
  using Position = ArrayAndItemIndexPair<Index>;

  TemplateBufferArray(Index list_capacity, Index buffer_capacity)
      : buffer_capacity_(buffer_capacity), buffers_(list_capacity), positions_(buffer_capacity) {
    if (buffer_capacity == 0) container_error::CannotConstruct(40);
    AddBuffer();
  }

  Index GetBufferCount() const { return buffers_.GetCount(); }
  uint64_t GetPositionCount() const { return positions_.GetItemCount(); }
  Position GetPosition(Index i) const { return *positions_.At(i); }
  // A zeroed slot for a new last item.
  void* AllocateItem() {
    if (positions_.GetItemCount() >= MaxIndex<Index>()) container_error::NoFreeSpace(41);
    const Index b = FreeBuffer();
    Buffer* buffer = buffers_.At(b);
    Index s = 0;
    void* slot = buffer->AllocateItem(&s);
    try {
      positions_.PushBack(Position(b, s));
    } catch (...) {
      buffer->FreeItem(s);
      throw;
    }
    return slot;
  }
  // A zeroed slot for a new item before item i (i names an existing item).
  void* AllocateItemAt(Index i) {
    if (i >= positions_.GetItemCount()) container_error::IndexOutOfOrder(42);
    if (positions_.GetItemCount() >= MaxIndex<Index>()) container_error::NoFreeSpace(43);
    const Index b = FreeBuffer();
    Buffer* buffer = buffers_.At(b);
    const Index s = *buffer->FindFreeSlot();
    positions_.InsertAt(i, Position(b, s));
    return buffer->AllocateItem();
  }
  // Frees item i's slot (its item already destroyed) and drops position i.
  void FreeItem(Index i) {
    const Position at = *positions_.At(i);
    buffers_.At(at.buffer_index)->FreeItem(at.item_index);
    positions_.Compact(i);
    if (at.buffer_index < first_free_) first_free_ = at.buffer_index;
  }
  // Deletes every buffer and position; the next allocation makes a buffer.
  void Clear() {
    buffers_.Clear();
    positions_.Clear();
    first_free_ = 0;
  }
  // Frees every slot and drops every position; the buffers stay for the
  // next items, so a list emptied and refilled allocates nothing.
  void FreeAllItems() {
    for (Index b = 0; b < buffers_.GetCount(); ++b) buffers_.At(b)->FreeAllItems();
    positions_.Clear();
    first_free_ = 0;
  }

 private:
  // The first buffer with a free slot (no buffer before first_free_ has one).
  Index FreeBuffer() {
    while (first_free_ < buffers_.GetCount() && buffers_.At(first_free_)->IsFull()) ++first_free_;
    if (first_free_ == buffers_.GetCount()) AddBuffer();
    return first_free_;
  }
  void AddBuffer() {
    TemplatePtr<Buffer> buffer(new Buffer(buffer_capacity_));
    buffers_.Add(buffer.Get());
    buffer.Release();
  }

  Index buffer_capacity_;
  ArrayOfPointers<Buffer, Index, PointersBehavior::OwnsItems> buffers_;
  DataPool<Position, Index> positions_;
  Index first_free_ = 0;
};

// An ordered list of T whose items keep their addresses while they are held:
// insertions and removals move pointers and positions, never items. The one
// number n sizes the slot buffers, the position blocks and the pointer blocks.
// Not safe for concurrent use.
template <typename T, typename Index>
class BufferedArray {
 public:
  explicit BufferedArray(Index n) : storage_(1, n), items_(n) {}
  BufferedArray(const BufferedArray&) = delete;
  BufferedArray& operator=(const BufferedArray&) = delete;
  virtual ~BufferedArray() { DestroyItems(); }

  Index GetCount() const { return items_.GetCount(); }
  // Item i's address; i at or past the count raises the index error.
  T* At(Index i) const { return items_.At(i); }
  T* Add(const T& x) {
    if (items_.GetCount() == MaxIndex<Index>()) container_error::NoFreeSpace(44);
    void* slot = storage_.AllocateItem();
    T* item = Construct(slot, x, items_.GetCount());
    items_.Add(item);
    return item;
  }
  // Inserts x before item i (i names an existing item; appending is Add's job).
  T* InsertAt(Index i, const T& x) {
    if (i >= items_.GetCount()) container_error::IndexOutOfOrder(45);
    if (items_.GetCount() == MaxIndex<Index>()) container_error::NoFreeSpace(46);
    void* slot = storage_.AllocateItemAt(i);
    T* item = Construct(slot, x, i);
    items_.InsertAt(i, item);
    return item;
  }
  void Remove(Index i) {
    T* item = items_.At(i);
    item->~T();
    items_.Remove(i);
    storage_.FreeItem(i);
  }
  void Clear() {
    DestroyItems();
    items_.Clear();
    storage_.Clear();
  }
  // Removes every item like Clear but keeps the slot buffers, for a list
  // that is emptied and refilled again and again.
  void RemoveAll() {
    DestroyItems();
    items_.Clear();
    storage_.FreeAllItems();
  }
  const TemplateBufferArray<Index, T>& storage() const { return storage_; }

 private:
  T* Construct(void* slot, const T& x, Index position) {
    try {
      return new (slot) T(x);
    } catch (...) {
      storage_.FreeItem(position);
      throw;
    }
  }
  void DestroyItems() {
    for (Index i = 0; i < items_.GetCount(); ++i) items_.At(i)->~T();
  }

  TemplateBufferArray<Index, T> storage_;
  ArrayOfPointers<T, Index, PointersBehavior::BorrowsItems> items_;
};

// A list of at most 255 free-space entries.
class FreeSpaceArray {
 public:
  FreeSpaceArray() : entries_(3) {}
  uint8_t GetCount() const { return entries_.GetCount(); }
  FreeSpace* At(uint8_t i) const { return entries_.At(i); }
  FreeSpace* Add(const FreeSpace& x) { return entries_.Add(x); }
  FreeSpace* InsertAt(uint8_t i, const FreeSpace& x) { return entries_.InsertAt(i, x); }
  void Remove(uint8_t i) { entries_.Remove(i); }

 private:
  BufferedArray<FreeSpace, uint8_t> entries_;
};

// Two free-space lists, one per numbering.
struct FreeSpaceMatrix {
  FreeSpaceArray first;
  FreeSpaceArray second;
};

}  // namespace hfsplus
}  // namespace resizer
