// The inode-block rescue of an overlapping JFS resize: saves, moves and reads of source inode blocks around the destination's extent writes.
#include "fs/jfs/jfs_resize_inode_rescue.h"

#include "engine/engine_errors.h"

#include <iterator>

namespace resizer {
namespace jfs {
namespace {

// Plans, without any I/O of its own, where source inode blocks are kept while destination writes
// land on them. ReadExtent puts the places it hands out into the pool, and BeforeWrite draws on
// that pool for blocks about to be covered. Both update saved_ and owners_, which mirror each
// other, so calls must follow the order of the real reads and writes.
constexpr unsigned kSiteFile = 0x90100020;

}  // namespace

InodeBlockRescue::InodeBlockRescue(const std::map<uint32_t, uint32_t>* source_extents, uint32_t blocks_per_extent,
                                   std::optional<int64_t> destination_to_source, uint32_t source_blocks)
    : extents_(source_extents), bpe_(blocks_per_extent), shift_(destination_to_source), blocks_(source_blocks) {}

bool InodeBlockRescue::UnreadInodeBlock(uint32_t b) const {
  auto it = extents_->upper_bound(b);
  if (it == extents_->begin()) return false;
  it = std::prev(it);
  // The candidate is the last extent starting at or below b. With 4 blocks per extent and one at
  // 100, block 103 gives 3 and is inside, 104 gives 4 and is not.
  return b - it->first < bpe_ && read_.count(it->first) == 0;
}

uint32_t InodeBlockRescue::TakePoolBlock() {
  if (pool_.empty()) ThrowInternalError(1, kSiteFile, "Internal error: free inode blocks pool's empty in CopyInodes");
  const uint32_t q = *pool_.begin();
  pool_.erase(pool_.begin());
  return q;
}

std::vector<uint32_t> InodeBlockRescue::ReadExtent(uint32_t block) {
  std::vector<uint32_t> places;
  places.reserve(bpe_);
  for (uint32_t i = 0; i < bpe_; ++i) {
    const uint32_t b = block + i;
    auto it = saved_.find(b);
    uint32_t place = b;
    if (it != saved_.end()) {
      // The block's own place was given up to a destination write, so only the pool block becomes
      // free again.
      place = it->second;
      owners_.erase(place);
      saved_.erase(it);
    }
    // Its content is in memory now: the place may take a copy.
    if (shift_) pool_.insert(place);
    places.push_back(place);
  }
  read_.insert(block);
  return places;
}

std::vector<InodeBlockRescue::Copy> InodeBlockRescue::BeforeWrite(uint32_t block, uint32_t count) {
  std::vector<Copy> copies;
  if (!shift_) return copies;
  std::vector<uint32_t> covered;
  for (uint32_t i = 0; i < count; ++i) {
    const int64_t x = int64_t{block} + i + *shift_;
    if (x < 0 || x >= int64_t{blocks_}) continue;
    covered.push_back(static_cast<uint32_t>(x));
    // All covered blocks leave the pool before the loop below takes any, or a copy could land on a
    // block this same write destroys.
    pool_.erase(static_cast<uint32_t>(x));
  }
  for (const uint32_t x : covered) {
    // A copy held here moves on first.
    auto held = owners_.find(x);
    if (held != owners_.end()) {
      const uint32_t owner = held->second;
      owners_.erase(held);
      const uint32_t q = TakePoolBlock();
      copies.push_back({x, q});
      owners_[q] = owner;
      saved_[owner] = q;
    }
    // A block saved earlier is skipped, as its own place may already hold destination data.
    if (UnreadInodeBlock(x) && saved_.count(x) == 0) {
      const uint32_t q = TakePoolBlock();
      copies.push_back({x, q});
      saved_[x] = q;
      owners_[q] = x;
    }
  }
  return copies;
}

}  // namespace jfs
}  // namespace resizer
