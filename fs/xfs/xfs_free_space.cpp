// The XFS free-space walk: per group the AGF, the free-list ring and the by-block B-tree, each bounded, over a volume reader.
#include "fs/xfs/xfs_free_space.h"

#include "engine/buffers.h"
#include "engine/engine_errors.h"
#include "fs/xfs/xfs_structures.h"

#include <algorithm>
#include <cstring>

namespace resizer {
namespace xfs {

namespace {

constexpr unsigned kSiteFile = 0x4B100002;

[[noreturn]] void Unsupported(unsigned site) {
  throw ErrorInSuperblock(site, kSiteFile, kUnsupportedFileSystemCode, EngineErrorText(kUnsupportedFileSystemCode));
}

}  // namespace

void FreeSpaceWalk::Run(Bitmap& used) {
  used.Reset(g_.block_count);
  used.MarkRange(0, g_.block_count, true);
  uint64_t total = 0;
  for (uint32_t a = 0; a < g_.ag_count; ++a) {
    AlignedBuffer agf(std::max<uint32_t>(512, g_.sector_size), 512);
    read_(g_.GroupSectorOffset(a, kAgfSector), g_.sector_size, agf.Get());
    const AgfView view(agf.Get());
    if (view.magic() != kAgfMagic || view.version() != kAgfVersion || view.sequence() != a) Unsupported(1);
    const uint32_t length = view.length();
    if (length > g_.ag_blocks || g_.GroupStart(a) + length > g_.block_count || length < 3) Unsupported(2);
    ClearFreeList(a, length, agf.Get(), used);
    const uint32_t levels = view.by_block_level();
    if (levels == 0 || levels > kMaxBtreeLevels) Unsupported(3);
    visited_.clear();
    WalkBtree(a, length, view.by_block_root(), levels - 1, used);
    total += length;
    const uint32_t first = static_cast<uint32_t>(g_.GroupStart(a));
    if (!used.Test(first) || !used.Test(first + 1) || !used.Test(first + 2)) throw CorruptBlockBitmap(4, kSiteFile);
  }
  if (total != g_.block_count)
    throw ErrorInSuperblock(5, kSiteFile, kInvalidPartitionSizeCode, EngineErrorText(kInvalidPartitionSizeCode));
  used.MarkRange(g_.log_start, g_.log_start + g_.log_length, true);
}

void FreeSpaceWalk::ClearFreeList(uint32_t a, uint32_t length, const uint8_t* agf, Bitmap& used) {
  const AgfView view(agf);
  const uint32_t entries = g_.sector_size / 4;
  const uint32_t first = view.free_list_first(), last = view.free_list_last(), count = view.free_list_count();
  if (count > entries) Unsupported(10);
  if (count == 0) return;
  if (first >= entries || last >= entries) Unsupported(11);
  // The ring from first to last, inclusive, wrapping at the end of the sector.
  const uint32_t steps = (last >= first ? last - first : last + entries - first) + 1;
  if (steps != count) Unsupported(12);
  AlignedBuffer list(std::max<uint32_t>(512, g_.sector_size), 512);
  read_(g_.GroupSectorOffset(a, kAgflSector), g_.sector_size, list.Get());
  const AgflView ring(list.Get(), g_.sector_size);
  const uint32_t base = static_cast<uint32_t>(g_.GroupStart(a));
  for (uint32_t i = first, n = 0; n < steps; ++n, i = (i + 1 == entries ? 0 : i + 1)) {
    const uint32_t b = ring.block(i);
    if (b >= length) Unsupported(13);
    used.Set(base + b, false);
  }
}

void FreeSpaceWalk::WalkBtree(uint32_t a, uint32_t length, uint32_t block, uint32_t level, Bitmap& used) {
  // The group's headers (superblock, AGF, AGI, free list) come first.
  const uint64_t header_blocks = (4 * uint64_t{g_.sector_size} + g_.block_size - 1) / g_.block_size;
  if (block >= length || block < header_blocks) Unsupported(20);
  if (!visited_.insert(block).second) Unsupported(21);
  AlignedBuffer buffer(g_.block_size, 512);
  const uint64_t linear = g_.GroupStart(a) + block;
  read_(linear * g_.block_size, g_.block_size, buffer.Get());
  const FreeSpaceBlockView node(buffer.Get(), g_.block_size);
  if (node.magic() != kByBlockMagic) ThrowInternalError(22, kSiteFile, "Internal error: Bad magic in XFS SBtree block");
  if (node.level() != level) Unsupported(23);
  const uint32_t n = node.record_count();
  const uint32_t base = static_cast<uint32_t>(g_.GroupStart(a));
  if (level == 0) {
    if (n > node.max_leaf_records()) Unsupported(24);
    for (uint32_t i = 0; i < n; ++i) {
      const uint64_t start = node.extent_start(i), count = node.extent_count(i);
      if (count == 0 || start + count > length) Unsupported(25);
      used.MarkRange(static_cast<uint32_t>(base + start), static_cast<uint32_t>(base + start + count), false);
    }
    return;
  }
  if (n == 0 || n > node.max_node_records()) Unsupported(26);
  // Children are read one after another; the recursion is at most nine deep.
  std::vector<uint32_t> children(n);
  for (uint32_t i = 0; i < n; ++i) children[i] = node.child(i);
  for (uint32_t child : children) WalkBtree(a, length, child, level - 1, used);
}

}  // namespace xfs
}  // namespace resizer
