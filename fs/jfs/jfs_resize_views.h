// The block views of a JFS resize: inode-extent and ordinary-block predicates over one side's layout, the eight composed views with their counted forms, and the free-run searches that place page runs, inode extents and inode-map pages.
#pragma once

#include "engine/bitmap.h"
#include "engine/bitmap_views.h"
#include "engine/counted_bitmap.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace resizer {
namespace jfs {

// What the views read of one side (source or destination) of a resize. All
// block numbers are the side's own; a common position is a block number plus
// `common_offset`, the same for both sides when they are the same sectors.
struct ResizeLayout {
  uint32_t blocks = 0;             // B
  uint32_t first_data_block = 0;   // D
  uint32_t blocks_per_page = 1;    // bpp = 4096 / block size
  uint32_t blocks_per_extent = 4;  // bpe = 16384 / block size
  // Inode-map pages, first block of each, ascending: entry 0 the control
  // page, entry k the page of IAG k - 1.
  std::vector<uint32_t> imap_pages;
  // Inode extents: first block -> first inode number.
  std::map<uint32_t, uint32_t> inode_by_extent;
  uint32_t common_offset = 0;
  // The side's blocks [common_start, common_end) that lie on the partner's
  // sectors above the partner's first data block; both 0 without overlap.
  uint32_t common_start = 0;
  uint32_t common_end = 0;
};

// Checks what the views rely on: bpp and bpe non-zero, D <= B, the inode-map
// pages ascending and inside [0, B), every extent inside [0, B), the common
// range inside [0, B] and not reversed, and B + offset within 32 bits.
// A fault raises "Internal error: invalid JFS resize layout (...)" naming it.
void ValidateResizeLayout(const ResizeLayout& layout, const char* side);

// Position b is set when D <= b < B and b lies in an inode extent of the
// layout: the greatest extent start e <= b has b < e + bpe. Covers [0, B).
// With `below_first_data_block` the extents below D (the fixed first one)
// count too.
class InodeExtentView {
 public:
  explicit InodeExtentView(const ResizeLayout* layout, bool below_first_data_block = false)
      : layout_(layout), from_(below_first_data_block ? 0 : layout->first_data_block) {}
  uint32_t Begin() const { return 0; }
  uint32_t End() const { return layout_->blocks; }
  bool Test(uint32_t b) const;
  // The first set position of [from, min(to, End)), kBitNotFound when none:
  // one map lookup per extent instead of a test per block.
  uint32_t FindNthSet(uint32_t from, uint32_t n, uint32_t to) const;

 private:
  const ResizeLayout* layout_;
  uint32_t from_;
};

// Position b is set when b is an ordinary block: D <= b < B, outside every
// inode-map page [p, p + bpp) and outside every inode extent. Covers [0, B).
class OrdinaryBlockView {
 public:
  explicit OrdinaryBlockView(const ResizeLayout* layout) : layout_(layout), extents_(layout) {}
  uint32_t Begin() const { return 0; }
  uint32_t End() const { return layout_->blocks; }
  bool Test(uint32_t b) const;
  bool InImapPage(uint32_t b) const;

 private:
  const ResizeLayout* layout_;
  InodeExtentView extents_;
};

// X and not Y; X and not Y and not Z is one object holding the inner pair.
template <class X, class Y>
using BitmapAndNot = BitmapDifference<X, Y>;
template <class X, class Y, class Z>
using BitmapAndNot3 = BitmapDifference3<X, Y, Z>;

// The views of one resize, in common positions, with S the source and D the
// destination. Built in two steps, as the driver needs them:
//  1. the constructor builds the base views: source-used (S's used blocks),
//     source-data (S's file data, EA and dtree blocks), source-extent (every
//     S inode extent, its fixed first one below D included: no displaced
//     block may land on inodes still to be read),
//     ordinary-target and target-extent;
//  2. Count(), once D's inode extents and inode-map pages are final, builds the
//     counted free-target (ordinary-target and not source-used and not
//     source-extent), displaced (source-used and not ordinary-target and not
//     target-extent) and displaced-data (source-data and not ordinary-target
//     and not target-extent) views and their counts.
// NOTE: the views point at the layouts and bitmaps given, which must outlive
// this object and must not change after Count(). Not safe for concurrent use.
class ResizeViews {
 public:
  using Window = BitmapWindow;
  using ExtentWindow = BitmapOffsetView<InodeExtentView>;
  using OrdinaryWindow = BitmapOffsetView<OrdinaryBlockView>;
  // The counted views hold what BitmapAndNot3<OrdinaryWindow, Window,
  // ExtentWindow> (free-target) and BitmapAndNot3<Window, OrdinaryWindow,
  // ExtentWindow> (displaced) give, set position by position once in Count()
  // into bitmaps of their first view's extent, so that counting and searching
  // them are word operations.
  using FreeTarget = Window;
  using Displaced = Window;

  ResizeViews(const ResizeLayout* source, const Bitmap* source_used, const Bitmap* source_data,
              const ResizeLayout* destination);
  ResizeViews(const ResizeViews&) = delete;
  ResizeViews& operator=(const ResizeViews&) = delete;

  const Window& source_used() const { return source_used_; }
  const Window& source_data() const { return source_data_; }
  const ExtentWindow& source_extent() const { return source_extent_; }
  const OrdinaryWindow& ordinary_target() const { return ordinary_target_; }
  const ExtentWindow& target_extent() const { return target_extent_; }

  // Step 2 above; validates D's layout again, since it was planned since.
  void Count();
  bool counted() const { return free_target_map_ != nullptr; }
  const CountedBitmap<FreeTarget>& free_target_map() const;
  const CountedBitmap<Displaced>& displaced_map() const;
  const CountedBitmap<Displaced>& displaced_data_map() const;
  uint32_t free_target_count() const { return free_target_count_; }
  uint32_t displaced_count() const { return displaced_count_; }
  uint32_t displaced_data_count() const { return displaced_data_count_; }

  // The destination block below which the free-target blocks are exactly as
  // many as the displaced blocks: they receive the displaced blocks. Empty
  // when the destination has fewer free-target blocks than there are
  // displaced blocks.
  std::optional<uint32_t> DisplacedRegionEnd() const;

  // The first destination block after the displaced region; page runs are
  // counted from here (set by the driver, D's first data block until then).
  void set_remap_region_end(uint32_t block) { remap_region_end_ = block; }
  uint32_t remap_region_end() const { return remap_region_end_; }

  // The start (destination block) of the (skip + 1)-th run of `length`
  // consecutive free-target positions at or after max(from, remap region
  // end), runs cut greedily from the start of each free stretch and a stretch
  // shorter than `length` passed over; empty when there is none. Needs Count().
  std::optional<uint32_t> FindFreePageRun(uint32_t from, uint32_t length, uint32_t skip) const;

  // A destination block where `length` blocks for an inode extent or an
  // inode-map page can be placed, stepping over `skip` acceptable runs; empty
  // when there is none. First inside the common area on blocks the source
  // neither uses nor holds an inode extent in (so that they can be written
  // before the source data around them moves), then on ordinary destination
  // blocks outside the common area, from `from` up and then from 0 to `from`.
  std::optional<uint32_t> FindExtentPlace(uint32_t from, uint32_t length, uint32_t skip) const;

  // The acceptable places of FindExtentPlace in its order, one per Next():
  // the (k + 1)-th Next() gives FindExtentPlace(from, length, k), as long as
  // the destination layout does not change in between. A caller that steps
  // over places it cannot take resumes here instead of searching again from
  // `from` (which made stepping over k places cost k searches).
  class ExtentPlaces {
   public:
    std::optional<uint32_t> Next();

   private:
    friend class ResizeViews;
    ExtentPlaces(const ResizeViews* views, uint32_t from, uint32_t length);
    std::optional<uint32_t> NextInCommonArea();
    std::optional<uint32_t> NextOutsideCommonArea();

    enum class Stage { kCommonArea, kOutside, kDone };
    const ResizeViews* views_;
    uint32_t from_, length_;
    Stage stage_;
    uint64_t pos_;
    uint64_t limit_ = 0;
    bool wrapped_ = false;
  };
  ExtentPlaces EnumerateExtentPlaces(uint32_t from, uint32_t length) const;

 private:

  const ResizeLayout* source_;
  const ResizeLayout* destination_;
  const Bitmap* used_bits_;
  const Bitmap* data_bits_;
  InodeExtentView source_extent_base_;
  OrdinaryBlockView ordinary_target_base_;
  InodeExtentView target_extent_base_;
  Window source_used_;
  Window source_data_;
  ExtentWindow source_extent_;
  OrdinaryWindow ordinary_target_;
  ExtentWindow target_extent_;
  // Free-target in D's numbering; displaced and displaced-data in S's.
  Bitmap free_target_bits_, displaced_bits_, displaced_data_bits_;
  std::unique_ptr<FreeTarget> free_target_;
  std::unique_ptr<Displaced> displaced_;
  std::unique_ptr<Displaced> displaced_data_;
  std::unique_ptr<CountedBitmap<FreeTarget>> free_target_map_;
  std::unique_ptr<CountedBitmap<Displaced>> displaced_map_;
  std::unique_ptr<CountedBitmap<Displaced>> displaced_data_map_;
  uint32_t free_target_count_ = 0;
  uint32_t displaced_count_ = 0;
  uint32_t displaced_data_count_ = 0;
  uint32_t remap_region_end_ = 0;
};

}  // namespace jfs
}  // namespace resizer
