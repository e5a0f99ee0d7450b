// HFS+ fork moves: where a fork's old extents and its new extents lie on the same disk blocks (AreaIntersectionArray over two extent lists, filling two maps of pieces).
#pragma once

#include "fs/hfsplus/structures/hfsplus_areas.h"
#include "fs/hfsplus/structures/hfsplus_extents.h"
#include "fs/hfsplus/volume/hfsplus_block_numbering.h"

#include <cstdint>
#include <map>
#include <vector>

namespace resizer {
namespace hfsplus {

// Pieces of one fork, each an area and the fork block of its first block,
// stored under its first and under its last block. Stored pieces never
// overlap, so key order is disk order. Not safe for concurrent use.
class AreaWithOffsetArray {
 public:
  bool IsEmpty() const { return entries_.empty(); }
  void Clear() { entries_.clear(); }
  // Stores a piece. An empty piece, or one that meets a piece already stored,
  // raises "Internal error: Extent is corrupted" and stores nothing.
  void AddPart(const AreaWithOffset& piece);
  // The stored piece nearest the disk's start that meets `area`, cut to it,
  // with its fork block. `area` becomes what follows that piece (empty when
  // the piece reaches its end). Without such a piece the result is empty and
  // `area` is unchanged.
  AreaWithOffset FindFirstOverlap(BlockArea& area) const;
  // The stored pieces in disk order.
  std::vector<AreaWithOffset> GetPieces() const;
  // The keys in order (each piece's first and last block; one key for a
  // piece of one block).
  std::vector<uint32_t> GetKeys() const;

 private:
  std::map<uint32_t, AreaWithOffset> entries_;
};

}  // namespace hfsplus

// The pieces of a fork's old extents (list A) that lie on the same disk
// blocks as pieces of its new extents (list B). Map 0 receives A's pieces in
// A's numbering with their fork blocks in A, map 1 the matching pieces of B
// in B's numbering with their fork blocks in B; the maps belong to the caller
// and are cleared first.
//
// Every extent of B is brought into A's numbering and met with every extent
// of A on its own, so each piece is found whatever the disk order of A's
// extents (two extents of A under one extent of B in the opposite disk order
// to their fork order are both found).
//
// The search runs when the two lists share disk blocks: always when both
// are in one numbering, and across numberings when the volumes share an
// area. Raises "Internal error: Cannot move file on a new location" for a
// list whose numbering is not set while the other's is, and for volumes that
// share an area at starts not a whole number of blocks apart (their blocks
// would only partly overlap); "Internal error: Extent is corrupted" when A's
// or B's extents overlap each other. Not safe for concurrent use.
class AreaIntersectionArray {
 public:
  using AreaWithOffset = hfsplus::AreaWithOffset;
  using AreaWithOffsetArray = hfsplus::AreaWithOffsetArray;
  using ExtentsDescriptorArray = hfsplus::ExtentsDescriptorArray;
  using BlockArea = hfsplus::BlockArea;
  class Do;

  // A piece of A and the same disk blocks as a piece of B.
  struct PairOf {
    AreaWithOffset first;
    AreaWithOffset second;
    bool HasEmptyPart() const { return first.IsEmpty() || second.IsEmpty(); }
    void Clear() { first.Clear(), second.Clear(); }
  };

  // Stores pairs: first parts into one map, second parts into the other.
  class PairFor {
   public:
    PairFor(AreaWithOffsetArray& firsts, AreaWithOffsetArray& seconds) : firsts_(&firsts), seconds_(&seconds) {}
    // A pair with an empty part stores nothing.
    void operator()(const PairOf& pair) const;

   private:
    AreaWithOffsetArray* firsts_;
    AreaWithOffsetArray* seconds_;
  };

  // Walks B's extents, one at a time, with B's extent in A's numbering.
  class BeginSearch {
   public:
    BeginSearch(const hfsplus::BlockNumbering& numbering, const ExtentsDescriptorArray& a,
                const ExtentsDescriptorArray& b);
    bool IsAtEnd() const { return index_ >= b_->GetCount(); }
    void Next();

   private:
    friend class Do;
    void Load();

    const hfsplus::BlockNumbering* numbering_;
    const ExtentsDescriptorArray* a_;
    const ExtentsDescriptorArray* b_;
    std::vector<uint32_t> a_file_blocks_;  // fork block of each extent of A
    std::vector<uint32_t> a_by_disk_;      // A's extents in disk order (indexes)
    uint32_t index_ = 0;                   // B's extent being searched
    uint32_t b_file_block_ = 0;            // fork block where it begins
    BlockArea current_;                    // that extent, in B's numbering
    BlockArea converted_;                  // the same blocks in A's numbering (the part that converts)
  };

  // The pairs under one extent of B, one A extent after the other in disk order.
  class Do {
   public:
    explicit Do(BeginSearch& search);
    bool HasEmptyPart() const { return pair_.HasEmptyPart(); }
    const PairOf& GetPairOf() const { return pair_; }
    // The next pair; after the last the pair is empty.
    void Next();

   private:
    void Find();

    BeginSearch* search_;
    uint32_t position_;  // next candidate in A's disk order
    PairOf pair_;
  };

  AreaIntersectionArray(const hfsplus::BlockNumbering& numbering, const ExtentsDescriptorArray& a,
                        const ExtentsDescriptorArray& b, AreaWithOffsetArray (&maps)[2]);
  // Map 0 or map 1 holds no piece.
  bool IsEmpty() const { return maps_[0].IsEmpty() || maps_[1].IsEmpty(); }
  AreaWithOffsetArray& GetPartMap(uint32_t i) { return maps_[i]; }

  // Whether pieces of lists in these numberings can lie on the same disk
  // blocks; raises as the constructor does for numberings it cannot compare.
  static bool CanShareBlocks(const hfsplus::BlockNumbering& numbering, uint32_t a_volume, uint32_t b_volume);

 private:
  AreaWithOffsetArray* maps_;
};

}  // namespace resizer
