// The block remapping of a JFS resize: RemapBlock, IsRemappedExtent, CountUnmappedPages and RemapPage over the counted views.
#include "fs/jfs/jfs_resize_remap.h"

#include "engine/engine_errors.h"
#include "fs/jfs/jfs_structures.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace resizer {
namespace jfs {
namespace {

constexpr unsigned kSiteFile = 0x9010000B;

}  // namespace

uint32_t BlockRemap::RemapBlock(uint32_t b) const {
  if (b == 0 || b >= source_->blocks) ThrowInternalError(1, kSiteFile, "Internal error: invalid block in RemapBlock");
  if (!used_->Test(b)) ThrowInternalError(2, kSiteFile, "Internal error: free block in RemapBlock");
  const uint32_t pos = b + source_->common_offset;
  if (views_->ordinary_target().Test(pos)) return pos - destination_->common_offset;
  // NOTE: a used block that is neither on an ordinary destination block nor
  // displaced lies on a destination inode extent; ranking it among the
  // displaced blocks would give it the next displaced block's place.
  if (!views_->displaced_map().Test(pos)) ThrowInternalError(3, kSiteFile, "Internal error: invalid block in RemapBlock");
  const uint32_t k = views_->displaced_map().CountSet(0, pos);
  if (k >= views_->free_target_count()) ThrowInternalError(4, kSiteFile, "Internal error: invalid block in RemapBlock");
  const uint32_t p = views_->free_target_map().FindNthSet(0, k, kBitNotFound);
  if (p == kBitNotFound || p < destination_->common_offset) {
    ThrowInternalError(5, kSiteFile, "Internal error: invalid block after remap");
  }
  return p - destination_->common_offset;
}

bool BlockRemap::IsRemappedExtent(uint32_t b, uint32_t n) const {
  if (n == 0 || b < source_->first_data_block || uint64_t{b} + n > source_->blocks) {
    ThrowInternalError(6, kSiteFile, "Internal error: invalid etxent in IsRemappedExtent");
  }
  if (InCommonArea(b, n)) return true;
  const uint32_t r = RemapBlock(b);
  for (uint32_t i = 1; i < n; ++i) {
    if (RemapBlock(b + i) != uint64_t{r} + i) return false;
  }
  return true;
}

uint32_t BlockRemap::CountUnmappedPages(uint32_t limit, uint32_t planned) const {
  const uint32_t bpp = source_->blocks_per_page;
  uint32_t count = 0;
  for (uint64_t p = 0; p < limit;) {
    const uint32_t found = index_->FindNextSet(static_cast<uint32_t>(p), limit);
    if (found == kBitNotFound) break;
    if (!InCommonArea(found, bpp) && !IsRemappedExtent(found, bpp)) ++count;
    p = uint64_t{found} + bpp;
  }
  if (count > planned) ThrowInternalError(7, kSiteFile, "Internal error: invalid calculated reference page count");
  return count;
}

uint32_t BlockRemap::RemapPage(uint32_t b, uint32_t planned) const {
  const uint32_t bpp = source_->blocks_per_page;
  if (IsRemappedExtent(b, bpp)) return RemapBlock(b);
  const uint32_t k = CountUnmappedPages(b, planned);
  const std::optional<uint32_t> run = views_->FindFreePageRun(views_->remap_region_end(), bpp, k);
  if (!run) ThrowInternalError(8, kSiteFile, "Internal error: invalid calculated reference page count");
  return *run;
}

void BlockRemap::RemapDirTableSlots(uint8_t* slots, uint32_t capacity, uint32_t next_index, uint32_t first_entry,
                                    const Bitmap& data, uint32_t planned) const {
  const uint32_t bpp = source_->blocks_per_page;
  const uint32_t examined = next_index > first_entry ? std::min(capacity, next_index - first_entry) : 0;
  std::optional<std::pair<uint32_t, uint32_t>> last;  // the address examined before, and its page's place
  for (uint32_t i = 0; i < examined; ++i) {
    uint8_t* slot = slots + size_t{i} * 8;
    if (slot[1] == 0) continue;
    const uint8_t high = slot[3];
    const uint32_t a = Le32(slot + 4);
    if (a == 0 && high == 0) continue;
    // NOTE: a high byte would put the block beyond 32 bits, past any volume
    // this numbering holds: refused, not cut off.
    if (high != 0 || a < source_->first_data_block || a >= source_->blocks) throw CorruptDirectory(9, kSiteFile);
    if (!last || last->first != a) {
      if (uint64_t{a} + bpp > source_->blocks || data.CountSet(a, a + bpp) != bpp ||
          index_->CountSet(a, a + bpp) != bpp) {
        throw CorruptBlockBitmap(10, kSiteFile);
      }
      last = std::make_pair(a, RemapPage(a, planned));
    }
    slot[3] = 0;
    PutLe32(slot + 4, last->second);
  }
}

}  // namespace jfs
}  // namespace resizer
