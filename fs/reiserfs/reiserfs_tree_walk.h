// The walk over the whole ReiserFS tree: every used block outside the metadata claimed exactly once, the nodes that hold block numbers, and the objects counted from their stat data.
#pragma once

#include "engine/bitmap.h"
#include "engine/counted_bitmap.h"
#include "engine/partition_information.h"
#include "fs/reiserfs/reiserfs_names_check.h"
#include "fs/reiserfs/reiserfs_node.h"
#include "fs/reiserfs/reiserfs_superblock_validator.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace resizer {
namespace reiserfs {

// The objects of a volume, counted from their stat data.
struct ObjectCounts {
  uint32_t files = 0;
  uint32_t directories = 0;
  uint64_t file_bytes = 0;
  EntryCounts entries;

  void Count(const StatData& stat);
};

// What the walk leaves behind for the resize: the rank of a used block is
// the number of used blocks below it (the metadata zone and the bitmap
// blocks not counted).
struct TreeLayout {
  // Over the tree-and-data bitmap the walk was given; that bitmap must
  // outlive this record and stay unchanged.
  std::unique_ptr<CountedBitmap<Bitmap>> ranks;
  // Indexed by rank: the nodes that hold block numbers (internal nodes, and
  // leaves with a non-zero indirect pointer).
  Bitmap node_bits;
  uint32_t rank_count = 0;      // used tree and data blocks
  uint32_t used_area_end = 0;   // one past the highest of them (the metadata end when none)
};

// Walks the tree from the root in batches of nodes read in rank order. Each
// block a node refers to is taken once: it must lie in [metadata end, block
// count) and not be reached before (CorruptNode), and be marked used
// (CorruptBlockBitmap). A child's level must be one below its parent's and
// the root's one below the tree height the superblock records (CorruptNode).
// When the walk ends every used block must have been reached
// (CorruptBlockBitmap naming the first that was not). Data blocks are marked,
// never read. With a names check, every stat datum, directory entry and
// save link is handed to it and its Finish runs once the blocks agree. Errors
// name the node or block. Not safe for concurrent use.
class TreeWalk {
 public:
  // Reads `n` listed blocks into consecutive block-sized places of `buffer`.
  using BlockListReader = std::function<void(const uint32_t* list, uint32_t n, uint8_t* buffer)>;

  // `used`: the tree and data blocks (the metadata zone and bitmap blocks clear).
  TreeWalk(const SuperblockGeometry& geometry, const Bitmap& used, BlockListReader read);

  // Walks the tree; `counts` gets every stat data met, `findings` what the
  // names check reports and goes on. Returns the layout.
  TreeLayout Run(ObjectCounts& counts, NamesCheck* names = nullptr, CheckFindings* findings = nullptr);

  // Nodes read per batch for blocks of `block_size` bytes (at most 4 MiB of them).
  static uint32_t BatchBlocks(uint32_t block_size);

 private:
  const SuperblockGeometry& g_;
  const Bitmap& used_;
  BlockListReader read_;
};

}  // namespace reiserfs
}  // namespace resizer
