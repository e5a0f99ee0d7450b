// The XFS used-block bitmap from each allocation group's free space: the free-list ring and the by-block B-tree walk, bounded against damage.
#pragma once

#include "engine/bitmap.h"
#include "fs/xfs/xfs_superblock_validator.h"

#include <cstdint>
#include <functional>
#include <unordered_set>
#include <vector>

namespace resizer {
namespace xfs {

// Reads `bytes` bytes of the volume at byte `offset` (both multiples of 512)
// into `out`, which is aligned to 512 bytes.
using VolumeReader = std::function<void(uint64_t offset, uint32_t bytes, uint8_t* out)>;

// Builds the used-block bitmap of a validated volume: every block used, then
// each group's free-list entries and by-block B-tree extents cleared, then
// the internal log marked used. Checks on the way, each failure being
// ErrorInSuperblock 0x70010 unless said otherwise:
//  - the AGF magic, version 1, its sequence number equal to the group's and
//    its length at most the blocks per group and inside the volume;
//  - free-list first and last indexes below sector size / 4, the count at
//    most that, every entry below the group length; the ring takes at most
//    sector size / 4 steps;
//  - the by-block level 1 to 9; every B-tree block: magic "ABTB" (else
//    "Internal error: Bad magic in XFS SBtree block"), its level the one
//    expected, at most (block size - 16) / 8 records in a leaf and
//    (block size - 16) / 12 in a node, every pointer inside the group and
//    past its headers, every extent non-empty and inside the group, and no block reached twice;
//  - a group's blocks 0 to 2 left used (else CorruptBlockBitmap);
//  - the sum of the group lengths equal to the block count (else 0x70006).
class FreeSpaceWalk {
 public:
  FreeSpaceWalk(const Geometry& geometry, VolumeReader read) : g_(geometry), read_(std::move(read)) {}

  // Fills `used` (block count bits).
  void Run(Bitmap& used);

 private:
  void WalkGroup(uint32_t a, Bitmap& used);
  void ClearFreeList(uint32_t a, uint32_t length, const uint8_t* agf, Bitmap& used);
  void WalkBtree(uint32_t a, uint32_t length, uint32_t block, uint32_t level, Bitmap& used);

  const Geometry g_;
  VolumeReader read_;
  std::unordered_set<uint32_t> visited_;  // B-tree blocks of the current group
};

}  // namespace xfs
}  // namespace resizer
