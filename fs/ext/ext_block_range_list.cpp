// The logical-to-physical block map of one file: halving lookup, a cursor for sequential mapping, append and ordered insert.
#include "fs/ext/ext_block_range_list.h"

#include "engine/engine_errors.h"
#include "fs/ext/ext_structures.h"

#include <algorithm>
#include <utility>

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x40100180;

}  // namespace

void BlockRangeList::Reset() {
  std::vector<BlockRange>().swap(ranges_);
  Clear();
}

void BlockRangeList::Clear() {
  ranges_.clear();
  length_ = 0;
  mapped_ = 0;
  cursor_.reset();
}

const BlockRange& BlockRangeList::Range(uint32_t i) const {
  if (i >= ranges_.size()) ThrowInternalError(1, kSiteFile, "Internal error: invalid range index");
  return ranges_[i];
}

std::optional<uint32_t> BlockRangeList::Find(uint32_t logical) const {
  if (logical >= length_) return std::nullopt;
  // First range whose logical start is not below `logical`.
  const auto it = std::lower_bound(ranges_.begin(), ranges_.end(), logical,
                                   [](const BlockRange& r, uint32_t l) { return r.logical < l; });
  if (it != ranges_.begin() && std::prev(it)->Contains(logical))
    return static_cast<uint32_t>(std::prev(it) - ranges_.begin());
  if (it == ranges_.end()) return std::nullopt;
  return static_cast<uint32_t>(it - ranges_.begin());
}

uint32_t BlockRangeList::Map(uint32_t logical) const {
  if (logical >= length_) throw CorruptInode(2, kSiteFile);
  if (cursor_) {
    const BlockRange& r = ranges_[*cursor_];
    if (r.Contains(logical)) return r.physical + (logical - r.logical);
    if (*cursor_ + 1 < ranges_.size()) {
      const BlockRange& next = ranges_[*cursor_ + 1];
      if (next.Contains(logical)) {
        cursor_ = *cursor_ + 1;
        return next.physical + (logical - next.logical);
      }
    }
  }
  cursor_ = Find(logical);
  if (!cursor_) return 0;
  const BlockRange& r = ranges_[*cursor_];
  return r.Contains(logical) ? r.physical + (logical - r.logical) : 0;
}

void BlockRangeList::AppendBlock(uint32_t logical, uint32_t physical) {
  if (physical == 0) return;
  if (logical == ext::kMax32) throw CorruptInode(5, kSiteFile);  // its end would pass 2^32
  if (!ranges_.empty()) {
    BlockRange& last = ranges_.back();
    if (!last.no_merge && !last.uninitialized && last.end() == logical &&
        uint64_t{last.physical} + last.count == physical) {
      ++last.count;
      ++mapped_;
      length_ = std::max(length_, logical + 1);
      return;
    }
  }
  InsertRange(BlockRange{logical, physical, 1});
}

void BlockRangeList::InsertRange(const BlockRange& range) {
  if (range.count == 0 || range.end() > ext::kMax32) throw CorruptInode(3, kSiteFile);
  const auto it = std::lower_bound(ranges_.begin(), ranges_.end(), range.logical,
                                   [](const BlockRange& r, uint32_t l) { return r.logical < l; });
  if ((it != ranges_.end() && it->Overlaps(range)) || (it != ranges_.begin() && std::prev(it)->Overlaps(range)))
    throw CorruptInode(4, kSiteFile);
  ranges_.insert(it, range);
  cursor_.reset();
  mapped_ += range.count;
  length_ = std::max(length_, static_cast<uint32_t>(range.end()));
}

void BlockRangeList::Swap(BlockRangeList& other) { std::swap(*this, other); }

}  // namespace resizer
