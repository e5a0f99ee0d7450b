// The block views of a JFS resize: layout checks, the inode-extent and ordinary-block predicates, the counted composed views and the free-run searches.
#include "fs/jfs/jfs_resize_views.h"

#include "engine/engine_errors.h"

#include <algorithm>
#include <string>

namespace resizer {
namespace jfs {
namespace {

constexpr unsigned kSiteFile = 0x9010000A;

[[noreturn]] void LayoutFault(unsigned site, const char* side, const char* what) {
  const std::string text = std::string("Internal error: invalid JFS resize layout (") + side + ": " + what + ")";
  ThrowInternalError(site, kSiteFile, text.c_str());
}

// The extent whose start is the greatest at or below b, or end().
std::map<uint32_t, uint32_t>::const_iterator ExtentAtOrBelow(const std::map<uint32_t, uint32_t>& extents,
                                                             uint32_t b) {
  auto it = extents.upper_bound(b);
  if (it == extents.begin()) return extents.end();
  return std::prev(it);
}

}  // namespace

void ValidateResizeLayout(const ResizeLayout& layout, const char* side) {
  if (layout.blocks_per_page == 0 || layout.blocks_per_extent == 0) LayoutFault(1, side, "zero blocks per page or extent");
  if (layout.first_data_block > layout.blocks) LayoutFault(2, side, "first data block beyond the block count");
  if (uint64_t{layout.blocks} + layout.common_offset >= kBitNotFound) LayoutFault(3, side, "common offset too large");
  for (size_t i = 0; i < layout.imap_pages.size(); ++i) {
    const uint32_t p = layout.imap_pages[i];
    if (uint64_t{p} + layout.blocks_per_page > layout.blocks) LayoutFault(4, side, "inode-map page beyond the volume");
    if (i > 0 && p < uint64_t{layout.imap_pages[i - 1]} + layout.blocks_per_page) {
      LayoutFault(5, side, "inode-map pages not ascending");
    }
  }
  uint64_t previous_end = 0;
  for (const auto& [start, first_inode] : layout.inode_by_extent) {
    (void)first_inode;
    if (uint64_t{start} + layout.blocks_per_extent > layout.blocks) LayoutFault(6, side, "inode extent beyond the volume");
    if (start < previous_end) LayoutFault(7, side, "inode extents overlap");
    previous_end = uint64_t{start} + layout.blocks_per_extent;
  }
  if (layout.common_start > layout.common_end || layout.common_end > layout.blocks) {
    LayoutFault(8, side, "common area outside the volume");
  }
}

// ---- InodeExtentView -----------------------------------------------------------

bool InodeExtentView::Test(uint32_t b) const {
  if (b < from_ || b >= layout_->blocks) return false;
  auto it = ExtentAtOrBelow(layout_->inode_by_extent, b);
  return it != layout_->inode_by_extent.end() && b - it->first < layout_->blocks_per_extent;
}

uint32_t InodeExtentView::FindNthSet(uint32_t from, uint32_t n, uint32_t to) const {
  from = std::max(from, from_);
  to = std::min(to, layout_->blocks);
  if (from >= to) return kBitNotFound;
  const uint32_t bpe = layout_->blocks_per_extent;
  auto it = ExtentAtOrBelow(layout_->inode_by_extent, from);
  if (it == layout_->inode_by_extent.end()) it = layout_->inode_by_extent.begin();
  uint64_t left = n;
  for (; it != layout_->inode_by_extent.end() && it->first < to; ++it) {
    const uint64_t lo = std::max<uint64_t>(it->first, from);
    const uint64_t hi = std::min<uint64_t>(uint64_t{it->first} + bpe, to);
    if (lo >= hi) continue;
    if (left < hi - lo) return static_cast<uint32_t>(lo + left);
    left -= hi - lo;
  }
  return kBitNotFound;
}

// ---- OrdinaryBlockView ---------------------------------------------------------

bool OrdinaryBlockView::InImapPage(uint32_t b) const {
  const std::vector<uint32_t>& pages = layout_->imap_pages;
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
  ValidateResizeLayout(*source, "source");
  ValidateResizeLayout(*destination, "destination");
}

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
    const int64_t at = on_destination(e), end = at + s.blocks_per_extent;
    if (end > 0) clear(static_cast<uint64_t>(std::max<int64_t>(at, 0)), static_cast<uint64_t>(end));
  }
  const Bitmap& used = *used_bits_;
  for (uint32_t b = used.FindNextSet(0, used.End()); b < used.End(); b = used.FindNextSet(b + 1, used.End())) {
    const int64_t at = on_destination(b);
    if (at >= 0) clear(static_cast<uint64_t>(at), static_cast<uint64_t>(at) + 1);
  }
  // Displaced: S's used (or data) blocks on no ordinary D block and no D
  // inode extent.
  const auto displaced = [&](const Bitmap& from, Bitmap& bits) {
    bits.Reset(from.End());
    for (uint32_t b = from.FindNextSet(0, from.End()); b < from.End(); b = from.FindNextSet(b + 1, from.End())) {
      const uint64_t position = uint64_t{b} + s_offset;
      if (position >= kBitNotFound) break;
      const auto at = static_cast<uint32_t>(position);
      if (!ordinary_target_.Test(at) && !target_extent_.Test(at)) bits.Set(b);
    }
  };
  displaced(used, displaced_bits_);
  displaced(*data_bits_, displaced_data_bits_);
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
    pos = uint64_t{end} + 1;
  }
  return std::nullopt;
}

std::optional<uint32_t> ResizeViews::FindExtentPlace(uint32_t from, uint32_t length, uint32_t skip) const {
  if (length == 0) return std::nullopt;
  if (std::optional<uint32_t> inside = FindInCommonArea(from, length, skip)) return inside;
  return FindOutsideCommonArea(from, length, skip);
}

// Pass 1: runs on destination blocks of the common area that the source
// neither uses nor holds an inode extent in. `skip` counts down the
// acceptable runs stepped over, so that pass 2 goes on with the rest.
std::optional<uint32_t> ResizeViews::FindInCommonArea(uint32_t from, uint32_t length, uint32_t& skip) const {
  const uint32_t offset = destination_->common_offset;
  const uint64_t common_end = uint64_t{destination_->common_end} + offset;
  uint64_t pos = uint64_t{std::max(from, remap_region_end_)} + offset;
  while (pos < kBitNotFound) {
    // Positions beyond the source's bitmap count as not used.
    const uint32_t unused = source_used_.FindNthClear(static_cast<uint32_t>(pos), 0);
    if (unused == kBitNotFound || uint64_t{unused} + length >= common_end) return std::nullopt;
    pos = unused;
    if (source_extent_.Test(unused)) {
      ++pos;
      continue;
    }
    const uint32_t limit = static_cast<uint32_t>(std::min<uint64_t>(pos + length, kBitNotFound));
    const uint32_t used = source_used_.FindNthSet(unused, 0, limit);
    const uint32_t extent = source_extent_.FindNthSet(unused, 0, limit);
    const uint32_t blocker = std::min(used, extent);
    if (blocker != kBitNotFound) {
      pos = uint64_t{blocker} + 1;
      continue;
    }
    if (skip == 0) return static_cast<uint32_t>(pos - offset);
    --skip;
    pos += length;
  }
  return std::nullopt;
}

// Pass 2: runs of ordinary destination blocks that lie wholly below or above
// the common area, searched from `from` up, then from block 0 up to `from`.
std::optional<uint32_t> ResizeViews::FindOutsideCommonArea(uint32_t from, uint32_t length, uint32_t skip) const {
  const uint32_t offset = destination_->common_offset;
  const uint64_t common_start = uint64_t{destination_->common_start} + offset;
  const uint64_t common_end = uint64_t{destination_->common_end} + offset;
  const uint64_t view_end = ordinary_target_.End();
  uint64_t pos = uint64_t{from} + offset;
  uint64_t limit = view_end;
  bool wrapped = false;
  for (;;) {
    const uint32_t found = pos < limit ? ordinary_target_.FindNthSet(static_cast<uint32_t>(pos), 0,
                                                                     static_cast<uint32_t>(limit))
                                       : kBitNotFound;
    if (found == kBitNotFound) {
      if (from == 0 || wrapped) return std::nullopt;
      wrapped = true;
      pos = offset;
      limit = std::min<uint64_t>(uint64_t{from} + offset, view_end);
      continue;
    }
    pos = found;
    const uint64_t run_end = pos + length;
    const bool outside = run_end <= common_start || pos >= common_end;
    if (outside &&
        ordinary_target_.CountSet(static_cast<uint32_t>(pos), static_cast<uint32_t>(run_end)) == length) {
      if (skip == 0) return static_cast<uint32_t>(pos - offset);
      --skip;
      pos = run_end;
      continue;
    }
    ++pos;
  }
}

}  // namespace jfs
}  // namespace resizer
