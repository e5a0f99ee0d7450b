// What the ext inode walker and its visitors use of their volume: the validated volume, the block count, block reads and writes, the cancel point and the metadata test.
#pragma once

#include <cstdint>

namespace resizer {

class ExtVolume;

// ---------------------------------------------------------------------------
// ExtBlockAccess: the narrow face of one ext volume that the inode walker,
// the map builders and the inode visitors work through, so that none of them
// sees the processor. The processor provides one (ext_processor_block_access.h)
// and hands it to its walker; a visitor reaches it through the walker.
//
// Not safe for concurrent use: one thread of one engine operation.
// ---------------------------------------------------------------------------
class ExtBlockAccess {
 public:
  virtual ~ExtBlockAccess() = default;

  // The validated geometry, the superblock copy and the group descriptors.
  virtual const ExtVolume& volume() const = 0;
  // The volume's block count as the processor holds it (a walk bounds every
  // block by it).
  virtual uint32_t block_count() const = 0;
  // The device's sector size (0: not known yet); buffers for ReadBlocks and
  // WriteBlockList are aligned to it.
  virtual uint32_t sector_size() const = 0;
  // `count` blocks from `first` into `buffer`, blocks that committed journal
  // transactions replace served from their journal copies.
  virtual void ReadBlocks(uint32_t first, uint32_t count, void* buffer) = 0;
  // Writes one block-size piece of `buffer` to each of `blocks`, as the
  // engine's WriteBlockList does (progress and cancel included).
  virtual void WriteBlockList(const uint32_t* blocks, uint32_t count, const void* buffer) = 0;
  // Raises Canceled when the operation was asked to stop.
  virtual void PollCancel() const = 0;
  // Whether the block is metadata (the processor's rule: below the first data
  // block, a superblock or descriptor copy, a bitmap or an inode-table block).
  virtual bool IsMetadataBlock(uint32_t block) const = 0;
};

}  // namespace resizer
