// A flat open-addressing table from catalog id to a small value: the check's pending records and threads, held without an allocation per entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace resizer {
namespace hfsplus {

// Maps a catalog id to a value: the ids of a dense range, when one is set,
// each in a slot of their own (most ids of a volume lie below its next
// catalog id, and the walk meets the threads in id order, so this keeps the
// table small and its reads close together); the others by linear probing
// over a power-of-two array kept at most half full, where an erase shifts
// the entries behind it back, so a lookup never meets a tombstone. Not safe
// for concurrent use.
template <typename Value>
class CatalogIdTable {
 public:
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  void clear() {
    if (count_ == 0) return;
    for (Slot& s : slots_) s.used = false;
    for (Slot& s : dense_) s.used = false;
    count_ = 0;
  }

  // Gives the ids [first, first + count) a slot each (`count` slots are
  // allocated at once: the caller bounds it). Only while the table is empty.
  void SetDenseRange(uint32_t first, uint32_t count) {
    if (count_ != 0) return;
    dense_first_ = first;
    dense_.assign(count, Slot{0, Value{}, false});
  }

  // Makes room for `n` entries without growing again (one allocation).
  void Reserve(size_t n) {
    size_t capacity = slots_.empty() ? 64 : slots_.size();
    while (n * 2 > capacity) capacity *= 2;
    if (capacity > slots_.size()) Rehash(capacity);
  }

  // The value of `id`, or null.
  Value* Find(uint32_t id) {
    if (count_ == 0) return nullptr;
    if (Slot* d = Dense(id)) return d->used ? &d->value : nullptr;
    if (hashed_ == 0) return nullptr;
    for (size_t i = Home(id);; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (!s.used) return nullptr;
      if (s.id == id) return &s.value;
    }
  }
  bool Contains(uint32_t id) { return Find(id) != nullptr; }

  // Adds `id` with `value`; an id already held keeps its value (false).
  bool Insert(uint32_t id, const Value& value) {
    if (Slot* d = Dense(id)) {
      if (d->used) return false;
      *d = Slot{id, value, true};
      ++count_;
      return true;
    }
    if ((hashed_ + 1) * 2 > slots_.size()) Grow();
    for (size_t i = Home(id);; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (!s.used) {
        s = Slot{id, value, true};
        ++count_;
        ++hashed_;
        return true;
      }
      if (s.id == id) return false;
    }
  }

  // Removes `id` if it is held.
  void Erase(uint32_t id) {
    Value ignored;
    Take(id, ignored);
  }

  // Removes `id` if it is held, its value into `out` (true); false otherwise.
  bool Take(uint32_t id, Value& out) {
    if (count_ == 0) return false;
    if (Slot* d = Dense(id)) {
      if (!d->used) return false;
      out = d->value;
      d->used = false;
      --count_;
      return true;
    }
    if (hashed_ == 0) return false;
    size_t hole = Home(id);
    while (slots_[hole].used && slots_[hole].id != id) hole = (hole + 1) & mask_;
    if (!slots_[hole].used) return false;
    out = slots_[hole].value;
    // Backward shift: an entry after the hole moves into it unless its home
    // lies cyclically in (hole, j], where it is still reachable.
    for (size_t j = (hole + 1) & mask_; slots_[j].used; j = (j + 1) & mask_) {
      const size_t home = Home(slots_[j].id);
      const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
      if (stays) continue;
      slots_[hole] = slots_[j];
      hole = j;
    }
    slots_[hole].used = false;
    --count_;
    --hashed_;
    return true;
  }

  // Calls f(id, value) for every entry, in no particular order.
  template <typename F>
  void ForEach(F f) const {
    for (const Slot& s : dense_)
      if (s.used) f(s.id, s.value);
    for (const Slot& s : slots_)
      if (s.used) f(s.id, s.value);
  }

 private:
  struct Slot {
    uint32_t id;
    Value value;
    bool used;
  };

  Slot* Dense(uint32_t id) {
    const uint32_t k = id - dense_first_;  // ids below the range wrap past its end
    return k < dense_.size() ? &dense_[k] : nullptr;
  }

  size_t Home(uint32_t id) const { return static_cast<size_t>((uint64_t{id} * 0x9E3779B97F4A7C15ull) >> shift_); }

  void Grow() { Rehash(slots_.empty() ? 64 : slots_.size() * 2); }

  void Rehash(size_t capacity) {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(capacity, Slot{0, Value{}, false});
    mask_ = capacity - 1;
    shift_ = 64;
    for (size_t c = capacity; c > 1; c >>= 1) --shift_;
    count_ -= hashed_;
    hashed_ = 0;
    for (const Slot& s : old)
      if (s.used) Insert(s.id, s.value);
  }

  std::vector<Slot> slots_;
  std::vector<Slot> dense_;
  uint32_t dense_first_ = 0;
  size_t count_ = 0;   // entries in both parts
  size_t hashed_ = 0;  // entries in slots_
  size_t mask_ = 0;
  unsigned shift_ = 64;
};

}  // namespace hfsplus
}  // namespace resizer
