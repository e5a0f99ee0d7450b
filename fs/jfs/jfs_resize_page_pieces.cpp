// The JFS resize's directory pages as the block mover's pieces pass: whole pages rewritten in place, cut ones from a rewritten copy.
#include "fs/jfs/jfs_resize_page_pieces.h"

#include <algorithm>
#include <cstring>

namespace resizer {
namespace jfs {

void PagePieces::Filter(uint32_t first, uint32_t count, uint8_t* data) {
  const uint32_t bpp = blocks_per_page_;
  const uint64_t end = uint64_t{first} + count;
  // The first page that can reach the piece starts at most bpp - 1 blocks before it.
  for (auto it = pages_.lower_bound(first >= bpp ? first - bpp + 1 : 0); it != pages_.end() && it->first < end; ++it) {
    const uint32_t p = it->first;
    const uint64_t page_end = uint64_t{p} + bpp;
    if (p >= first && page_end <= end) {
      rewrite_(data + size_t{p - first} * block_bytes_, it->second);
      continue;
    }
    auto held = cut_.find(p);
    if (held == cut_.end()) {
      Held h{AlignedBuffer(size_t{bpp} * block_bytes_, 4096), bpp};
      read_(p, bpp, h.page.Get());
      rewrite_(h.page.Get(), it->second);
      held = cut_.emplace(p, std::move(h)).first;
    }
    const uint32_t from = std::max(p, first);
    const uint32_t to = static_cast<uint32_t>(std::min(page_end, end));
    std::memcpy(data + size_t{from - first} * block_bytes_, held->second.page.At(size_t{from - p} * block_bytes_),
                size_t{to - from} * block_bytes_);
    held->second.left -= to - from;
    if (held->second.left == 0) cut_.erase(held);
  }
}

}  // namespace jfs
}  // namespace resizer
