// The block remapping of a JFS resize: RemapBlock, IsRemappedExtent, CountUnmappedPages and RemapPage over the counted views.
#include "fs/jfs/jfs_resize_remap.h"

#include "engine/engine_errors.h"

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

}  // namespace jfs
}  // namespace resizer
