// HFS+ fork placement on the destination: the classification of a fork's extents against the two numberings and the zones, and the bitmaps the placement marks (source, destination, zone, kept blocks) with the allocation of new blocks.
#pragma once

#include "fs/hfsplus/structures/hfsplus_areas.h"
#include "fs/hfsplus/structures/hfsplus_extents.h"
#include "fs/hfsplus/volume/hfsplus_block_numbering.h"
#include "fs/hfsplus/volume/hfsplus_volume_scheme.h"

#include "engine/bitmap.h"

#include <cstdint>
#include <vector>

namespace resizer {
namespace hfsplus {

// The type word an extent carries while its fork is placed.
enum ExtentPlacement : uint32_t {
  KeepBlocks = 0,         // both numberings mean the same blocks and the extent may stay
  ConvertBlocks = 1,      // wholly inside zone 1 (source numbering)
  SplitAtZone = 2,        // overlaps zone 1 and sticks out of it
  ConvertZoneBlocks = 3,  // wholly inside zone 2 (source numbering)
  Reallocate = 4,         // gets new blocks, its data copied
  Unclassified = 5,       // every extent when appended (kNewExtentType)
};
static_assert(Unclassified == kNewExtentType, "appended extents start unclassified");

// The blocks a placement marks: used in the source (bit b for source block
// b), used in the destination (destination numbering), zone 2 (bit 0 the
// first block of zone 2's source range) and kept (blocks that keep their
// number, destination numbering). New blocks for a fork come from the
// destination bitmap's free blocks in the destination's usable area (its
// header blocks left out at both ends). Without a scheme there are no zones.
// Not safe for concurrent use.
class VolumeBitmapConverter {
 public:
  VolumeBitmapConverter(const BlockNumbering& numbering, const VolumeScheme* scheme);

  const BlockNumbering& numbering() const { return numbering_; }
  // Range i (0 source, 1 destination numbering) of zone 1 or 2; empty without a scheme.
  BlockArea GetZoneRange(uint32_t zone, uint32_t i) const;
  // A source area through the scheme's zones into the destination numbering;
  // empty without a scheme or through no zone.
  BlockArea ConvertZoneArea(const BlockArea& area) const;
  bool IsInZone1(const ExtentDescriptor& e, uint32_t i) const;
  bool IsInZone2(const ExtentDescriptor& e, uint32_t i) const;
  // Overlaps range i of zone 1 and has blocks before or after it.
  bool CrossesZone1(const ExtentDescriptor& e, uint32_t i) const;
  // The destination's blocks past its header blocks and before the blocks
  // of its last 1024 bytes (the alternate header): [H, D - T - 1].
  BlockArea GetUsableArea() const;
  bool IsExtentInUsableArea(const ExtentDescriptor& e) const;
  // The placement of one source extent (an all-zero one is KeepBlocks).
  ExtentPlacement ClassifyExtent(const ExtentDescriptor& e) const;

  // Marks [start, start + count) in one bitmap; a range past it raises
  // "Internal error: Extent is corrupted".
  void MarkSource(uint32_t start, uint32_t count, bool used);
  void MarkDestination(uint32_t start, uint32_t count, bool used);
  void MarkZone(uint32_t start, uint32_t count);
  void MarkKept(uint32_t start, uint32_t count);
  bool IsSourceUsed(uint32_t b) const { return Test(source_, b); }
  bool IsDestinationUsed(uint32_t b) const { return Test(destination_, b); }
  bool IsZoneMarked(uint32_t b) const { return Test(zone_, b); }
  bool IsKept(uint32_t b) const { return Test(kept_, b); }
  uint32_t GetDestinationFreeCount() const;
  // The source's used blocks (its processor's bitmap, nothing filtered out).
  void LoadSourceBitmap(const Bitmap& used);
  // The blocks [first, end) used or kept in the destination as allocation-file
  // bits, most significant first, ORed into `out` (`first` a multiple of 8).
  void FillAllocationBits(uint32_t first, uint32_t end, uint8_t* out) const;
  // The blocks of [0, end) used or kept in the destination, and the first
  // that is neither (`end` when none is).
  uint32_t CountUsedOrKept(uint32_t end, uint32_t& first_free) const;
  // The kept blocks of [0, end).
  uint32_t CountKept(uint32_t end) const { return kept_.CountSet(0, end); }
  // Whether a block of [first, end) is used in the source.
  bool IsAnySourceUsed(uint32_t first, uint32_t end) const;
  // Marks kept every block of [first, end) used in the source and not used
  // in the destination (both numberings being one).
  void KeepSourceBlocks(uint32_t first, uint32_t end);
  // Whether a destination block may be given out: free in the destination,
  // not kept, and (both numberings being one) free in the source, whose
  // blocks still hold data that has not been copied.
  bool IsAllocatable(uint32_t b) const {
    return !Test(destination_, b) && !Test(kept_, b) && (!same_numbering_ || !Test(source_, b));
  }

  // `count` free destination blocks for a fork of `file_id`, first fit in
  // the usable area, appended to `out` (destination numbering) and marked
  // used. All or nothing: when fewer are free, nothing is appended.
  void AllocateForFork(uint32_t file_id, uint32_t count, ExtentsDescriptorArray& out);
  // `count` blocks for a special file, in runs of whole `unit` blocks (a
  // B-tree's node blocks; 1 otherwise) and at most `max_extents` extents:
  // the first free run that holds them all, else the longest runs first.
  // Appended to `out` (destination numbering) and marked used; all or
  // nothing: false, with nothing appended or marked, when they do not fit.
  bool AllocateForSpecialFile(uint32_t count, uint32_t unit, uint32_t max_extents, ExtentsDescriptorArray& out);
  // Marks every extent of a destination list used or free.
  void MarkDestinationList(const ExtentsDescriptorArray& list, bool used);

 private:
  static bool Test(const Bitmap& bits, uint32_t b) { return bits.Test(b); }
  static void Mark(Bitmap& bits, uint32_t start, uint32_t count, bool used, unsigned site);

  struct Run {
    uint32_t start, count;
  };

  const BlockNumbering& numbering_;
  const VolumeScheme* scheme_;
  Bitmap source_, destination_, zone_, kept_;
  uint32_t first_free_hint_ = 0;  // no allocatable block lies below it
  bool same_numbering_;
};

}  // namespace hfsplus
}  // namespace resizer
