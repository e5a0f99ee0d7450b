// The Ext layout allocator: runs of free blocks for a layout being placed, optionally kept off the blocks a source keeps in use.
#include "fs/ext/ext_metadata_allocator.h"

#include "engine/engine_errors.h"

#include <algorithm>
#include <optional>

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x401002A8;

// The first block of [from, end) that `b` marks, if any (none past its end).
std::optional<uint32_t> FirstMarked(const Bitmap& b, uint32_t from, uint32_t end) {
  const uint32_t stop = std::min<uint32_t>(end, b.End());
  if (from >= stop) return std::nullopt;
  const uint32_t at = b.FindNextSet(from, stop);
  if (at == kBitNotFound || at >= stop) return std::nullopt;
  return at;
}

// The first block after `from` that `b` leaves clear (its end when every
// block to it is marked); `from` is marked.
uint32_t PastMarked(const Bitmap& b, uint32_t from) {
  const uint32_t clear = b.FindNthClear(from, 0, b.End());
  return clear == kBitNotFound || clear > b.End() ? b.End() : clear;
}

}  // namespace

bool ExtMetadataAllocator::IsFree(uint32_t first, uint32_t count) const {
  return uint64_t{first} + count <= taken_.End() && !FirstMarked(taken_, first, first + count);
}

uint32_t ExtMetadataAllocator::AllocateRun(uint32_t count, uint32_t& cursor, uint32_t limit) {
  uint32_t start = cursor;
  for (;;) {
    if (uint64_t{start} + count > limit)
      ThrowInternalError(1, kSiteFile, "Internal error: allocation failed due to group limitation");
    const std::optional<uint32_t> taken = FirstMarked(taken_, start, start + count);
    if (!taken) break;
    start = *taken + 1;
  }
  taken_.MarkRange(start, start + count, true);
  cursor = start + count;
  return start;
}

uint32_t ExtMetadataAllocator::AllocateRunAvoiding(uint32_t count, uint32_t& cursor, uint32_t limit) {
  if (avoid_a_ != nullptr && avoid_b_ != nullptr) {
    for (uint32_t start = cursor; uint64_t{start} + count <= limit;) {
      const Bitmap* hit = &taken_;
      std::optional<uint32_t> taken = FirstMarked(taken_, start, start + count);
      if (!taken) taken = FirstMarked(*(hit = avoid_a_), start, start + count);
      if (!taken) taken = FirstMarked(*(hit = avoid_b_), start, start + count);
      if (!taken) {
        taken_.MarkRange(start, start + count, true);
        cursor = start + count;
        return start;
      }
      // A run starting on any block of the marked stretch that begins at
      // `taken` holds a marked block: the next start is past that stretch.
      start = PastMarked(*hit, *taken);
    }
  }
  return AllocateRun(count, cursor, limit);
}

}  // namespace resizer
