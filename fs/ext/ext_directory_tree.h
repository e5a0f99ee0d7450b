// A counted set of 32-bit keys (link balances by inode index, attribute references by block): a bitmap of non-zero counts plus the exceptions.
#pragma once

#include "engine/bitmap.h"

#include <cstdint>
#include <map>

namespace resizer {
namespace ext {

// Keys below the size given to Reset. A set bit without an entry in the
// exceptions means count 1, so a volume whose inodes are all consistent
// keeps no entry for them. Counts are 32-bit and wrap: -1 is stored as
// 0xFFFFFFFF. Keys at or above the size are the caller's bug (the checks
// bound every key by the inode or block count before adjusting).
// Not safe for concurrent use.
class DirectoryTree {
 public:
  void Reset(uint32_t size) {
    present_.Reset(size);
    counts_.clear();
  }
  void Clear() {
    present_.Reset(0);
    counts_.clear();
  }
  uint32_t size() const { return present_.End(); }
  bool Contains(uint32_t key) const { return present_.Test(key); }

  // NOTE: only a present key can have an exception, so a key without its
  // bit costs no lookup, and one with it costs one.
  void Adjust(uint32_t key, int32_t delta) {
    if (delta == 0 || key >= present_.End()) return;
    const bool present = present_.Test(key);
    const auto it = present && !counts_.empty() ? counts_.find(key) : counts_.end();
    const uint32_t count = (it != counts_.end() ? it->second : present ? 1u : 0u) + static_cast<uint32_t>(delta);
    present_.Set(key, count != 0);
    if (count == 0 || count == 1) {
      if (it != counts_.end()) counts_.erase(it);
    } else if (it != counts_.end()) {
      it->second = count;
    } else {
      counts_.emplace(key, count);
    }
  }
  // 0 when absent, the stored count, else 1.
  uint32_t GetCount(uint32_t key) const {
    if (!present_.Test(key)) return 0;
    const auto it = counts_.find(key);
    return it == counts_.end() ? 1 : it->second;
  }
  // Calls f(key, count) for every key with a non-zero count, in key order.
  template <class F>
  void ForEach(F f) const {
    for (uint32_t k = present_.FindNextSet(0, present_.End()); k != kBitNotFound && k < present_.End();
         k = k + 1 < present_.End() ? present_.FindNextSet(k + 1, present_.End()) : kBitNotFound)
      f(k, GetCount(k));
  }

 private:
  Bitmap present_;
  std::map<uint32_t, uint32_t> counts_;
};

}  // namespace ext
}  // namespace resizer
