// What the source walk of an Ext volume notes for a resize that keeps every inode in place.
#pragma once

#include "engine/bitmap.h"
#include "fs/ext/ext_bit_scan.h"
#include "fs/ext/ext_structures.h"

#include <cstdint>
#include <vector>

namespace resizer {

// ---------------------------------------------------------------------------
// ExtInPlaceNotes
//
// Filled by the inode-table walk of a volume read as a resize's source
// (SetWanted), in ascending order: the directories in use with links; the
// block-mapped inodes in use; the inode-table blocks (inode index / inodes
// per block) with an inode in use whose repacking would change bytes: an
// extent root that is an index node, or a slot not in use that is not all
// zeros. Any other walk leaves them empty and not ready, and costs nothing.
//
// The notes hold only for the inodes in use the walk saw (HoldFor): orphans
// deleted after the walk, or inodes not in whole table blocks, void them.
//
// Not safe for concurrent use: the walk's thread.
// ---------------------------------------------------------------------------
class ExtInPlaceNotes {
 public:
  // Whether the walks from now on take the notes (default no).
  void SetWanted(bool wanted) { wanted_ = wanted; }
  bool wanted() const { return wanted_; }

  // Starts a walk: the notes are emptied and not ready.
  void Begin();
  // One piece of an inode table: the `count` inodes from index `first`, held
  // in `table` (`inode_size` bytes each), against the inodes in use `used`.
  // `extents(view)` says whether an inode maps with an extent tree. Nothing
  // unless wanted; the notes stop holding when the piece is not whole blocks.
  template <class MapsWithExtents>
  void NoteTablePiece(uint32_t first, uint32_t count, const uint8_t* table, uint32_t inodes_per_block,
                      uint32_t inode_size, const Bitmap& used, const MapsWithExtents& extents);
  // Ends the walk: ready when wanted, every piece was whole blocks and no
  // orphan is deleted after it; `used_inodes` is the count in use then.
  void Finish(bool orphans_deleted, uint32_t used_inodes);

  bool ready() const { return ready_; }
  // Ready, and the inodes in use are as many as the walk saw.
  bool HoldFor(uint32_t used_inodes) const { return ready_ && used_inodes_ == used_inodes; }
  const std::vector<uint32_t>& linked_directories() const { return linked_directories_; }
  const std::vector<uint32_t>& block_mapped() const { return block_mapped_; }
  const std::vector<uint32_t>& repacked_blocks() const { return repacked_blocks_; }

 private:
  // Whether one slot not in use would be rewritten by a repacking (not all zeros).
  static bool SlotHoldsBytes(const uint8_t* inode, uint32_t inode_size);

  bool wanted_ = false;
  bool whole_ = true;  // every piece so far was whole table blocks
  bool ready_ = false;
  uint32_t used_inodes_ = 0;
  std::vector<uint32_t> linked_directories_;
  std::vector<uint32_t> block_mapped_;
  std::vector<uint32_t> repacked_blocks_;
};

template <class MapsWithExtents>
void ExtInPlaceNotes::NoteTablePiece(uint32_t first, uint32_t count, const uint8_t* table, uint32_t inodes_per_block,
                                     uint32_t inode_size, const Bitmap& used, const MapsWithExtents& extents) {
  if (!wanted_) return;
  const uint32_t ipb = inodes_per_block;
  if (ipb == 0 || first % ipb != 0 || count % ipb != 0) {
    whole_ = false;
    return;
  }
  for (uint32_t k = 0; k + ipb <= count; k += ipb) {
    const uint32_t b0 = first + k;
    if (ext::NextSetBit(used, b0, b0 + ipb) >= b0 + ipb) continue;
    bool repacked = false;
    for (uint32_t j = 0; j < ipb; ++j) {
      const uint8_t* inode = table + size_t{k + j} * inode_size;
      if (!used.Test(b0 + j)) {
        repacked = repacked || SlotHoldsBytes(inode, inode_size);
        continue;
      }
      const ext::InodeView v(inode);
      if ((v.mode() & ext::kModeTypeMask) == ext::kModeDirectory && v.links_count() != 0)
        linked_directories_.push_back(b0 + j);
      if (!extents(v))
        block_mapped_.push_back(b0 + j);
      else if (ext::ExtentHeaderView(v.block_area()).depth() != 0)
        repacked = true;
    }
    if (repacked) repacked_blocks_.push_back(b0 / ipb);
  }
}

}  // namespace resizer
