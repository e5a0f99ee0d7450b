// The planning steps of a JFS resize: displaced region, page-run check and in-place directory pages, each refusing before any write.
#include "fs/jfs/jfs_resize_plan.h"

#include "engine/engine_errors.h"

namespace resizer {
namespace jfs {
namespace {

// Checks that free space suffices and counts the directory pages that need no move, throwing where
// a check fails. SetDisplacedRegion stores its result in the views; the other two functions only
// read them.
constexpr unsigned kSiteFile = 0x9010000D;
constexpr const char* kDefragText = "Internal error: Resize canceled: try JFS defragfs tool first";

}  // namespace

void SetDisplacedRegion(ResizeViews& views) {
  const std::optional<uint32_t> end = views.DisplacedRegionEnd();
  if (!end) ThrowInternalError(1, kSiteFile, kDefragText);
  views.set_remap_region_end(*end);
}

void RequirePageRuns(const ResizeViews& views, uint32_t pages, uint32_t bpp) {
  if (pages == 0) return;
  // Ranks start at 0, so finding the run of rank pages - 1 shows that the earlier ones exist too:
  // 3 pages ask for rank 2.
  if (!views.FindFreePageRun(0, bpp, pages - 1)) ThrowInternalError(2, kSiteFile, kDefragText);
}

uint32_t CountInPlaceDirectoryPages(const ResizeViews& views, const ResizeLayout& source, const Bitmap& index,
                                    const Bitmap& data) {
  const uint32_t bpp = source.blocks_per_page;
  uint32_t in_place = 0;
  for (uint64_t p = 0; p < index.End();) {
    const uint32_t page = index.FindNextSet(static_cast<uint32_t>(p), kBitNotFound);
    if (page == kBitNotFound) break;
    // The end is tested first, so CountSet is not asked about a range past the bitmap.
    if (uint64_t{page} + bpp > index.End() || index.CountSet(page, page + bpp) != bpp) {
      ThrowInternalError(3, kSiteFile, "Internal error: incomplete dir page found");
    }
    // The views count in common positions, while index and data use the source's own block
    // numbers.
    const uint64_t position = uint64_t{page} + source.common_offset;
    if (data.CountSet(page, page + bpp) == bpp &&
        CountSetInView(views.ordinary_target(), static_cast<uint32_t>(position), static_cast<uint32_t>(position + bpp)) ==
            bpp) {
      ++in_place;
    }
    p = uint64_t{page} + bpp;
  }
  return in_place;
}

}  // namespace jfs
}  // namespace resizer
