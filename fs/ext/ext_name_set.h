// The names of one directory's entries, for finding duplicates without an allocation per name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace resizer::ext {

// ---------------------------------------------------------------------------
// DirectoryNameSet
//
// The distinct names met in one directory: their bytes appended to one
// arena and an open-addressing table of (hash, place) slots, kept at most
// three quarters full. Names are never empty (an entry of length 0 is
// refused before it is added), so a slot of length 0 is free.
//
// Not safe for concurrent use: one walk's visitor.
// ---------------------------------------------------------------------------
class DirectoryNameSet {
 public:
  // Adds the `length` bytes at `name` (length 1-255); false when the set
  // already holds that name.
  bool Insert(const uint8_t* name, uint32_t length) {
    if ((count_ + 1) * 4 > slots_.size() * 3) Grow();
    const uint64_t hash = Hash(name, length);
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.length == 0) {
        slot = Slot{hash, arena_.size(), length};
        arena_.append(reinterpret_cast<const char*>(name), length);
        ++count_;
        return true;
      }
      if (slot.hash == hash && slot.length == length && std::memcmp(arena_.data() + slot.offset, name, length) == 0)
        return false;
    }
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    size_t offset = 0;  // in arena_
    uint32_t length = 0;
  };

  // FNV-1a over the name's bytes.
  static uint64_t Hash(const uint8_t* name, uint32_t length) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (uint32_t k = 0; k < length; ++k) h = (h ^ name[k]) * 0x100000001B3ull;
    return h ^ (h >> 29);
  }

  void Grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
    const size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.length == 0) continue;
      size_t i = s.hash & mask;
      while (slots_[i].length != 0) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  std::string arena_;
  size_t count_ = 0;
};

}  // namespace resizer::ext
