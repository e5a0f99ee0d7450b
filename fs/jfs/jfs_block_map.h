// The JFS block map reader: the used blocks of the aggregate from the working maps of its dmaps, each dmap checked against its own free count.
#pragma once

#include "engine/bitmap.h"
#include "fs/jfs/jfs_superblock_validator.h"

#include <cstdint>
#include <string>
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

// Reads the block map of the volume `g` describes through the processor's
// sector services into `used`: B + F + L bits, block b set when the working
// map marks it in use, and the inline log set. The block-map inode (aggregate
// inode 2) must be a map file (mode bits 0x18000, fileset 1, one link,
// generation 1, xtree root) whose blocks cover every dmap ("Internal error:
// invalid bitmap inode"); each dmap must start at its own first block, describe
// the blocks of its range below B and hold as many free blocks as its clear
// bits (CorruptBlockBitmap). Nothing is allocated beyond the bitmap and one page.
BlockMapSummary ReadBlockMap(FSProcessor& reader, const SuperblockGeometry& g, Bitmap& used,
                             bool check_summaries = false);

}  // namespace jfs
}  // namespace resizer
