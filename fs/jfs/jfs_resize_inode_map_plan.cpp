// The destination's inode side of a JFS resize: fixed pages, inode extents and inode-map pages placed and numbered, progress, the last extent's tail.
#include "fs/jfs/jfs_resize_inode_map_plan.h"

#include "engine/engine_errors.h"
#include "fs/jfs/jfs_structures.h"

#include <algorithm>

namespace resizer {
namespace jfs {
namespace {

// Plans the inode side of a resized volume in memory, writing nothing to disk. PrepareDestination
// must run first: it resets the block bitmap and seeds the layout with one inode extent and two
// inode-map pages, and PlanInodeMap refuses any other starting state. PlanInodeMap then places the
// remaining extents, numbers them and adds inode-map pages, recording each place in both the
// layout and the shared bitmap so that later steps avoid it. ProgressTotal and ExtentTail are
// plain arithmetic for the writing steps; ExtentTail only reads the bitmap.
constexpr unsigned kSiteFile = 0x90100010;
constexpr const char* kDefragText = "Internal error: Resize canceled: try JFS defragfs tool first";
constexpr uint32_t kMaxIags = 1032256;

// Takes [p, p + n) in `used`, which must be clear there.
void Take(Bitmap& used, uint32_t p, uint32_t n, unsigned site) {
  // The sum is widened to 64 bits so that a large p cannot wrap past the bounds test, which must
  // pass before the bits are counted.
  if (uint64_t{p} + n > used.End() || used.CountSet(p, p + n) != 0) throw CorruptBlockBitmap(site, kSiteFile);
  used.MarkRange(p, p + n, true);
}

bool IsClear(const Bitmap& used, uint32_t p, uint32_t n) {
  return uint64_t{p} + n <= used.End() && used.CountSet(p, p + n) == 0;
}

// The destination block on the sectors of source block b.
std::optional<uint32_t> SameSectors(const ResizeLayout& source, const ResizeLayout& destination, uint32_t b) {
  // Both layouts are compared in the common numbering. With offsets 0 for the source and 100 for
  // the destination, source block 150 becomes destination block 50, while source block 40 lies
  // before the destination and has no counterpart.
  const uint64_t position = uint64_t{b} + source.common_offset;
  if (position < destination.common_offset) return std::nullopt;
  const uint64_t d = position - destination.common_offset;
  if (d >= destination.blocks) return std::nullopt;
  return static_cast<uint32_t>(d);
}

// Inserting at the upper bound keeps the list ascending, which the check of its front page at the
// end of PlanInodeMap relies on.
void InsertSorted(std::vector<uint32_t>& pages, uint32_t p) { pages.insert(std::upper_bound(pages.begin(), pages.end(), p), p); }

}  // namespace

void PrepareDestination(ResizeLayout& destination, uint32_t fixed_metadata_end, Bitmap& destination_used) {
  const uint32_t bpp = destination.blocks_per_page, D = destination.first_data_block;
  // D < 2 * bpp is tested first because the subtraction after it is unsigned and would wrap. The
  // first extent has to fit between the fixed area and the two inode-map pages.
  if (D < 2 * bpp || fixed_metadata_end + destination.blocks_per_extent > D - 2 * bpp || D > destination.blocks)
    ThrowInternalError(1, kSiteFile, "Internal error: invalid JFS resize layout (destination: fixed area)");
  destination.imap_pages = {D - 2 * bpp, D - bpp};
  destination.inode_by_extent = {{fixed_metadata_end, 0}};
  // The reset drops whatever the caller had marked, so blocks may be taken in this bitmap only
  // after this call.
  destination_used.Reset(destination.blocks);
  destination_used.MarkRange(0, fixed_metadata_end, true);
  destination_used.MarkRange(D - 2 * bpp, D, true);
}

// The layout and the bitmap are changed as the plan grows, so after a throw both hold a partial
// plan and have to be prepared again before another attempt.
InodeMapPlan PlanInodeMap(const ResizeViews& views, const ResizeLayout& source, ResizeLayout& destination,
                          uint32_t used_inodes, uint32_t ag_size, Bitmap& destination_used) {
  const uint32_t bpe = destination.blocks_per_extent, bpp = destination.blocks_per_page;
  const uint32_t B = destination.blocks, D = destination.first_data_block;
  if (ag_size == 0 || used_inodes == 0 || destination.inode_by_extent.size() != 1 || destination.imap_pages.size() != 2)
    ThrowInternalError(2, kSiteFile, "Internal error: invalid JFS resize layout (destination: not prepared)");
  InodeMapPlan plan;
  // Rounded up: 33 used inodes need 2 extents, giving 64 backed inodes of which 31 are free.
  const uint32_t extents = (used_inodes + kInodesPerExtent - 1) / kInodesPerExtent;
  // x counts the extents still to place; the first one already stands in the layout.
  uint32_t x = extents - 1;
  plan.inode_count = extents * kInodesPerExtent;
  plan.free_inode_count = plan.inode_count - used_inodes;

  // 1. Source extents in the common area keep their sectors.
  if (source.common_end != 0 && !source.inode_by_extent.empty()) {
    const uint32_t lowest = source.inode_by_extent.begin()->first;
    for (auto it = source.inode_by_extent.lower_bound(source.common_start);
         x > 0 && it != source.inode_by_extent.end() && it->first < source.common_end; ++it) {
      if (it->first == lowest) continue;
      // The map is ascending by block, so once an extent crosses the end of the common area no
      // later one can fit either.
      if (uint64_t{it->first} + bpe > source.common_end) break;
      const std::optional<uint32_t> p = SameSectors(source, destination, it->first);
      if (!p || *p < D || uint64_t{*p} + bpe > B) continue;
      Take(destination_used, *p, bpe, 3);
      // The 0 is a placeholder for the first inode number; step 3 overwrites it once all extents
      // are known.
      destination.inode_by_extent[*p] = 0;
      --x;
    }
  }

  // 2. The others, one per group, in passes over the groups. The search's
  // first pass does not see what this plan took: a place it gives again is
  // stepped over, and the search starts afresh after each place taken (the
  // destination layout changed).
  uint32_t from = D;
  std::optional<ResizeViews::ExtentPlaces> places;
  for (uint64_t attempts = 0; x > 0; ++attempts) {
    // Bounds the loop even if the search keeps offering places that are already taken; the extents
    // left over then end in the refusal below.
    if (attempts > uint64_t{B} + 2 * (B / ag_size + 2)) break;
    if (!places) places.emplace(views.EnumerateExtentPlaces(from, bpe));
    const std::optional<uint32_t> p = places->Next();
    if (!p) break;
    if (*p < D || !IsClear(destination_used, *p, bpe)) continue;
    places.reset();
    Take(destination_used, *p, bpe, 4);
    destination.inode_by_extent[*p] = 0;
    --x;
    // Rounds up to the start of the next group: with groups of 8192 blocks, a place at 20000 lies
    // in group 2 and the search goes on from 24576. Past the end of the volume it wraps to D,
    // which begins another pass.
    const uint64_t next_group = (uint64_t{*p} + ag_size) / ag_size * ag_size;
    from = next_group > B ? D : static_cast<uint32_t>(next_group);
  }
  if (x > 0) ThrowInternalError(5, kSiteFile, kDefragText);
  // The map is keyed by block, so two extents on one place would show up here as a missing entry.
  if (destination.inode_by_extent.size() != extents) throw CorruptInodeBitmap(6, kSiteFile);

  // 3. Numbering, group by group; each group starts a new IAG.
  uint64_t iag = 0;
  const uint64_t groups = (uint64_t{B} + ag_size - 1) / ag_size;
  for (uint64_t g = 0; g < groups; ++g) {
    const uint64_t lo = g * ag_size, hi = lo + ag_size;
    auto it = destination.inode_by_extent.lower_bound(static_cast<uint32_t>(lo));
    if (it == destination.inode_by_extent.end()) break;
    uint64_t j = 0;
    for (; it != destination.inode_by_extent.end() && it->first < hi; ++it, ++j) {
      // In a first group of 130 extents, j = 129 gets inode 129 x 32 = 4128. That group uses 2
      // IAGs, so the next group with extents starts at 2 x 128 x 32 = 8192. A group without
      // extents uses no IAG.
      const uint64_t first = (iag * iag::kExtentsPerIag + j) * kInodesPerExtent;
      if (first > 0xFFFFFFFFu - kInodesPerExtent)
        ThrowInternalError(7, kSiteFile, "Internal error: calculated number of iag pages exceeds maximum");
      it->second = static_cast<uint32_t>(first);
      plan.extent_by_inode[it->second] = it->first;
    }
    iag += (j + iag::kExtentsPerIag - 1) / iag::kExtentsPerIag;
    if (iag > kMaxIags) ThrowInternalError(8, kSiteFile, "Internal error: calculated number of iag pages exceeds maximum");
  }
  // Places below D were refused above, so the prepared extent is still the lowest block and must
  // have received inode 0.
  if (plan.extent_by_inode.size() != extents || plan.extent_by_inode.begin()->first != 0)
    throw CorruptInodeBitmap(9, kSiteFile);
  plan.iags = static_cast<uint32_t>(iag);

  // 4. IAG pages beyond IAG 0.
  uint32_t missing = plan.iags > 0 ? plan.iags - 1 : 0;
  // The destination's control page and IAG 0 page are already placed, so the search for pages to
  // keep starts at the third entry.
  for (size_t i = 2; missing > 0 && i < source.imap_pages.size(); ++i) {
    const uint32_t p = source.imap_pages[i];
    if (p < source.common_start || uint64_t{p} + bpp > source.common_end) continue;
    const std::optional<uint32_t> q = SameSectors(source, destination, p);
    if (!q || *q < D || !IsClear(destination_used, *q, bpp)) continue;
    // Not on a planned inode extent either.
    const InodeExtentView extents_view(&destination);
    if (extents_view.FindNthSet(*q, 0, *q + bpp) != kBitNotFound) continue;
    Take(destination_used, *q, bpp, 10);
    InsertSorted(destination.imap_pages, *q);
    --missing;
  }
  for (uint64_t attempts = 0; missing > 0 && attempts <= uint64_t{B} / bpp + 2; ++attempts) {
    const std::optional<uint32_t> q = views.FindExtentPlace(from, bpp, 0);
    if (!q) break;
    if (*q >= D && IsClear(destination_used, *q, bpp)) {
      Take(destination_used, *q, bpp, 11);
      InsertSorted(destination.imap_pages, *q);
      --missing;
    }
    // The search moves on whether or not the place was taken, so a refused place is not offered
    // again at once.
    from = *q + bpp;
    if (from >= B) from = D;
  }
  if (missing > 0) ThrowInternalError(12, kSiteFile, kDefragText);
  if (destination.imap_pages.front() != D - 2 * bpp) ThrowInternalError(13, kSiteFile, "Internal error: invalid IAG block");

  // The inode copy marks the extents' blocks as it fills them.
  for (auto it = std::next(destination.inode_by_extent.begin()); it != destination.inode_by_extent.end(); ++it)
    destination_used.MarkRange(it->first, it->first + bpe, false);
  // The bitmap now shows the inode-map pages as used but not the inode extents, so whoever places
  // further blocks must also consult `inode_by_extent`.
  return plan;
}

uint64_t ProgressTotal(const ProgressInputs& in) {
  // Log pages are rounded down to a multiple of four: 10 pages count as 8.
  const uint64_t log_pages = uint64_t{in.log_length} * in.sectors_per_block / in.sectors_per_page / 4 * 4;
  const uint64_t pages = log_pages + in.in_place_directory_pages + in.index_pages + in.imap_pages;
  const uint64_t inode_blocks = (uint64_t{in.used_inodes} + in.inodes_per_block - 1) / in.inodes_per_block;
  const uint64_t inode_extent_blocks = (inode_blocks + in.blocks_per_extent - 1) / in.blocks_per_extent * in.blocks_per_extent;
  // The guard keeps a total of zero pages from wrapping. For 8 pages, 8 sectors per page and per
  // block, a fixed area of 100 blocks and 33 inodes (5 blocks, rounded up to 8), the sum is 7 x 8
  // + 108 x 8 + 2 = 922.
  return (pages > 0 ? pages - 1 : 0) * in.sectors_per_page +
         (uint64_t{in.fixed_metadata_end} + in.displaced_data + inode_extent_blocks) * in.sectors_per_block + 2;
}

std::pair<uint32_t, uint32_t> ExtentTail(uint32_t extent_block, uint32_t used_inodes, uint32_t inodes_per_block,
                                         uint32_t blocks_per_extent, const Bitmap& destination_used) {
  const uint64_t inode_blocks = (uint64_t{used_inodes} + inodes_per_block - 1) / inodes_per_block;
  // 33 inodes at 8 per block fill 5 blocks, so with 4 blocks per extent the last extent holds 1.
  // If it starts at block 1000, the result is {1001, 3}; with 32 inodes it is {1004, 0}.
  const uint32_t filled = static_cast<uint32_t>(inode_blocks % blocks_per_extent);
  if (filled == 0) return {extent_block + blocks_per_extent, 0};
  const uint32_t first = extent_block + filled, count = blocks_per_extent - filled;
  if (!IsClear(destination_used, first, count)) throw CorruptBlockBitmap(14, kSiteFile);
  return {first, count};
}

}  // namespace jfs
}  // namespace resizer
