// The JFS block map image from a bitmap of used blocks: dmaps with their trees, the control levels above them and the control page with its group counts.
#pragma once

#include "engine/bitmap.h"
#include "fs/jfs/jfs_superblock_validator.h"

#include <cstdint>

namespace resizer {
namespace jfs {

// Fills `image` (BlockMapPages(B) pages of 4 KiB, zeroed by the caller) with
// the block map of the volume `g` describes whose blocks in use are the set
// bits of `used` below B (its End() at least B, else "Internal error: invalid
// bitmap index"): every dmap's working and persistent maps, free count and
// summary tree, the blocks past B of the last dmap and the spare dmap after
// it marked in use; the control levels' trees; the control page's block and
// free counts, groups with their free counts, the highest group in use and
// the largest free run. The format passes [0, D) in use; a resize its
// destination's used blocks.
void BuildBlockMapImage(const SuperblockGeometry& g, const Bitmap& used, uint8_t* image);

}  // namespace jfs
}  // namespace resizer
