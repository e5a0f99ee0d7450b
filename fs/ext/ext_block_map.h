// The visitor interface of the ext block-mapping walkers (indirect blocks, extents) and what they need of the volume.
#pragma once

#include <cstdint>
#include <functional>

namespace resizer {
namespace ext {

// What a walker is told about one inode's map, in file order. Each call may
// throw to end the walk with that error.
class BlockMapVisitor {
 public:
  virtual ~BlockMapVisitor() = default;
  // File blocks from `file_block` lie in `count` volume blocks from `start`
  // (unwritten: an ext4 extent allocated but not written). False stops the walk.
  virtual bool Data(uint64_t file_block, uint64_t start, uint32_t count, bool unwritten) = 0;
  // `count` file blocks from `file_block` have no block (a zero pointer).
  // False stops the walk.
  virtual bool Hole(uint64_t file_block, uint64_t count) {
    (void)file_block;
    (void)count;
    return true;
  }
  // A mapping block (an indirect block, or an extent node below the root) is
  // about to be read; `level` 0 holds data pointers or leaf extents.
  virtual void Mapping(uint64_t block, uint32_t level) {
    (void)block;
    (void)level;
  }
  // The map holds something a reader can go past but a checker rejects (an
  // index entry whose start differs from its child's first, a node header
  // whose room is not the node's). The walk goes on.
  virtual void Oddity(const char* what) { (void)what; }
};

// The volume as the walkers read it: block size and count, and a reader of
// one whole block into a buffer of the block size (the processor's reads
// through the journal overlay). A walker never asks for a block at or above
// the count: it raises InvalidBlockList instead.
struct MappedVolume {
  uint32_t block_size = 0;
  uint32_t block_count = 0;
  uint32_t buffer_alignment = 512;
  std::function<void(uint32_t block, uint8_t* bytes)> read_block;
};

}  // namespace ext
}  // namespace resizer
