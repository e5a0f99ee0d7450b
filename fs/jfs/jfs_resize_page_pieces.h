// The JFS resize's directory pages as the block mover's pieces pass: each page rewritten once, whole or across the pieces a batch cuts it into.
#pragma once

#include "engine/buffers.h"

#include <cstdint>
#include <functional>
#include <map>

namespace resizer {
namespace jfs {

// The block mover copies blocks in pieces cut where its batches end, so a
// directory page of several blocks may reach the filter in two pieces (in
// either order: a run copied from its last block down comes back first).
// A page the piece holds whole is rewritten in place. A cut page is read
// whole from the source at its first piece, before any of its blocks is
// written, rewritten once, and every piece takes its own blocks from that
// copy, which is dropped when its last block has passed.
//
// Not safe for concurrent use: the mover's reading thread calls Filter.
class PagePieces {
 public:
  // Rewrites one page (blocks_per_page blocks) for its destination block.
  using Rewrite = std::function<void(uint8_t* page, uint32_t destination)>;
  // Reads `count` source blocks from `first`.
  using Reader = std::function<void(uint32_t first, uint32_t count, uint8_t* out)>;

  PagePieces(uint32_t block_bytes, uint32_t blocks_per_page, Rewrite rewrite, Reader read)
      : block_bytes_(block_bytes), blocks_per_page_(blocks_per_page), rewrite_(std::move(rewrite)), read_(std::move(read)) {}

  // The page at source block `first` goes to destination block `destination`.
  void Add(uint32_t first, uint32_t destination) { pages_.emplace(first, destination); }
  // `count` source blocks from `first` in `data`: the blocks of pages among
  // them become their rewritten bytes.
  void Filter(uint32_t first, uint32_t count, uint8_t* data);
  // Cut pages some of whose blocks have not passed yet.
  size_t held() const { return cut_.size(); }

 private:
  struct Held {
    AlignedBuffer page;
    uint32_t left = 0;  // blocks still to hand out
  };
  uint32_t block_bytes_;
  uint32_t blocks_per_page_;
  Rewrite rewrite_;
  Reader read_;
  std::map<uint32_t, uint32_t> pages_;
  std::map<uint32_t, Held> cut_;
};

}  // namespace jfs
}  // namespace resizer
