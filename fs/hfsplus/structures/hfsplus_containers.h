// HFS+ fixed-index containers, the leaf blocks: (block, position) addresses, the owning pointer, fixed-capacity arrays and slot buffers, and pages of byte records.
#pragma once

#include "engine/bitmap.h"
#include "engine/engine_errors.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <type_traits>

namespace resizer {
namespace hfsplus {

// Every count, capacity and index of a container has the instance's Index
// type (uint8_t, uint16_t or uint32_t), which bounds it: at most 255, 65535 or
// 4294967295 items. A request beyond a bound, or an index that names no item,
// raises the internal error (0x70001) with one of the texts below before
// anything is changed; a count never wraps.
namespace container_error {
[[noreturn]] void IndexOutOfOrder(unsigned site);  // "Index of the array item is out of order"
[[noreturn]] void NoFreeSpace(unsigned site);      // "Buffer has no free space"
[[noreturn]] void NullPointer(unsigned site);      // "Pointer has NULL value"
[[noreturn]] void CannotConstruct(unsigned site);  // "Cannot construct object"
}  // namespace container_error

template <typename Index>
constexpr Index MaxIndex() {
  return std::numeric_limits<Index>::max();
}

// The address of one item in a chain of blocks.
template <typename Index>
struct ArrayAndItemIndexPair {
  Index buffer_index = 0;
  Index item_index = 0;
  ArrayAndItemIndexPair() = default;
  ArrayAndItemIndexPair(Index buffer, Index item) : buffer_index(buffer), item_index(item) {}
  bool operator==(const ArrayAndItemIndexPair& o) const {
    return buffer_index == o.buffer_index && item_index == o.item_index;
  }
};

// Sole owner of one heap object (deleted through its own destructor).
template <typename T>
class TemplatePtr {
 public:
  TemplatePtr() = default;
  explicit TemplatePtr(T* p) : object_(p) {}
  TemplatePtr(const TemplatePtr&) = delete;
  TemplatePtr& operator=(const TemplatePtr&) = delete;
  ~TemplatePtr() { Reset(nullptr); }

  // Deletes the object held, if any, then holds p (null empties the holder).
  void Reset(T* p) {
    T* old = object_;
    object_ = p;
    delete old;
  }
  bool IsNull() const { return object_ == nullptr; }
  // The held pointer; an empty holder raises "Pointer has NULL value".
  T* Get() const {
    if (object_ == nullptr) container_error::NullPointer(1);
    return object_;
  }
  // Hands the object to the caller and leaves the holder empty.
  T* Release() {
    T* p = object_;
    object_ = nullptr;
    return p;
  }

 private:
  T* object_ = nullptr;
};

// A fixed-capacity array with a count and a one-item side slot (the item last
// taken from the front, or pushed out of a full array by an insertion). Items
// move inside the block as bytes, so T must be trivially copyable. Slots from
// the count to the capacity hold zero bytes. The block type of the pools.
template <typename T, typename Index>
class TemplateArray {
  static_assert(std::is_trivially_copyable<T>::value, "pool items move as bytes");

 public:
  explicit TemplateArray(Index capacity) : capacity_(capacity) {
    items_ = static_cast<T*>(std::calloc(capacity == 0 ? 1 : capacity, sizeof(T)));
    if (items_ == nullptr) ThrowNotEnoughMemory();
  }
  TemplateArray(const TemplateArray&) = delete;
  TemplateArray& operator=(const TemplateArray&) = delete;
  virtual ~TemplateArray() { std::free(items_); }

  Index GetCount() const { return count_; }
  Index GetCapacity() const { return capacity_; }
  T* At(Index i) const {
    if (i >= count_) container_error::IndexOutOfOrder(2);
    return items_ + i;
  }
  void Append(const T& x) {
    if (count_ >= capacity_) container_error::NoFreeSpace(3);
    std::memcpy(static_cast<void*>(items_ + count_), &x, sizeof(T));
    ++count_;
  }
  // Places x before item i (i below the count). In a full array the last
  // item goes to the side slot and the taken flag is set. Returns the side slot.
  T* InsertAt(Index i, const T& x) {
    if (i >= count_) container_error::IndexOutOfOrder(4);
    const T value = x;  // x may be an item of this array
    const bool full = count_ == capacity_;
    Index end = count_;
    if (full) {
      taken_ = items_[count_ - 1];
      taken_flag_ = true;
      end = count_ - 1;
    }
    std::memmove(static_cast<void*>(items_ + i + 1), items_ + i, sizeof(T) * (end - i));
    std::memcpy(static_cast<void*>(items_ + i), &value, sizeof(T));
    if (!full) ++count_;
    return &taken_;
  }
  void RemoveAt(Index i) {
    if (i >= count_) container_error::IndexOutOfOrder(5);
    std::memmove(static_cast<void*>(items_ + i), items_ + i + 1, sizeof(T) * (count_ - i - 1));
    std::memset(static_cast<void*>(items_ + count_ - 1), 0, sizeof(T));
    --count_;
  }
  // Takes the first n items (n from 1 to the count): item n - 1 goes to the
  // side slot with the flag set, the rest move to the front.
  void TakeFront(Index n) {
    if (n == 0 || n > count_) container_error::IndexOutOfOrder(6);
    taken_ = items_[n - 1];
    taken_flag_ = true;
    std::memmove(static_cast<void*>(items_), items_ + n, sizeof(T) * (count_ - n));
    std::memset(static_cast<void*>(items_ + count_ - n), 0, sizeof(T) * n);
    count_ -= n;
  }
  // Zeroes every slot; the side slot keeps its content. (The slots from the
  // count on hold zero bytes already.)
  void Clear() {
    std::memset(static_cast<void*>(items_), 0, sizeof(T) * count_);
    count_ = 0;
  }
  T* GetTakenItem() { return &taken_; }
  void SetTakenFlag(bool flag) { taken_flag_ = flag; }
  bool HasTakenItem() const { return taken_flag_; }

 private:
  T* items_ = nullptr;
  Index capacity_;
  Index count_ = 0;
  T taken_{};
  bool taken_flag_ = false;
};

// A block of capacity item slots with an occupancy bitmap. Slots are handed
// out lowest free first and never move while held, so an item's address is
// stable; the owner constructs and destroys the items in them.
template <typename Index, typename T>
class TemplateBuffer {
 public:
  explicit TemplateBuffer(Index capacity) : capacity_(capacity), occupancy_(capacity) {
    items_ = static_cast<unsigned char*>(std::calloc(capacity == 0 ? 1 : capacity, sizeof(T)));
    if (items_ == nullptr) ThrowNotEnoughMemory();
  }
  TemplateBuffer(const TemplateBuffer&) = delete;
  TemplateBuffer& operator=(const TemplateBuffer&) = delete;
  virtual ~TemplateBuffer() { std::free(items_); }

  Index GetCount() const { return count_; }
  Index GetCapacity() const { return capacity_; }
  bool IsFull() const { return count_ == capacity_; }
  // The lowest free slot, none when every slot is taken.
  std::optional<Index> FindFreeSlot() const {
    if (IsFull()) return std::nullopt;
    // Every slot below end_ taken: the lowest free one is end_.
    if (count_ == end_) return end_;
    const uint32_t s = occupancy_.FindNthClear(0, 0, capacity_);
    if (s == kBitNotFound) return std::nullopt;
    return static_cast<Index>(s);
  }
  // Takes the lowest free slot, zeroed, and names it in *taken when asked; a
  // full buffer raises "Buffer has no free space".
  void* AllocateItem(Index* taken = nullptr) {
    const std::optional<Index> s = FindFreeSlot();
    if (!s) container_error::NoFreeSpace(7);
    occupancy_.Set(*s);
    ++count_;
    if (*s >= end_) end_ = static_cast<Index>(*s + 1);
    if (taken != nullptr) *taken = *s;
    void* slot = items_ + sizeof(T) * *s;
    std::memset(slot, 0, sizeof(T));
    return slot;
  }
  // Frees slot s (its item already destroyed by the caller); a free slot or
  // one beyond the capacity raises the index error.
  void FreeItem(Index s) {
    if (s >= capacity_ || !occupancy_.Test(s)) container_error::IndexOutOfOrder(8);
    occupancy_.Set(s, false);
    std::memset(items_ + sizeof(T) * s, 0, sizeof(T));
    --count_;
  }
  bool IsOccupied(Index s) const { return occupancy_.Test(s); }
  // Frees every slot at once (their items already destroyed by the caller).
  void FreeAllItems() {
    if (end_ == 0) return;
    occupancy_.MarkRange(0, end_, false);
    std::memset(items_, 0, sizeof(T) * end_);
    count_ = 0;
    end_ = 0;
  }

 private:
  unsigned char* items_ = nullptr;
  Index count_ = 0;
  Index capacity_;
  Index end_ = 0;  // no slot at or past it is taken
  Bitmap occupancy_;
};

// count records of size bytes each in one zero-filled allocation (none when
// either is 0): one page of a RecordBufferArray.
class MemoryBuffer {
 public:
  MemoryBuffer(uint16_t count, uint16_t size);
  MemoryBuffer(const MemoryBuffer&) = delete;
  MemoryBuffer& operator=(const MemoryBuffer&) = delete;
  virtual ~MemoryBuffer() { std::free(data_); }

  uint32_t GetTotalSize() const { return total_size_; }
  uint16_t GetRecordSize() const { return record_size_; }
  uint16_t GetRecordCount() const { return record_count_; }
  // Record i's bytes; i at or past the count raises the index error.
  uint8_t* GetItem(uint16_t i) const;

 private:
  uint8_t* data_ = nullptr;
  uint32_t total_size_;
  uint16_t record_size_;
  uint16_t record_count_;
};

}  // namespace hfsplus
}  // namespace resizer
