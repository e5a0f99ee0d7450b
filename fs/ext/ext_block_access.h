// What the ext inode walker and its visitors use of their volume: the validated volume, the block count, block reads and writes; and the block reader the volume loads its descriptors through.
#pragma once

#include <cstdint>

namespace resizer {

class ExtVolume;

// ---------------------------------------------------------------------------
// ExtBlockReader: block reads of one ext volume as its readers of metadata
// see them, blocks that committed journal transactions replace served from
// their journal copies. The volume loads its descriptor table through one
// (ExtVolume::ReadGroupDescriptors).
//
// Not safe for concurrent use: one thread of one engine operation.
// ---------------------------------------------------------------------------
class ExtBlockReader {
 public:
  virtual ~ExtBlockReader() = default;

  // The device's sector size (0: not known yet); buffers for ReadBlocks and
  // WriteBlockList are aligned to it.
  virtual uint32_t sector_size() const = 0;
  // `count` blocks from `first` into `buffer`, blocks that committed journal
  // transactions replace served from their journal copies.
  virtual void ReadBlocks(uint32_t first, uint32_t count, void* buffer) = 0;
};

// ---------------------------------------------------------------------------
// ExtBlockAccess: the narrow face of one ext volume that the inode walker,
// the map builders and the inode visitors work through, so that none of them
// sees the processor. The processor provides one (ext_processor_block_access.h)
// and hands it to its walker; a visitor reaches it through the walker.
//
// Not safe for concurrent use: one thread of one engine operation.
// ---------------------------------------------------------------------------
class ExtBlockAccess : public ExtBlockReader {
 public:
  // The validated geometry, the superblock copy and the group descriptors.
  virtual const ExtVolume& volume() const = 0;
  // The volume's block count as the processor holds it (a walk bounds every
  // block by it).
  virtual uint32_t block_count() const = 0;
  // Its block reads and sector size are ExtBlockReader's.
  // Writes one block-size piece of `buffer` to each of `blocks`, as the
  // engine's WriteBlockList does (progress and cancel included).
  virtual void WriteBlockList(const uint32_t* blocks, uint32_t count, const void* buffer) = 0;
};

}  // namespace resizer
