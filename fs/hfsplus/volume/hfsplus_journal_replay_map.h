// HFS+ journal read-through map: for every journalled volume sector, the journal sector that holds its newest copy.
#pragma once

#include <cstdint>
#include <iterator>
#include <map>

namespace resizer {
namespace hfsplus {

// A run of `count` volume sectors from `volume_first` whose copy lies in the
// journal sectors from `journal_first` on (absolute sectors of the volume).
// NOTE: runs carry their length instead of [first, last] areas, so a run of
// the single sector 0 (the volume header on 4096-byte sectors) is a run and
// not the empty area.
struct HFSPlusReplayItem {
  uint64_t volume_first = 0;
  uint64_t journal_first = 0;
  uint64_t count = 0;

  bool IsEmpty() const { return count == 0; }
  uint64_t volume_end() const { return volume_first + count; }
};

// Disjoint runs keyed by their first volume sector. Insert is called once per
// journalled run in journal order, so each run is newer than every entry: the
// parts of older entries it covers are dropped, their heads and tails kept
// with the matching parts of their journal runs. Not safe for concurrent use.
class HFSPlusReplayItemsMap {
 public:
  void Insert(const HFSPlusReplayItem& item);
  bool IsEmpty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  const std::map<uint64_t, HFSPlusReplayItem>& entries() const { return entries_; }

  // Calls f(item) for every entry that overlaps the sectors [first, first + count), in ascending order.
  template <typename F>
  void ForEachOverlap(uint64_t first, uint64_t count, F f) const {
    if (count == 0 || entries_.empty()) return;
    auto it = entries_.upper_bound(first);
    if (it != entries_.begin()) {
      auto before = std::prev(it);
      if (before->second.volume_end() > first) f(before->second);
    }
    const uint64_t end = first + count;
    for (; it != entries_.end() && it->first < end; ++it) f(it->second);
  }

 private:
  std::map<uint64_t, HFSPlusReplayItem> entries_;
};

}  // namespace hfsplus
}  // namespace resizer
