// The bottom-up JFS xtree builder: leaf packing, page closing level by level, the root.
#include "fs/jfs/jfs_xtree_builder.h"

#include "engine/engine_errors.h"
#include "fs/jfs/jfs_structures.h"

#include <cstring>

namespace resizer {
namespace jfs {
namespace {

// Packs extents, given in file order, into xtree pages from the leaves up. Each level gathers
// entries in one cached page; Flush closes a page into an entry of the level above and goes on
// upward until it meets the root or a page with room left. When the root level outgrows its
// capacity, the root moves up a level. A closed page is held back until the next one on its level
// has a block, so that both sibling links are known when it is written. Finish comes last and
// closes the partly filled pages.
constexpr unsigned kSiteFile = 0x90100012;

}  // namespace

void PutXad(uint8_t* p, uint8_t flags, uint64_t offset, uint32_t length, uint32_t address) {
  std::memset(p, 0, kXadSize);
  p[0] = flags;
  // Bits 32 to 39 of the offset go here and the rest into the low word: 0x123456789 is stored as
  // 0x01 and 0x23456789.
  p[3] = static_cast<uint8_t>(offset >> 32);
  PutLe32(p + 4, static_cast<uint32_t>(offset));
  PutPxd(p + 8, length, address);
}

uint64_t XadOffset(const uint8_t* p) { return (uint64_t{p[3]} << 32) | Le32(p + 4); }

XtreeBuilder::XtreeBuilder(uint16_t root_capacity, uint32_t root_level, uint32_t blocks_per_page, Pages pages)
    : root_capacity_(root_capacity), root_level_(root_level), bpp_(blocks_per_page), pages_(std::move(pages)) {
  // The header takes two slots and a root needs room for one entry, hence at least 3; 256 slots
  // fill a 4096-byte page.
  if (root_level_ >= kLevels || root_capacity_ < 3 || root_capacity_ > 256)
    ThrowInternalError(1, kSiteFile, "Internal error: root level exeeds maximum in FlushXtreePageCache");
  (void)Page(0);
  (void)Page(root_level_);
}

void XtreeBuilder::SetRootHeader(const uint8_t* header) { std::memcpy(Page(root_level_), header, 32); }

void XtreeBuilder::AddExtent(uint8_t flags, uint64_t offset, uint32_t length, uint32_t address) {
  if (counts_[0] >= kLeafEntries) Flush(0, false);
  PutXad(Page(0) + (size_t{counts_[0]} + 2) * kXadSize, flags, offset, length, address);
  ++counts_[0];
}

bool XtreeBuilder::ExtendLast(uint64_t offset, uint32_t address) {
  if (counts_[0] == 0) return false;
  // Entry i sits in slot i + 2, so the last one is in slot count + 1. An extent at offset 10,
  // address 500 and length 3 grows to 4 for offset 13 with address 503; the 24-bit length stops it
  // at 0xFFFFFF.
  uint8_t* last = Page(0) + (size_t{counts_[0]} + 1) * kXadSize;
  const XadView x{last};
  if (x.length() >= 0xFFFFFFu || uint64_t{x.address()} + x.length() != address ||
      XadOffset(last) + x.length() != offset)
    return false;
  PutPxd(last + 8, x.length() + 1, x.address());
  return true;
}

void XtreeBuilder::Finish() {
  Flush(0, true);
  // Must follow the flush, which may still give held pages a next sibling. What is held now is the
  // last page of its level.
  for (uint32_t level = 0; level < kLevels; ++level) WriteHeld(level, 0);
}

void XtreeBuilder::WriteHeld(uint32_t level, uint32_t next) {
  if (!held_block_[level]) return;
  uint8_t* page = held_ + size_t{level} * 4096;
  PutLe64(page + xt::kNext, next);
  const uint32_t block = *held_block_[level];
  held_block_[level].reset();
  pages_.write_page(block, page);
}

void XtreeBuilder::Flush(uint32_t start, bool final) {
  for (uint32_t level = start; level < kLevels; ++level) {
    uint8_t* page = Page(level);
    const uint16_t n = counts_[level];
    if (n == 0 && level < root_level_) continue;
    page[xt::kFlags] = static_cast<uint8_t>(kXtreeIndexFlag | (level == 0 ? kTreeLeafFlag : kTreeInternalFlag));
    PutLe16(page + xt::kNextIndex, static_cast<uint16_t>(n + 2));
    PutLe16(page + xt::kMaxEntries, level == root_level_ ? root_capacity_ : 256);
    if (level == 0) {
      if (n == 0) ThrowInternalError(2, kSiteFile, "Internal error: invalid base level xad count in FlushXtreePageCache");
      uint64_t end = 0;
      for (uint16_t i = 0; i < n; ++i) {
        const uint8_t* x = page + (size_t{i} + 2) * kXadSize;
        const uint32_t length = XadView{x}.length();
        if (i > 0 && XadOffset(x) < end)
          ThrowInternalError(3, kSiteFile, "Internal error: corrupt xad sequence in FlushXtreePageCache");
        end = XadOffset(x) + length;
        block_counter_ += length;
      }
    }
    if (level == root_level_) {
      if (n == 0) ThrowInternalError(4, kSiteFile, "Internal error: invalid root level xad count in FlushXtreePageCache");
      // With 18 slots the root holds up to 16 entries; 17 would need 19 slots and send the root
      // one level up.
      if (n + 2u <= root_capacity_) {
        page[xt::kFlags] |= kTreeRootFlag;
        return;
      }
      if (level + 1 >= kLevels)
        ThrowInternalError(5, kSiteFile, "Internal error: root level exeeds maximum in FlushXtreePageCache");
      root_level_ = level + 1;
      uint8_t* above = Page(root_level_);
      // The root header travels up with the root, so the one from SetRootHeader survives a change
      // of level.
      std::memcpy(above, page, 32);
      above[xt::kFlags] = static_cast<uint8_t>(kXtreeIndexFlag | kTreeInternalFlag | kTreeRootFlag);
      PutLe16(above + xt::kNextIndex, 3);
      PutLe16(page + xt::kMaxEntries, 256);
      page[xt::kFlags] &= static_cast<uint8_t>(~kTreeRootFlag);
    }
    if (n + 2u != Le16(page + xt::kMaxEntries) && !final) return;
    uint32_t block = 0;
    const uint64_t first_offset = XadOffset(page + 2 * kXadSize);
    ++pages_closed_;
    if (pages_.take_page) {
      const std::optional<uint32_t> taken = pages_.take_page();
      if (!taken) ThrowInternalError(6, kSiteFile, "Internal error: invalid calculated reference page count");
      block = *taken;
    }
    if (pages_.write_page) {
      // NOTE: the index flag (0x80) belongs to the root in the inode only.
      page[xt::kFlags] = level == 0 ? kTreeLeafFlag : kTreeInternalFlag;
      std::memset(page + xt::kNext, 0, 16);
      // The previous sibling must be read before WriteHeld, which clears held_block_ for this
      // level.
      if (held_block_[level]) PutLe64(page + xt::kNext + 8, *held_block_[level]);
      PutPxd(page + xt::kSelf, bpp_, block);
      WriteHeld(level, block);
      std::memcpy(held_ + size_t{level} * 4096, page, 4096);
      held_block_[level] = block;
    }
    block_counter_ += bpp_;
    std::memset(page, 0, 4096);
    counts_[level] = 0;
    // The parent entry carries the first offset below it. The level above exists, because a page
    // that closes is below the root.
    PutXad(Page(level + 1) + (size_t{counts_[level + 1]} + 2) * kXadSize, 0, first_offset, bpp_, block);
    ++counts_[level + 1];
  }
}

}  // namespace jfs
}  // namespace resizer
