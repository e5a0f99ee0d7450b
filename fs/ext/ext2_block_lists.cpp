// The ext block lists: the location visitor that fills a BlockRangeList, the map builders' base, and the block-map (indirect-block) builder with its counts.
#include "fs/ext/ext_inode_walker.h"

#include "fs/ext/ext2_processor.h"

#include "engine/engine_errors.h"

#include <algorithm>
#include <cstring>

namespace resizer {

namespace {

// Paired with a small number that differs at each throw in this file, so an error names its exact
// place; a new throw needs an unused number.
constexpr unsigned kSiteFile = 0x40100181;

// Level-1, level-2 and level-3 indirect blocks of a block map of n data blocks.
struct IndirectLevels {
  uint32_t l1 = 0, l2 = 0, l3 = 0;
  uint64_t total() const { return uint64_t{l1} + l2 + l3; }
};

// Gives the number of blocks on each level. With 1024-byte blocks a node holds 256 entries: 12
// data blocks need no node, 13 need one level-1 block, and 269 need two level-1 blocks and one
// level-2 block.
IndirectLevels LevelsFor(uint32_t n, uint32_t block_size) {
  if (block_size < 1024) ThrowInternalError(13, kSiteFile, "Internal error: invalid block size");
  const uint32_t per = block_size / 4;
  IndirectLevels l;
  if (n < ext::kDirectBlocks + 1) return l;
  // Rounds up the blocks left after the direct ones; the early return above keeps the unsigned
  // subtraction from wrapping.
  l.l1 = (n - (ext::kDirectBlocks + 1)) / per + 1;
  if (l.l1 < 2) return l;
  // The first level-1 block hangs directly from the inode, so only l1 - 1 of them need a level-2
  // parent. With 256 entries, l1 = 257 still gives one level-2 block and l1 = 258 gives two.
  l.l2 = (l.l1 - 2) / per + 1;
  if (l.l2 < 2) return l;
  // The same step one level up: the first level-2 block has its own slot in the inode, and the
  // others go under level 3.
  l.l3 = (l.l2 - 2) / per + 1;
  return l;
}

}  // namespace

// ---- LocationVisitor ----

void ext::LocationVisitor::ProcessBlock(uint32_t block, bool mapping) {
  // Mapping blocks are checked too, although only data blocks enter the list.
  if (check_ && block >= block_count_) throw InvalidBlockList(1, kSiteFile);
  if (!mapping) list_.AppendBlock(position_, block);
}

void ext::LocationVisitor::ProcessRun(uint32_t first, uint32_t count) {
  // The sum is taken in 64 bits: 0xFFFFFFF0 + 0x20 would wrap to 0x10 in 32 bits and pass.
  if (check_ && uint64_t{first} + count > block_count_) throw InvalidBlockList(2, kSiteFile);
  // Holds even when check_ is off, so a run's end does not pass the 32-bit limit.
  if (uint64_t{first} + count > ext::kMax32) throw InvalidBlockList(3, kSiteFile);
  BlockRange range{position_, first, count};
  range.uninitialized = extent_uninitialized();
  list_.InsertRange(range);
}

void ExtInodeWalker::CollectInodeBlocks(const uint8_t* inode, BlockRangeList& list) {
  list.Reset();
  ext::LocationVisitor locations(volume_.block_count(), list, true);
  WalkInodeBlocks(locations, inode);
}

void ExtInodeWalker::CollectInodeLocations(BlockRangeList& list, const uint8_t* inode,
                                           std::vector<ext::MappingBlockLocation>& mapping) {
  list.Reset();
  mapping.clear();
  ext::MappingLocationVisitor locations(volume_.block_count(), list, mapping, MapsWithExtents(ext::InodeView(inode)));
  WalkInodeBlocks(locations, inode);
}

// ---- MapBuilderVisitor ----

ext::MapBuilderVisitor::MapBuilderVisitor(ExtBlockAccess& volume, uint8_t* inode, const BlockRangeList& list,
                                          bool dry_run)
    : inode_(inode),
      block_size_(volume.volume().geometry().block_size),
      list_(list),
      volume_(volume),
      dry_run_(dry_run),
      write_buffer_(volume.volume().geometry().block_size, volume.sector_size() != 0 ? volume.sector_size() : 512) {
  if (block_size_ < 1024) ThrowInternalError(14, kSiteFile, "Internal error: invalid block size");
}

void ext::MapBuilderVisitor::ProcessBlock(uint32_t block, bool mapping) {
  // A dry run stops short of the disk write here; Build() still fills the block area of the inode
  // buffer.
  if (!mapping || dry_run_) return;
  if (block >= volume_.block_count()) ThrowInternalError(4, kSiteFile, "Internal error: invalid block");
  volume_.WriteBlockList(&block, 1, write_buffer_.Get());
}

// ---- the block-map builder ----

uint32_t ExtInodeWalker::CountIndirectBlocks(uint32_t n, uint32_t block_size) {
  const IndirectLevels l = LevelsFor(n, block_size);
  // The inode has a single triple-indirect slot, so a second level-3 block would have no parent.
  if (l.l3 >= 2) ThrowInternalError(5, kSiteFile, "Internal error: too many indirect blocks");
  return static_cast<uint32_t>(l.total());
}

uint32_t ExtInodeWalker::CountBlocksWithIndirects(uint32_t n) const {
  // Added in 64 bits, so that a total above the limit is seen and not wrapped.
  const uint64_t total = uint64_t{n} + CountIndirectBlocks(n, volume_.volume().geometry().block_size);
  if (total > ext::kMax32) ThrowInternalError(6, kSiteFile, "Internal error: too many indirect blocks");
  return static_cast<uint32_t>(total);
}

uint32_t ExtInodeWalker::CountFileBlocks(const BlockRangeList& list) const {
  // The count assumes that every file block is mapped; a hole would need fewer nodes than the
  // formula gives.
  if (list.IsSparse()) ThrowInternalError(7, kSiteFile, "Internal error: unsupported for sparse files");
  return CountBlocksWithIndirects(list.Length());
}

void ExtInodeWalker::BuildIndirectBlocks(uint8_t* inode, const BlockRangeList& list, const uint32_t* blocks,
                                         uint32_t count, bool dry_run) {
  // The caller supplies exactly CountIndirectBlocks() block numbers for the list's length; Build()
  // throws on any other count.
  ext::BlockMapBuilder builder(volume_, inode, list, dry_run);
  builder.Build(blocks, count);
}

ext::BlockMapBuilder::BlockMapBuilder(ExtBlockAccess& volume, uint8_t* inode, const BlockRangeList& list,
                                      bool dry_run)
    : MapBuilderVisitor(volume, inode, list, dry_run) {
  if (list.IsSparse()) ThrowInternalError(8, kSiteFile, "Internal error: unsupported for sparse files");
  needed_ = ExtInodeWalker::CountIndirectBlocks(list.Length(), block_size_);
}

// NOTE: the layout is the standard block map: the single-indirect block
// covers file blocks 12 .. 12 + P - 1, the double-indirect block points at
// the next level-1 blocks, and level-2 blocks beyond the first hang under the
// triple-indirect block.
void ext::BlockMapBuilder::Build(const uint32_t* b, uint32_t count) {
  // The numbers in b are used in level order: l1 level-1 blocks, then l2 level-2 blocks, then the
  // level-3 block. For 269 data blocks of 1024 bytes, b[0] and b[1] are level 1 and b[2] is level
  // 2.
  if (count != needed_) ThrowInternalError(9, kSiteFile, "Internal error: invalid amount of indirects given");
  const uint32_t n = list_.Length(), per = block_size_ / 4;
  const IndirectLevels l = LevelsFor(n, block_size_);
  if (l.l3 >= 2) ThrowInternalError(10, kSiteFile, "Internal error: too many indirects");
  if (l.total() != count) ThrowInternalError(11, kSiteFile, "Internal error: incorrectly calculated extents num");
  uint8_t* area = inode_ + 40;
  // Slots that are not filled below must read as zero, meaning no block.
  std::memset(area, 0, ext::kBlockAreaSize);
  for (uint32_t i = 0; i < std::min(n, ext::kDirectBlocks); ++i) ext::PutLe32(area + 4 * i, list_.Map(i));
  uint8_t* node = NodeBuffer();
  // Fills entry j of level blocks[first + j / per] with value(j), handing each block on when full or at the end.
  auto fill = [&](uint32_t entries, uint32_t first, uint32_t level, auto value) {
    for (uint32_t j = 0; j < entries; ++j) {
      const uint32_t slot = j % per;
      // One buffer serves all nodes, so it is cleared at each node's first slot; otherwise a
      // partly filled last node would keep entries of the one before.
      if (slot == 0) std::memset(node, 0, block_size_);
      ext::PutLe32(node + 4 * slot, value(j));
      if (slot == per - 1 || j + 1 == entries) WriteMappingBlock(b[first + j / per], level);
    }
  };
  if (l.l1 > 0) {
    ext::PutLe32(area + 4 * ext::kDirectBlocks, b[0]);
    // Entry j is file block 12 + j, because the direct slots hold the first twelve.
    fill(n - ext::kDirectBlocks, 0, 0, [&](uint32_t j) { return list_.Map(ext::kDirectBlocks + j); });
  }
  if (l.l2 > 0) {
    ext::PutLe32(area + 4 * (ext::kDirectBlocks + 1), b[l.l1]);
    // b[0] already hangs from the inode, so the entries start at b[1]. With two level-1 blocks,
    // one entry, b[1], goes into block b[2].
    fill(l.l1 - 1, l.l1, 1, [&](uint32_t j) { return b[j + 1]; });
  }
  if (l.l3 > 0) {
    ext::PutLe32(area + 4 * (ext::kDirectBlocks + 2), b[l.l1 + l.l2]);
    std::memset(node, 0, block_size_);
    // Skips the first level-2 block, which has its own inode slot. The l3 check above limits l2 to
    // per + 1, so the entries fit in one node.
    for (uint32_t m = 0; m + 1 < l.l2; ++m) ext::PutLe32(node + 4 * m, b[l.l1 + m + 1]);
    WriteMappingBlock(b[l.l1 + l.l2], 2);
  }
}

}  // namespace resizer
