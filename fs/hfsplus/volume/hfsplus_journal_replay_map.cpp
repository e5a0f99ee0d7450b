// HFS+ journal read-through map: inserting a newer run over older entries.
#include "fs/hfsplus/volume/hfsplus_journal_replay_map.h"

#include <vector>

namespace resizer {
namespace hfsplus {

void HFSPlusReplayItemsMap::Insert(const HFSPlusReplayItem& item) {
  if (item.IsEmpty()) return;
  std::vector<HFSPlusReplayItem> covered;
  ForEachOverlap(item.volume_first, item.count, [&](const HFSPlusReplayItem& e) { covered.push_back(e); });
  for (const HFSPlusReplayItem& e : covered) {
    entries_.erase(e.volume_first);
    if (e.volume_first < item.volume_first) {
      const uint64_t head = item.volume_first - e.volume_first;
      entries_[e.volume_first] = {e.volume_first, e.journal_first, head};
    }
    if (e.volume_end() > item.volume_end()) {
      const uint64_t skip = item.volume_end() - e.volume_first;
      entries_[item.volume_end()] = {item.volume_end(), e.journal_first + skip, e.count - skip};
    }
  }
  entries_[item.volume_first] = item;
}

}  // namespace hfsplus
}  // namespace resizer
