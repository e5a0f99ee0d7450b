// The bottom-up builder of a JFS xtree: extents packed into full leaf pages, each page closed into the level above it, the top level becoming the root once it fits; in a counting mode that only counts the pages a tree will need.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>

namespace resizer {
namespace jfs {

// One xad: flag byte at 0, 40-bit offset (high byte at 3, low word at 4),
// 24-bit length at 8, 40-bit address (high byte at 11, low word at 12).
void PutXad(uint8_t* p, uint8_t flags, uint64_t offset, uint32_t length, uint32_t address);
uint64_t XadOffset(const uint8_t* p);

// Builds one tree. Extents are added in file order at level 0; a level's page
// is closed when it is full (or at the end) and becomes an entry of the level
// above; the level that fits in the root (`root_capacity` slots, header
// included) becomes the root. The tree keeps at least `root_level` levels
// below its root.
//
// A closed page takes the block `take_page` gives (0 without one), and
// `write_page` writes it (self pxd set, flagged leaf 0x02 or internal 0x04
// as the kernel writes pages below the root, linked to the pages before and
// after it on its level: each is written once the next one of its level has
// its block, the last ones by Finish); with no `write_page` the builder only
// counts (`pages_closed`).
// `block_counter` holds the data blocks of the extents and bpp per page.
// Faults: "Internal error: invalid base level xad count in
// FlushXtreePageCache" (a leaf closed empty), "corrupt xad sequence in
// FlushXtreePageCache" (an extent before the end of the one before it),
// "invalid root level xad count in FlushXtreePageCache", "root level exeeds
// maximum in FlushXtreePageCache" (a sixth level), "invalid calculated
// reference page count" (take_page gave none).
// Not safe for concurrent use.
class XtreeBuilder {
 public:
  static constexpr uint32_t kLevels = 5;
  static constexpr uint16_t kLeafEntries = 254;

  struct Pages {
    std::function<std::optional<uint32_t>()> take_page;
    std::function<void(uint32_t block, uint8_t* page)> write_page;
  };

  XtreeBuilder(uint16_t root_capacity, uint32_t root_level, uint32_t blocks_per_page, Pages pages);

  // The root header (32 bytes) the root level's page starts from.
  void SetRootHeader(const uint8_t* header);
  // Adds an extent after the last one; flushes a full leaf first.
  void AddExtent(uint8_t flags, uint64_t offset, uint32_t length, uint32_t address);
  // Grows the last extent by one block when `address` and `offset` continue
  // it; returns whether it did.
  bool ExtendLast(uint64_t offset, uint32_t address);
  bool empty() const { return counts_[0] == 0 && pages_closed_ == 0; }
  // Closes the tree. The root's header and entries are at root(), its entry
  // count at root_entries().
  void Finish();

  const uint8_t* root() const { return Page(root_level_); }
  uint16_t root_entries() const { return counts_[root_level_]; }
  uint32_t root_level() const { return root_level_; }
  uint64_t block_counter() const { return block_counter_; }
  uint32_t pages_closed() const { return pages_closed_; }

 private:
  // A level's page is zeroed when it is first used: most trees use one.
  uint8_t* Page(uint32_t level) {
    uint8_t* page = cache_ + size_t{level} * 4096;
    if ((zeroed_ & (1u << level)) == 0) {
      std::memset(page, 0, 4096);
      zeroed_ |= 1u << level;
    }
    return page;
  }
  // NOTE: only the root level's page is read through this, which the
  // constructor and every change of the root level have zeroed.
  const uint8_t* Page(uint32_t level) const { return cache_ + size_t{level} * 4096; }
  void Flush(uint32_t start, bool final);
  // Writes the page held at `level` with `next` as its next sibling.
  void WriteHeld(uint32_t level, uint32_t next);

  uint8_t cache_[kLevels * 4096];
  uint32_t zeroed_ = 0;  // bit L: the page of level L has been zeroed
  // The last closed page of each level, not yet written: its next sibling
  // is not known until the following page closes.
  uint8_t held_[kLevels * 4096];
  std::optional<uint32_t> held_block_[kLevels];
  uint16_t counts_[kLevels] = {};
  uint16_t root_capacity_;
  uint32_t root_level_;
  uint32_t bpp_;
  Pages pages_;
  uint64_t block_counter_ = 0;
  uint32_t pages_closed_ = 0;
};

}  // namespace jfs
}  // namespace resizer
