// HFS+ fork moves: the walker that hands out a moved fork's copies (AreaPartsIterator), with its set-up checks and the overlap search it runs before the first copy.
#pragma once

#include "fs/hfsplus/structures/hfsplus_area_intersection.h"
#include "fs/hfsplus/structures/hfsplus_area_parts_iterator.h"
#include "fs/hfsplus/structures/hfsplus_areas.h"
#include "fs/hfsplus/structures/hfsplus_extents.h"
#include "fs/hfsplus/volume/hfsplus_block_numbering.h"

#include <cstdint>
#include <vector>

namespace resizer {

// Hands out the copies that move a fork from its present extents (the
// source list) to its new ones (the target list), one pair after the other:
//   for (AreaPartsIterator it(numbering, sectors_per_buffer, from, to); !it.IsAtEnd(); it.Next())
//     copy(it.GetPair());   // read the first area whole, then write the second
// Every pair is at most one work buffer of blocks (sectors per buffer /
// sectors per block, at least 1) and every fork block is copied once, from
// its source block to its target block. When the two placements share disk
// blocks, the pieces of the old placement under the new one are found first
// (AreaIntersectionArray) and their copies come before any copy written over
// them. The whole order is planned and checked when the walker is built, so
// a move that cannot be made safely is refused before the first copy.
//
// The constructor raises "Internal error: Cannot move file on a new
// location" for a work buffer of 0 sectors, lists of different block
// counts, a move from the destination numbering back to the source
// numbering, and a fork whose copies cannot be ordered (its pieces would
// have to trade places); a fork no piece of which can be paired is never
// left uncopied. Not safe for concurrent use.
class AreaPartsIterator {
 public:
  AreaPartsIterator(const hfsplus::BlockNumbering& numbering, uint32_t sectors_per_buffer,
                    const hfsplus::ExtentsDescriptorArray& source, const hfsplus::ExtentsDescriptorArray& target);

  // Every copy has been handed out (at once for two empty lists).
  bool IsAtEnd() const { return next_ >= order_.size(); }
  // The current copy; the empty pair at the end.
  const hfsplus::BlockAreaPair& GetPair() const;
  // Moves to the next copy; nothing at the end.
  void Next() {
    if (!IsAtEnd()) ++next_;
  }

  // The blocks one copy may hold.
  uint32_t GetStep() const { return step_; }
  // The overlap found by the set-up: map 0 the source pieces under the
  // target list, map 1 the same blocks as pieces of the target list.
  const hfsplus::AreaWithOffsetArray& GetPartMap(uint32_t i) const { return maps_[i]; }
  // Every copy, in order.
  const std::vector<hfsplus::BlockAreaPair>& GetOrder() const { return order_; }

 private:
  uint32_t step_ = 0;
  hfsplus::AreaWithOffsetArray maps_[2];
  std::vector<hfsplus::BlockAreaPair> order_;
  size_t next_ = 0;
  hfsplus::BlockAreaPair end_;
};

}  // namespace resizer
