// The orphan lists of an Ext volume: the inodes of the superblock's orphan chain, to delete (no links) or to truncate.
#pragma once

#include "engine/bitmap.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace resizer {

// ---------------------------------------------------------------------------
// ExtOrphans
//
// The chain from s_last_orphan as inode indexes: an orphan without links
// is deleted by the walks (its blocks leave the used ones), one with links
// keeps its inode. Filled with Add, then Finish sorts both lists; the lists
// are sorted from then on.
//
// Not safe for concurrent use: one thread of one engine operation.
// ---------------------------------------------------------------------------
class ExtOrphans {
 public:
  void Clear() {
    to_delete_.clear();
    to_truncate_.clear();
  }
  // One inode of the chain, with its link count.
  void Add(uint32_t index, uint32_t links) { (links != 0 ? to_truncate_ : to_delete_).push_back(index); }
  // Sorts both lists; false when the chain met an inode twice.
  [[nodiscard]] bool Finish() {
    std::sort(to_delete_.begin(), to_delete_.end());
    std::sort(to_truncate_.begin(), to_truncate_.end());
    return std::adjacent_find(to_delete_.begin(), to_delete_.end()) == to_delete_.end() &&
           std::adjacent_find(to_truncate_.begin(), to_truncate_.end()) == to_truncate_.end();
  }
  // The orphans to delete leave the inodes in use; the first one `in_use`
  // does not hold is returned (the ones before it have left).
  std::optional<uint32_t> LeaveInodesInUse(Bitmap& in_use) const {
    for (uint32_t i : to_delete_) {
      if (!in_use.Test(i)) return i;
      in_use.Set(i, false);
    }
    return std::nullopt;
  }

  bool any_to_delete() const { return !to_delete_.empty(); }
  const std::vector<uint32_t>& to_delete() const { return to_delete_; }
  const std::vector<uint32_t>& to_truncate() const { return to_truncate_; }

 private:
  std::vector<uint32_t> to_delete_;    // inode indexes, sorted after Finish
  std::vector<uint32_t> to_truncate_;  // inode indexes, sorted after Finish
};

}  // namespace resizer
