// The ReiserFS resize and copy: a read-only source layout and a writable destination layout, the blocks renumbered through one translation table and moved by the engine's block mover, every node that holds block numbers rewritten.
#pragma once

#include "engine/bitmap.h"
#include "engine/buffers.h"
#include "engine/fs_processor.h"
#include "engine/translation_table.h"
#include "fs/reiserfs/reiserfs_superblock_validator.h"
#include "fs/reiserfs/reiserfs_tree_walk.h"

#include <cstdint>
#include <vector>

namespace resizer {
namespace reiserfs {

// What a resize reads of its source, after the source's tree walk. The
// source processor hands it out through a const accessor; nothing of it is
// changed by the resize.
struct SourceLayout {
  const SuperblockGeometry& geometry;
  const Bitmap& used;        // tree and data blocks (the metadata zone and bitmaps clear)
  const TreeLayout& tree;    // ranks over `used` and the node bits
  uint32_t journaled_blocks; // home blocks whose newest copy still lies in the journal
};

// The destination's planned layout, written by the resize.
struct DestinationLayout {
  SuperblockGeometry& geometry;  // block size, count, free count and journal planned; root set here
  const uint16_t* label;         // the label to store (new layout only)
  const uint8_t* volume_id;      // the id to store (new layout only)
  uint64_t minimal_sectors = 0;  // set here: up to the end of the last used block
  uint32_t used_area_end = 0;    // set here
};

// Resizes, moves or copies a ReiserFS volume, the source left unchanged
// unless the destination overlaps it. The phases:
//  1. refuse a source whose journal still holds committed transactions (the
//     caller hands a source read through its journal, or writes it home);
//  2. number the destination: each used block keeps its place (the same
//     sectors, or on other storage the same number) when that place lies
//     inside the destination and on no metadata or bitmap block; every other
//     block goes to the lowest free destination block whose sectors hold no
//     used source block, so no copy overwrites what another copy still
//     reads (ResizeImpossible before any write when there are too few);
//  3. copy every block that changes sectors through the block mover, the
//     nodes among them rewritten on the way;
//  4. rewrite in place the nodes that keep their sectors;
//  5. write the boot area (the source's first 64 KiB, unless in place), the
//     bitmaps, an empty journal and its header, then the superblock;
//  6. the sectors written must be the sectors announced.
// Not safe for concurrent use.
class Resizer {
 public:
  Resizer(FSProcessor& source_io, const SourceLayout& source, FSProcessor& destination_io,
          DestinationLayout& destination);
  void Run();

 private:
  void PlanNumbering();
  bool OverlapsUsedSource(uint32_t destination_block) const;
  uint32_t NewNumber(uint32_t old_block) const;
  void RewriteNode(uint8_t* node, uint32_t old_block);
  bool IsNode(uint32_t old_block) const;
  void CopyMovedBlocks();
  void RewriteKeptNodes();
  void WriteMetadata();

  FSProcessor& source_io_;
  const SourceLayout& s_;
  FSProcessor& destination_io_;
  DestinationLayout& d_;
  bool same_disk_ = false;
  bool overlap_ = false;
  bool same_place_ = false;
  TranslationTable numbering_;       // every used block whose number changes
  TranslationTable copies_;          // every used block whose sectors change
  std::vector<uint32_t> kept_nodes_; // nodes that keep their sectors (old numbers)
  Bitmap destination_used_;
  uint64_t announced_ = 0;
  AlignedBuffer boot_;        // the source's first 64 KiB
  AlignedBuffer superblock_;  // the source's superblock block, updated for the destination
};

}  // namespace reiserfs
}  // namespace resizer
