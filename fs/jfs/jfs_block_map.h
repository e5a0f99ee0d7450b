// The JFS block map reader: the used blocks of the aggregate from the working maps of its dmaps, each dmap checked against its own free count.
#pragma once

#include "engine/bitmap.h"
#include "fs/jfs/jfs_superblock_validator.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace resizer {

class FSProcessor;

namespace jfs {

// One summary of the block map that disagrees with the maps it sums up.
struct MapFinding {
  std::string where, what;
  uint32_t code = 0x70016;  // the engine code it is reported with (CorruptBlockBitmap)
};

// What the block map says about the aggregate.
struct BlockMapSummary {
  uint32_t used_blocks = 0;   // set bits below B
  uint64_t control_free = 0;  // the control page's free count (dn_nfree)
  // With `check_summaries`: every dmap tree, level-0 and level-1 control
  // page tree, the control page's largest free run and per-group free counts
  // recomputed from the working maps and compared.
  std::vector<MapFinding> findings;
};

// Where the block-map file's pages lie, from the leaves of the map inode's
// own xtree: the format puts them all in the fixed area, a grow by the
// kernel appends pages wherever it found room (past the old aggregate's end).
struct BlockMapFile {
  std::vector<uint32_t> page_blocks;                   // file page p starts at block page_blocks[p]
  std::vector<std::pair<uint32_t, uint32_t>> extents;  // first block and blocks of each leaf xad, in file order
  std::vector<uint32_t> tree_pages;                    // first block of each xtree page below the root
};

// Reads the block-map inode (aggregate inode 2 of the primary table), which
// must be a map file ("Internal error: invalid bitmap inode"), and walks its
// xtree (at most 5 levels below the root, every xad bounded first): the
// leaves name the file's pages from offset 0 without a hole, each extent
// whole pages, inside the fixed area's block-map pages or in [E, B); the
// pages number at least those that reach the last dmap and its spare page
// and at most the pages the layout gives the map of B blocks, and the
// inode's block count is the extents' and tree pages' blocks (else "Internal
// error: invalid bitmap inode"). Nothing is allocated beyond those pages.
BlockMapFile ReadBlockMapFile(FSProcessor& reader, const SuperblockGeometry& g);

// Reads the block map of the volume `g` describes through the processor's
// sector services into `used`: B + F + L bits, block b set when the working
// map marks it in use, and the inline log set. Every page is read where the
// map file's xtree puts it (ReadBlockMapFile); each dmap must start at its own first block, describe
// the blocks of its range below B and hold as many free blocks as its clear
// bits (CorruptBlockBitmap). Nothing is allocated beyond the bitmap and one page.
BlockMapSummary ReadBlockMap(FSProcessor& reader, const SuperblockGeometry& g, Bitmap& used,
                             bool check_summaries = false);

}  // namespace jfs
}  // namespace resizer
