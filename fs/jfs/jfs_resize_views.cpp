// The block views of a JFS resize: layout checks, the inode-extent and ordinary-block predicates, the counted composed views and the free-run searches.
#include "fs/jfs/jfs_resize_views.h"

#include "engine/engine_errors.h"

#include <algorithm>
#include <string>

namespace resizer {
namespace jfs {
namespace {

// Goes with every fault raised here as its file code. The site numbers beside it stay distinct: 1
// to 8 for the layout checks, 9 to 11 for reading a counted view before Count().
constexpr unsigned kSiteFile = 0x9010000A;

// Never returns, so the checks in ValidateResizeLayout run one after another, and each may rely on
// the ones before it having passed.
[[noreturn]] void LayoutFault(unsigned site, const char* side, const char* what) {
  const std::string text = std::string("Internal error: invalid JFS resize layout (") + side + ": " + what + ")";
  ThrowInternalError(site, kSiteFile, text.c_str());
}

// The extent whose start is the greatest at or below b, or end().
std::map<uint32_t, uint32_t>::const_iterator ExtentAtOrBelow(const std::map<uint32_t, uint32_t>& extents,
                                                             uint32_t b) {
  // upper_bound gives the first start above b, so the entry before it is the greatest start at or
  // below b. If upper_bound is already begin(), no such entry exists.
  auto it = extents.upper_bound(b);
  if (it == extents.begin()) return extents.end();
  return std::prev(it);
}

// Calls visit(from, to) for each run of set bits of `bits`, in order.
template <class Visit>
void ForEachRun(const Bitmap& bits, Visit&& visit) {
  const uint32_t end = bits.End();
  // Runs are half-open. With bits 3, 4, 5 and 9 set and End() at 10, the visits are (3, 6) and (9,
  // 10). The second run finds no clear bit, so it is closed at End().
  for (uint32_t b = bits.FindNextSet(0, end); b < end;) {
    const uint32_t clear = bits.FindNthClear(b, 0, end);
    const uint32_t to = clear == kBitNotFound ? end : clear;
    visit(b, to);
    if (to >= end) break;
    b = bits.FindNextSet(to, end);
  }
}

}  // namespace

// Equality passes in the range checks: a first data block equal to the block count means an empty
// data area, which Count() guards against before marking.
void ValidateResizeLayout(const ResizeLayout& layout, const char* side) {
  if (layout.blocks_per_page == 0 || layout.blocks_per_extent == 0) LayoutFault(1, side, "zero blocks per page or extent");
  if (layout.first_data_block > layout.blocks) LayoutFault(2, side, "first data block beyond the block count");
  // Keeps every common position below kBitNotFound, so a position can be held in 32 bits without
  // being mistaken for the "none" value.
  if (uint64_t{layout.blocks} + layout.common_offset >= kBitNotFound) LayoutFault(3, side, "common offset too large");
  for (size_t i = 0; i < layout.imap_pages.size(); ++i) {
    const uint32_t p = layout.imap_pages[i];
    if (uint64_t{p} + layout.blocks_per_page > layout.blocks) LayoutFault(4, side, "inode-map page beyond the volume");
    // Demands a distance of at least one page between starts, so pages may touch but not overlap.
    // InImapPage depends on this, since it looks only at the nearest page start at or below a
    // block.
    if (i > 0 && p < uint64_t{layout.imap_pages[i - 1]} + layout.blocks_per_page) {
      LayoutFault(5, side, "inode-map pages not ascending");
    }
  }
  uint64_t previous_end = 0;
  for (const auto& [start, first_inode] : layout.inode_by_extent) {
    (void)first_inode;
    if (uint64_t{start} + layout.blocks_per_extent > layout.blocks) LayoutFault(6, side, "inode extent beyond the volume");
    // The map is already ordered by start, so comparing with the previous end is enough to catch
    // an overlap. The lookups that examine a single extent per block depend on there being none.
    if (start < previous_end) LayoutFault(7, side, "inode extents overlap");
    previous_end = uint64_t{start} + layout.blocks_per_extent;
  }
  if (layout.common_start > layout.common_end || layout.common_end > layout.blocks) {
    LayoutFault(8, side, "common area outside the volume");
  }
}

// ---- InodeExtentView -----------------------------------------------------------

bool InodeExtentView::Test(uint32_t b) const {
  // from_ is 0 when extents below the first data block count too, otherwise the first data block.
  // Blocks under it read as clear even if an extent covers them.
  if (b < from_ || b >= layout_->blocks) return false;
  auto it = ExtentAtOrBelow(layout_->inode_by_extent, b);
  return it != layout_->inode_by_extent.end() && b - it->first < layout_->blocks_per_extent;
}

// n counts from zero. With 4-block extents at 8 and 20, from = 10 and n = 3, the first extent
// offers 10 and 11, which leaves 1 to step over, so the second gives 21.
uint32_t InodeExtentView::FindNthSet(uint32_t from, uint32_t n, uint32_t to) const {
  from = std::max(from, from_);
  to = std::min(to, layout_->blocks);
  if (from >= to) return kBitNotFound;
  const uint32_t bpe = layout_->blocks_per_extent;
  auto it = ExtentAtOrBelow(layout_->inode_by_extent, from);
  // With no extent at or below `from`, the first set block can only be in a later extent, so the
  // walk starts at the lowest one.
  if (it == layout_->inode_by_extent.end()) it = layout_->inode_by_extent.begin();
  uint64_t left = n;
  for (; it != layout_->inode_by_extent.end() && it->first < to; ++it) {
    const uint64_t lo = std::max<uint64_t>(it->first, from);
    const uint64_t hi = std::min<uint64_t>(uint64_t{it->first} + bpe, to);
    // The extent at or below `from` may end before it and then contributes nothing. Without this
    // skip, the unsigned hi - lo would wrap to a huge length.
    if (lo >= hi) continue;
    if (left < hi - lo) return static_cast<uint32_t>(lo + left);
    left -= hi - lo;
  }
  return kBitNotFound;
}

// ---- OrdinaryBlockView ---------------------------------------------------------

bool OrdinaryBlockView::InImapPage(uint32_t b) const {
  const std::vector<uint32_t>& pages = layout_->imap_pages;
  // Relies on imap_pages being ascending. The page before the upper bound is the only one that can
  // hold b, and the subtraction cannot go below zero.
  auto it = std::upper_bound(pages.begin(), pages.end(), b);
  if (it == pages.begin()) return false;
  return b - *std::prev(it) < layout_->blocks_per_page;
}

bool OrdinaryBlockView::Test(uint32_t b) const {
  if (b < layout_->first_data_block || b >= layout_->blocks) return false;
  return !InImapPage(b) && !extents_.Test(b);
}

// ---- ResizeViews ----------------------------------------------------------------

ResizeViews::ResizeViews(const ResizeLayout* source, const Bitmap* source_used, const Bitmap* source_data,
                         const ResizeLayout* destination)
    : source_(source),
      destination_(destination),
      used_bits_(source_used),
      data_bits_(source_data),
      source_extent_base_(source, true),
      ordinary_target_base_(destination),
      target_extent_base_(destination),
      source_used_(source_used, source->common_offset),
      source_data_(source_data, source->common_offset),
      source_extent_(&source_extent_base_, source->common_offset),
      ordinary_target_(&ordinary_target_base_, destination->common_offset),
      target_extent_(&target_extent_base_, destination->common_offset),
      remap_region_end_(destination->first_data_block) {
  // The initialisers above already read both layouts, so neither pointer may be null. The source
  // is checked only here, while Count() checks the destination again.
  ValidateResizeLayout(*source, "source");
  ValidateResizeLayout(*destination, "destination");
}

// Paints whole runs into plain bitmaps, then wraps them in offset windows and counted maps. The
// bitmaps must be complete before the counted maps are built and the totals taken.
void ResizeViews::Count() {
  ValidateResizeLayout(*destination_, "destination");
  const ResizeLayout& s = *source_;
  const ResizeLayout& d = *destination_;
  const uint32_t s_offset = s.common_offset, d_offset = d.common_offset;
  // Free-target: D's ordinary blocks (its data area without inode-map pages
  // and inode extents) without the positions of S's used blocks and of every
  // S inode extent.
  free_target_bits_.Reset(d.blocks);
  if (d.first_data_block < d.blocks) free_target_bits_.MarkRange(d.first_data_block, d.blocks, true);
  // Clamps to the bitmap and drops empty ranges, because source runs carried over to destination
  // numbering can reach past the destination's last block or lie wholly beyond it.
  const auto clear = [this](uint64_t from, uint64_t to) {
    to = std::min<uint64_t>(to, free_target_bits_.End());
    if (from < to) free_target_bits_.MarkRange(static_cast<uint32_t>(from), static_cast<uint32_t>(to), false);
  };
  for (const uint32_t p : d.imap_pages) clear(p, uint64_t{p} + d.blocks_per_page);
  for (const auto& [e, first] : d.inode_by_extent) {
    (void)first;
    clear(e, uint64_t{e} + d.blocks_per_extent);
  }
  // An S block b lies on D block b + s_offset - d_offset.
  const auto on_destination = [&](uint64_t b) { return static_cast<int64_t>(b + s_offset) - int64_t{d_offset}; };
  for (const auto& [e, first] : s.inode_by_extent) {
    (void)first;
    // Signed, because a source block can lie before destination block 0. With source offset 0,
    // destination offset 100 and a 4-block extent at 98, the range is [-2, 2), and only
    // destination blocks 0 and 1 are cleared.
    const int64_t at = on_destination(e), end = at + s.blocks_per_extent;
    if (end > 0) clear(static_cast<uint64_t>(std::max<int64_t>(at, 0)), static_cast<uint64_t>(end));
  }
  // Used blocks are taken run by run: a search per run, not per block.
  const Bitmap& used = *used_bits_;
  ForEachRun(used, [&](uint32_t from, uint32_t to) {
    const int64_t at = on_destination(from), end = on_destination(to);
    if (end > 0) clear(static_cast<uint64_t>(std::max<int64_t>(at, 0)), static_cast<uint64_t>(end));
  });
  // Displaced: S's used (or data) blocks on no ordinary D block and no D
  // inode extent. Those D blocks are D's data area without its inode-map
  // pages, with its inode extents there added back; everything off D is
  // displaced.
  Bitmap kept(d.blocks);
  if (d.first_data_block < d.blocks) kept.MarkRange(d.first_data_block, d.blocks, true);
  for (const uint32_t p : d.imap_pages) kept.MarkRange(p, std::min<uint64_t>(uint64_t{p} + d.blocks_per_page, d.blocks), false);
  // Must follow the clearing of the inode-map pages: a block in a destination inode extent is
  // never displaced, so the extents have the last word.
  for (const auto& [e, first] : d.inode_by_extent) {
    (void)first;
    // Cut at the first data block because the target-extent view ignores extents below it. Source
    // blocks lying there therefore count as displaced.
    const uint64_t lo = std::max(e, d.first_data_block), hi = std::min<uint64_t>(uint64_t{e} + d.blocks_per_extent, d.blocks);
    if (lo < hi) kept.MarkRange(static_cast<uint32_t>(lo), static_cast<uint32_t>(hi), true);
  }
  // S blocks [on_lo, on_hi) lie on D's blocks.
  const int64_t delta = int64_t{s_offset} - int64_t{d_offset};
  // With source offset 0, destination offset 100 and 1000 destination blocks, delta is -100 and
  // the range is [100, 1100): source block 100 lies on destination block 0.
  const int64_t on_lo = std::max<int64_t>(0, -delta), on_hi = std::max<int64_t>(0, int64_t{d.blocks} - delta);
  // Common positions stop below kBitNotFound: S blocks from there on are left out.
  const int64_t s_limit = int64_t{kBitNotFound} - s_offset;
  const auto displaced = [&](const Bitmap& from, Bitmap& bits) {
    bits.Reset(from.End());
    const auto mark = [&bits](int64_t lo, int64_t hi) {
      if (lo < hi) bits.MarkRange(static_cast<uint32_t>(lo), static_cast<uint32_t>(hi), true);
    };
    ForEachRun(from, [&](uint32_t run_from, uint32_t run_to) {
      const int64_t lo = run_from, hi = std::min<int64_t>(run_to, s_limit);
      // The parts of the run before and after the destination are displaced without consulting
      // `kept`. mark() ignores the reversed ranges that arise when the run has no such part.
      mark(lo, std::min(hi, on_lo));
      mark(std::max(lo, on_hi), hi);
      // On D: displaced where `kept` is clear.
      const int64_t a = std::max(lo, on_lo), b = std::min(hi, on_hi);
      // Meaningful only when a < b. For a run with no block on the destination, the loop below
      // does not start and this value goes unused.
      const auto d_end = static_cast<uint32_t>(b + delta);
      // Each turn marks one stretch that is clear in `kept`. With delta -100, a run [150, 160) and
      // destination blocks 53 to 55 clear, c is 53 and k is 56, so source blocks 153 to 155 are
      // marked and the search resumes at 156.
      for (int64_t x = a; x < b;) {
        const uint32_t c = kept.FindNthClear(static_cast<uint32_t>(x + delta), 0, d_end);
        if (c == kBitNotFound) break;
        const uint32_t k = kept.FindNthSet(c, 0, d_end);
        const int64_t stop = k == kBitNotFound ? b : int64_t{k} - delta;
        mark(int64_t{c} - delta, stop);
        x = stop;
      }
    });
  };
  displaced(used, displaced_bits_);
  displaced(*data_bits_, displaced_data_bits_);
  // Each window adds the offset of the side whose numbering its bitmap uses, so free-target and
  // displaced positions can be compared directly.
  free_target_ = std::make_unique<FreeTarget>(&free_target_bits_, d_offset);
  displaced_ = std::make_unique<Displaced>(&displaced_bits_, s_offset);
  displaced_data_ = std::make_unique<Displaced>(&displaced_data_bits_, s_offset);
  free_target_map_ = std::make_unique<CountedBitmap<FreeTarget>>(free_target_.get());
  displaced_map_ = std::make_unique<CountedBitmap<Displaced>>(displaced_.get());
  displaced_data_map_ = std::make_unique<CountedBitmap<Displaced>>(displaced_data_.get());
  free_target_count_ = free_target_map_->CountSet(0, kBitNotFound);
  displaced_count_ = displaced_map_->CountSet(0, kBitNotFound);
  displaced_data_count_ = displaced_data_map_->CountSet(0, kBitNotFound);
}

const CountedBitmap<ResizeViews::FreeTarget>& ResizeViews::free_target_map() const {
  if (!free_target_map_) ThrowInternalError(9, kSiteFile, "Internal error: JFS resize views not counted");
  return *free_target_map_;
}

const CountedBitmap<ResizeViews::Displaced>& ResizeViews::displaced_map() const {
  if (!displaced_map_) ThrowInternalError(10, kSiteFile, "Internal error: JFS resize views not counted");
  return *displaced_map_;
}

const CountedBitmap<ResizeViews::Displaced>& ResizeViews::displaced_data_map() const {
  if (!displaced_data_map_) ThrowInternalError(11, kSiteFile, "Internal error: JFS resize views not counted");
  return *displaced_data_map_;
}

std::optional<uint32_t> ResizeViews::DisplacedRegionEnd() const {
  const CountedBitmap<FreeTarget>& free = free_target_map();
  if (free_target_count_ < displaced_count_) return std::nullopt;
  // The search index counts from zero, so it lands on the free block that has exactly
  // displaced_count_ free blocks before it. With free blocks 10, 11, 15 and 20 and two displaced,
  // the result is 15. With four displaced no such block exists, so the view's end is used.
  uint32_t p = free_target_count_ == displaced_count_ ? free.End()
                                                      : free.FindNthSet(0, displaced_count_, kBitNotFound);
  const uint32_t offset = destination_->common_offset;
  if (p == kBitNotFound || p < offset) return std::nullopt;
  return p - offset;
}

std::optional<uint32_t> ResizeViews::FindFreePageRun(uint32_t from, uint32_t length, uint32_t skip) const {
  const CountedBitmap<FreeTarget>& free = free_target_map();
  if (length == 0) return std::nullopt;
  const uint32_t offset = destination_->common_offset;
  // Positions are kept in 64 bits so that adding an offset or a length cannot wrap. The offset is
  // taken off again only when a place is returned.
  uint64_t pos = uint64_t{std::max(from, remap_region_end_)} + offset;
  while (pos < kBitNotFound) {
    const uint32_t start = free.FindNthSet(static_cast<uint32_t>(pos), 0, kBitNotFound);
    if (start == kBitNotFound) return std::nullopt;
    const uint32_t end = free.FindNthClear(start, 0);
    if (end == kBitNotFound) return std::nullopt;
    pos = start;
    // Cut runs greedily from the stretch [start, end).
    while (pos + length <= end) {
      if (skip == 0) return static_cast<uint32_t>(pos - offset);
      --skip;
      pos += length;
    }
    // `end` itself is known to be clear, so the search resumes one position after it.
    pos = uint64_t{end} + 1;
  }
  return std::nullopt;
}

std::optional<uint32_t> ResizeViews::FindExtentPlace(uint32_t from, uint32_t length, uint32_t skip) const {
  ExtentPlaces places = EnumerateExtentPlaces(from, length);
  for (;;) {
    std::optional<uint32_t> place = places.Next();
    // Running out of places ends the loop whatever is left of `skip`, and the empty result is
    // passed on.
    if (!place || skip == 0) return place;
    --skip;
  }
}

ResizeViews::ExtentPlaces ResizeViews::EnumerateExtentPlaces(uint32_t from, uint32_t length) const {
  return ExtentPlaces(this, from, length);
}

// The floor at the end of the remap region applies to the common-area stage only. Next() restarts
// the second stage from the plain `from`. A zero length begins as done and yields nothing.
ResizeViews::ExtentPlaces::ExtentPlaces(const ResizeViews* views, uint32_t from, uint32_t length)
    : views_(views),
      from_(from),
      length_(length),
      stage_(length == 0 ? Stage::kDone : Stage::kCommonArea),
      pos_(uint64_t{std::max(from, views->remap_region_end_)} + views->destination_->common_offset) {}

std::optional<uint32_t> ResizeViews::ExtentPlaces::Next() {
  // A stage is left only once it has no more places, and pos_ carries the progress between calls.
  // limit_ and wrapped_ are set here because only the second stage uses them.
  if (stage_ == Stage::kCommonArea) {
    if (std::optional<uint32_t> inside = NextInCommonArea()) return inside;
    stage_ = Stage::kOutside;
    pos_ = uint64_t{from_} + views_->destination_->common_offset;
    limit_ = views_->ordinary_target_.End();
    wrapped_ = false;
  }
  if (stage_ == Stage::kOutside) {
    if (std::optional<uint32_t> outside = NextOutsideCommonArea()) return outside;
    stage_ = Stage::kDone;
  }
  return std::nullopt;
}

// Pass 1: runs on destination blocks of the common area that the source
// neither uses nor holds an inode extent in.
std::optional<uint32_t> ResizeViews::ExtentPlaces::NextInCommonArea() {
  const ResizeViews& v = *views_;
  const uint32_t offset = v.destination_->common_offset;
  const uint64_t common_end = uint64_t{v.destination_->common_end} + offset;
  while (pos_ < kBitNotFound) {
    // Positions beyond the source's bitmap count as not used.
    const uint32_t unused = v.source_used_.FindNthClear(static_cast<uint32_t>(pos_), 0);
    if (unused == kBitNotFound || uint64_t{unused} + length_ >= common_end) return std::nullopt;
    pos_ = unused;
    // A block the source does not use may still belong to one of its inode extents, so both views
    // have to be asked.
    if (v.source_extent_.Test(unused)) {
      ++pos_;
      continue;
    }
    const uint32_t limit = static_cast<uint32_t>(std::min<uint64_t>(pos_ + length_, kBitNotFound));
    const uint32_t used = v.source_used_.FindNthSet(unused, 0, limit);
    const uint32_t extent = v.source_extent_.FindNthSet(unused, 0, limit);
    // kBitNotFound is greater than any real position, so the minimum is the nearer obstacle, or
    // kBitNotFound when neither view has one.
    const uint32_t blocker = std::min(used, extent);
    if (blocker != kBitNotFound) {
      // No run that includes the blocker can be accepted, so all starts up to it are skipped at
      // once. From 200 with length 4 and a blocker at 202, the search resumes at 203.
      pos_ = uint64_t{blocker} + 1;
      continue;
    }
    const auto place = static_cast<uint32_t>(pos_ - offset);
    // Moving past the whole run keeps the places handed out in this stage from overlapping.
    pos_ += length_;
    return place;
  }
  return std::nullopt;
}

// Pass 2: runs of ordinary destination blocks that lie wholly below or above
// the common area, searched from `from` up, then from block 0 up to `from`.
std::optional<uint32_t> ResizeViews::ExtentPlaces::NextOutsideCommonArea() {
  const ResizeViews& v = *views_;
  const uint32_t offset = v.destination_->common_offset;
  const uint64_t common_start = uint64_t{v.destination_->common_start} + offset;
  const uint64_t common_end = uint64_t{v.destination_->common_end} + offset;
  const uint64_t view_end = v.ordinary_target_.End();
  for (;;) {
    // The jump over the common area can carry pos_ beyond limit_, so the two are compared before
    // searching.
    const uint32_t found = pos_ < limit_ ? v.ordinary_target_.FindNthSet(static_cast<uint32_t>(pos_), 0,
                                                                         static_cast<uint32_t>(limit_))
                                         : kBitNotFound;
    if (found == kBitNotFound) {
      // Starting from 0 has already covered everything, and the wrap happens once, so the search
      // ends here in both cases.
      if (from_ == 0 || wrapped_) return std::nullopt;
      wrapped_ = true;
      pos_ = offset;
      limit_ = std::min<uint64_t>(uint64_t{from_} + offset, view_end);
      continue;
    }
    pos_ = found;
    const uint64_t run_end = pos_ + length_;
    // Tests two half-open ranges for overlap, so a run may end exactly at common_start or begin at
    // common_end. When both bounds are 0 the test cannot succeed, and no run is rejected.
    if (run_end > common_start && pos_ < common_end) {
      // Every start up to the common area's end reaches into it as well.
      pos_ = common_end;
      continue;
    }
    // A full count means that every block of the run is ordinary; one inode-map or inode-extent
    // block inside it makes the count fall short.
    if (v.ordinary_target_.CountSet(static_cast<uint32_t>(pos_), static_cast<uint32_t>(run_end)) == length_) {
      const auto place = static_cast<uint32_t>(pos_ - offset);
      pos_ = run_end;
      return place;
    }
    ++pos_;
  }
}

}  // namespace jfs
}  // namespace resizer
