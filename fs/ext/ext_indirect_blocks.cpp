// The walker of the ext2/ext3 block map: direct pointers and the three indirect trees, one buffer per level.
#include "fs/ext/ext_indirect_blocks.h"

#include "engine/buffers.h"
#include "engine/engine_errors.h"

#include <vector>

namespace resizer {
namespace ext {

namespace {

constexpr unsigned kSiteFile = 0x40100008;

class IndirectWalk {
 public:
  IndirectWalk(const MappedVolume& volume, BlockMapVisitor& visitor) : volume_(volume), visitor_(visitor) {
    for (uint32_t l = 0; l < kIndirectLevels; ++l) levels_.emplace_back(volume.block_size, volume.buffer_alignment);
  }

  // One pointer of `level` (-1: a data block; 0: a block of data pointers ...)
  // standing for file blocks from file_block_. False when the walk stops.
  bool Pointer(uint32_t block, int level) {
    if (block == 0) return Hole(Span(level));
    if (level < 0) return visitor_.Data(file_block_++, block, 1, false);
    if (block >= volume_.block_count) throw InvalidBlockList(1, kSiteFile);
    visitor_.Mapping(block, static_cast<uint32_t>(level));
    uint8_t* data = levels_[level].Get();
    volume_.read_block(block, data);
    const IndirectBlockView pointers(data, volume_.block_size);
    const uint64_t child_span = Span(level - 1);
    for (uint32_t i = 0; i < pointers.count();) {
      // A run of zero pointers is one hole (sparse maps, the resize inode's
      // mostly empty blocks).
      uint32_t zeros = 0;
      while (i + zeros < pointers.count() && pointers.pointer(i + zeros) == 0) ++zeros;
      if (zeros != 0) {
        if (!Hole(child_span * zeros)) return false;
        i += zeros;
        continue;
      }
      if (!Pointer(pointers.pointer(i), level - 1)) return false;
      ++i;
    }
    return true;
  }

 private:
  // File blocks one pointer of `level` stands for.
  uint64_t Span(int level) const {
    uint64_t span = 1;
    for (int l = 0; l <= level; ++l) span *= volume_.block_size / 4;
    return span;
  }
  bool Hole(uint64_t count) {
    const uint64_t from = file_block_;
    file_block_ += count;
    return visitor_.Hole(from, count);
  }

  const MappedVolume& volume_;
  BlockMapVisitor& visitor_;
  std::vector<AlignedBuffer> levels_;
  uint64_t file_block_ = 0;
};

}  // namespace

void WalkIndirectBlocks(const InodeView& inode, const MappedVolume& volume, BlockMapVisitor& visitor) {
  IndirectWalk walk(volume, visitor);
  for (uint32_t i = 0; i < kDirectBlocks; ++i)
    if (!walk.Pointer(inode.block(i), -1)) return;
  for (uint32_t level = 0; level < kIndirectLevels; ++level)
    if (!walk.Pointer(inode.block(kDirectBlocks + level), static_cast<int>(level))) return;
}

}  // namespace ext
}  // namespace resizer
