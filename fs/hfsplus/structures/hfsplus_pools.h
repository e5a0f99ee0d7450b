// HFS+ pools: growable chains of fixed-capacity blocks under one flat index (Pool, DataPool, PointersPool) and the counted pointer list ArrayOfPointers.
#pragma once

#include "fs/hfsplus/structures/hfsplus_containers.h"

#include <algorithm>
#include <cstdint>
#include <memory>

namespace resizer {
namespace hfsplus {

// Whether a pointer container deletes its items.
enum class PointersBehavior { OwnsItems = 0, BorrowsItems = 1 };

// A chain of TemplateArray blocks of one capacity. Every block but the last
// is full and the last holds at least one item unless it is the only one, so
// flat index i lives in block i / capacity at position i mod capacity. The
// chain grows by one block at its end and drops an emptied last block; the
// total number of items is bounded by the Index type (a PushBack or InsertAt
// beyond it raises "Buffer has no free space" and changes nothing). Item
// addresses are not stable across InsertAt and Compact.
// Not safe for concurrent use.
template <typename T, typename Index>
class Pool {
 public:
  using Block = TemplateArray<T, Index>;

  explicit Pool(Index capacity) : capacity_(capacity) {
    if (capacity == 0) container_error::CannotConstruct(20);
    table_.reset(new TemplatePtr<Block>[1]);
    table_size_ = 1;
    table_[0].Reset(new Block(capacity));
    block_count_ = 1;
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  virtual ~Pool() = default;

  Index GetBlockCount() const { return block_count_; }
  Index GetTableSize() const { return table_size_; }
  Index GetBlockCapacity() const { return capacity_; }
  // Items held: every block but the last is full.
  uint64_t GetItemCount() const {
    if (block_count_ == 0) return 0;
    return uint64_t{block_count_ - 1u} * capacity_ + table_[block_count_ - 1].Get()->GetCount();
  }
  // Block and position of flat index i; an index past the items raises.
  ArrayAndItemIndexPair<Index> Locate(Index i) const {
    const Index b = static_cast<Index>(i / capacity_);
    if (b >= block_count_) container_error::IndexOutOfOrder(21);
    const Index k = static_cast<Index>(i - b * capacity_);
    if (k >= table_[b].Get()->GetCount()) container_error::IndexOutOfOrder(22);
    return {b, k};
  }
  T* At(Index i) const {
    const ArrayAndItemIndexPair<Index> at = Locate(i);
    return table_[at.buffer_index].Get()->At(at.item_index);
  }
  // Appends one empty block, reusing an empty holder of the table when there is one.
  void AddBuffer() {
    if (block_count_ == MaxIndex<Index>()) container_error::NoFreeSpace(23);
    if (table_size_ > block_count_) {
      table_[block_count_].Reset(new Block(capacity_));
      ++block_count_;
      return;
    }
    // NOTE: the table grows geometrically (holders only, never the blocks), so
    // a long chain costs linear time to build.
    const uint64_t wanted = std::max<uint64_t>(uint64_t{table_size_} + 1, uint64_t{table_size_} * 2);
    const Index size = static_cast<Index>(std::min<uint64_t>(wanted, MaxIndex<Index>()));
    std::unique_ptr<TemplatePtr<Block>[]> table(new TemplatePtr<Block>[size]);
    table[block_count_].Reset(new Block(capacity_));
    for (Index b = 0; b < block_count_; ++b) table[b].Reset(table_[b].Release());
    table_.swap(table);
    table_size_ = size;
    ++block_count_;
  }
  void PushBack(const T& x) {
    if (GetItemCount() >= MaxIndex<Index>()) container_error::NoFreeSpace(24);
    const T value = x;
    if (LastBlock().GetCount() >= capacity_) AddBuffer();
    LastBlock().Append(value);
  }
  // Inserts x before flat index i, which names an item; the overflow ripples
  // one item per block to the end of the chain.
  void InsertAt(Index i, const T& x) {
    const ArrayAndItemIndexPair<Index> at = Locate(i);
    if (GetItemCount() >= MaxIndex<Index>()) container_error::NoFreeSpace(25);
    Index b = at.buffer_index;
    BlockAt(b).InsertAt(at.item_index, x);
    while (BlockAt(b).HasTakenItem() && b + 1u < block_count_) {
      const T carried = *BlockAt(b).GetTakenItem();
      BlockAt(b).SetTakenFlag(false);
      ++b;
      BlockAt(b).InsertAt(0, carried);
    }
    if (BlockAt(b).HasTakenItem()) {
      const T carried = *BlockAt(b).GetTakenItem();
      BlockAt(b).SetTakenFlag(false);
      AddBuffer();
      LastBlock().Append(carried);
    }
  }
  // Drops the last block (its holder stays in the table).
  void RemoveLastBuffer() {
    if (block_count_ <= 1) return;  // block 0 is never dropped
    --block_count_;
    table_[block_count_].Reset(nullptr);
  }
  // Back to one empty block; the table keeps its size.
  virtual void Clear() {
    while (block_count_ > 1) RemoveLastBuffer();
    BlockAt(0).Clear();
  }
  // Removes the item at flat index i and closes the gap from the back of the
  // chain, one item per block; the order of the others is kept.
  virtual void Compact(Index i) {
    const ArrayAndItemIndexPair<Index> at = Locate(i);
    const Index b = at.buffer_index;
    for (Index j = static_cast<Index>(block_count_ - 1); j > b; --j) {
      BlockAt(j).TakeFront(1);
      PullTakenFrom(j);
    }
    BlockAt(b).RemoveAt(at.item_index);
    PullTakenFrom(b);
    if (b + 1u == block_count_ && b != 0 && BlockAt(b).GetCount() == 0) RemoveLastBuffer();
  }

 protected:
  Block& BlockAt(Index b) const { return *table_[b].Get(); }
  Block& LastBlock() const { return BlockAt(static_cast<Index>(block_count_ - 1)); }
  template <typename F>
  void ForEachItem(F f) const {
    for (Index b = 0; b < block_count_; ++b)
      for (Index k = 0; k < BlockAt(b).GetCount(); ++k) f(BlockAt(b).At(k));
  }
  // Frees every block; the pool is then unusable (destructors only).
  void FreeTable() {
    table_.reset();
    block_count_ = 0;
    table_size_ = 0;
  }

 private:
  // Block j appends the item block j + 1 took from its front; an emptied
  // last block j + 1 is dropped.
  void PullTakenFrom(Index j) {
    if (j + 1u >= block_count_) return;
    Block& next = BlockAt(static_cast<Index>(j + 1));
    BlockAt(j).Append(*next.GetTakenItem());
    next.SetTakenFlag(false);
    if (j + 2u == block_count_ && next.GetCount() == 0) RemoveLastBuffer();
  }

  Index block_count_ = 0;
  Index table_size_ = 0;
  Index capacity_;
  std::unique_ptr<TemplatePtr<Block>[]> table_;
};

// A pool of values; their destructors run in place when they leave it.
template <typename T, typename Index>
class DataPool : public Pool<T, Index> {
 public:
  explicit DataPool(Index capacity) : Pool<T, Index>(capacity) {}
  ~DataPool() override {
    this->ForEachItem([](T* p) { p->~T(); });
    this->FreeTable();
  }
  void Compact(Index i) override {
    this->At(i)->~T();
    Pool<T, Index>::Compact(i);
  }
  void Clear() override {
    this->ForEachItem([](T* p) { p->~T(); });
    Pool<T, Index>::Clear();
  }
};

// A pool of pointers; with OwnsItems it deletes an item when it leaves the
// pool (Compact, Clear, destruction). Null pointers are skipped.
template <typename T, typename Index, PointersBehavior Behavior>
class PointersPool : public Pool<T*, Index> {
 public:
  explicit PointersPool(Index capacity) : Pool<T*, Index>(capacity) {}
  ~PointersPool() override {
    DeleteAll();
    this->FreeTable();
  }
  void Compact(Index i) override {
    T** slot = this->At(i);
    if (Behavior == PointersBehavior::OwnsItems) {
      T* p = *slot;
      *slot = nullptr;
      delete p;
    }
    Pool<T*, Index>::Compact(i);
  }
  void Clear() override {
    DeleteAll();
    Pool<T*, Index>::Clear();
  }

 private:
  void DeleteAll() {
    if (Behavior != PointersBehavior::OwnsItems) return;
    this->ForEachItem([](T** p) {
      T* item = *p;
      *p = nullptr;
      delete item;
    });
  }
};

// A counted list of non-null pointers over a PointersPool.
template <typename T, typename Index, PointersBehavior Behavior>
class ArrayOfPointers {
 public:
  explicit ArrayOfPointers(Index capacity) : pool_(capacity) {}
  virtual ~ArrayOfPointers() = default;

  Index GetCount() const { return count_; }
  // Appends p. A null p, or a list at its index type's bound, raises and
  // changes nothing (an owning list does not take p then).
  void Add(T* p) {
    if (p == nullptr) container_error::NullPointer(30);
    if (count_ == MaxIndex<Index>()) container_error::NoFreeSpace(31);
    pool_.PushBack(p);
    ++count_;
  }
  void InsertAt(Index i, T* p) {
    if (p == nullptr) container_error::NullPointer(32);
    if (i >= count_) container_error::IndexOutOfOrder(33);
    if (count_ == MaxIndex<Index>()) container_error::NoFreeSpace(34);
    pool_.InsertAt(i, p);
    ++count_;
  }
  T* At(Index i) const {
    if (i >= count_) container_error::IndexOutOfOrder(35);
    return *pool_.At(i);
  }
  // Removes pointer i (an owning list deletes the item).
  void Remove(Index i) {
    if (i >= count_) container_error::IndexOutOfOrder(36);
    pool_.Compact(i);
    --count_;
  }
  void Clear() {
    pool_.Clear();
    count_ = 0;
  }
  const PointersPool<T, Index, Behavior>& pool() const { return pool_; }

 private:
  PointersPool<T, Index, Behavior> pool_;
  Index count_ = 0;
};

}  // namespace hfsplus
}  // namespace resizer
