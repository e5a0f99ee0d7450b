// The group-descriptor table of an Ext volume in memory: its bytes, whether it is loaded, and the epoch its block locations change with.
#pragma once

#include "engine/buffers.h"
#include "fs/ext/ext_structures.h"

#include <cstdint>

namespace resizer {

// ---------------------------------------------------------------------------
// ExtGroupTable
//
// The descriptors of every group, one after another, `descriptor_size()`
// bytes each (32, or the superblock's desc_size with 64-bit blocks), as the
// disk's descriptor blocks hold them. The processor that owns it decides
// the group count; At refuses a descriptor the table does not hold or any
// descriptor before the table is loaded (CorruptGroupDescriptor).
//
// The epoch rises whenever the descriptors' block locations may change (a
// load, descriptor blocks taken over, a location setter): caches of those
// locations compare it.
//
// Not safe for concurrent use: one thread of one engine operation.
// ---------------------------------------------------------------------------
class ExtGroupTable {
 public:
  uint32_t descriptor_size() const { return descriptor_size_; }
  void set_descriptor_size(uint32_t size) { descriptor_size_ = size; }
  bool loaded() const { return loaded_; }
  uint64_t epoch() const { return epoch_; }
  // The block locations may have changed.
  void Touch() { ++epoch_; }

  // Not loaded from now on (the next read loads it again).
  void Unload() { loaded_ = false; }
  // `bytes` zeroed bytes (aligned to `alignment`), not loaded yet; a new epoch.
  void StartEmpty(size_t bytes, size_t alignment);
  // The table holds what its owner put in: At serves it.
  void MarkLoaded() { loaded_ = true; }
  // Copies descriptor blocks [first, first + count) (of `block_size` bytes)
  // from `bytes` into the first `table_bytes` of the table; a new epoch.
  void TakeBlocks(uint32_t first, uint32_t count, uint32_t block_size, uint64_t table_bytes, const uint8_t* bytes);

  // Descriptor g's bytes; CorruptGroupDescriptor (site `site`) when the table
  // is not loaded or does not hold descriptor g.
  const uint8_t* At(uint32_t g, unsigned site) const;

  // The whole table, as the descriptor blocks are written from it.
  const AlignedBuffer& bytes() const { return bytes_; }

 private:
  AlignedBuffer bytes_;
  bool loaded_ = false;
  uint64_t epoch_ = 0;
  uint32_t descriptor_size_ = ext::kDescriptorSize;
};

}  // namespace resizer
