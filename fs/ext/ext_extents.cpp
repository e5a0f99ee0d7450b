// The walker of ext4 extent trees: nodes checked before use, one buffer per depth (allocated on first use), a bounded number of node reads.
#include "fs/ext/ext_extents.h"

#include "engine/buffers.h"
#include "engine/engine_errors.h"


namespace resizer {
namespace ext {

namespace {

constexpr unsigned kSiteFile = 0x40100009;

class ExtentWalk {
 public:
  ExtentWalk(const MappedVolume& volume, BlockMapVisitor& visitor, uint64_t budget)
      : volume_(volume), visitor_(visitor), budget_(budget) {}

  // One node of `size` bytes whose depth must be `depth` (-1: the root, any
  // depth up to the maximum; an empty root is an empty file). False when the
  // walk stops.
  bool Node(const uint8_t* node, uint32_t size, int depth, const uint64_t* expected_start = nullptr) {
    const ExtentHeaderView header(node);
    if (header.magic() != kExtentMagic) throw CorruptInode(1, kSiteFile);
    const uint32_t entries = header.entries(), max = header.max(), d = header.depth();
    if ((entries == 0 && depth >= 0) || entries > max || kExtentHeaderSize + uint64_t{max} * kExtentEntrySize > size)
      throw CorruptInode(2, kSiteFile);
    if ((depth < 0 && d > kExtentMaxDepth) || (depth >= 0 && d != static_cast<uint32_t>(depth)))
      throw CorruptInode(3, kSiteFile);
    // A node holds as many entries as fit in it (a little less is tolerated).
    const uint32_t room = (size - kExtentHeaderSize) / kExtentEntrySize;
    if (max + 2 < room) visitor_.Oddity("extent node header with a wrong entry room");
    if (expected_start != nullptr && entries != 0) {
      const uint64_t first = d == 0 ? ExtentLeafView(header.entry(0)).block() : ExtentIndexView(header.entry(0)).block();
      if (first != *expected_start) visitor_.Oddity("extent index start differs from its child's first start");
    }
    for (uint32_t i = 0; i < entries; ++i) {
      if (d == 0) {
        const ExtentLeafView leaf(header.entry(i));
        if (!visitor_.Data(leaf.block(), leaf.start(), leaf.length(), leaf.unwritten())) return false;
        continue;
      }
      const uint64_t child = ExtentIndexView(header.entry(i)).leaf();
      if (child >= volume_.block_count) throw InvalidBlockList(4, kSiteFile);
      if (budget_ == 0) throw CorruptInode(5, kSiteFile);
      --budget_;
      visitor_.Mapping(child, d - 1);
      // A level's buffer is allocated when a node of that depth is first read:
      // most trees are only a root in the inode.
      AlignedBuffer& level = levels_[d - 1];
      if (level.Get() == nullptr) level.Allocate(volume_.block_size, volume_.buffer_alignment);
      uint8_t* data = level.Get();
      volume_.read_block(static_cast<uint32_t>(child), data);
      const uint64_t start = ExtentIndexView(header.entry(i)).block();
      if (!Node(data, volume_.block_size, static_cast<int>(d) - 1, &start)) return false;
    }
    return true;
  }

 private:
  const MappedVolume& volume_;
  BlockMapVisitor& visitor_;
  uint64_t budget_;
  AlignedBuffer levels_[kExtentMaxDepth];
};

}  // namespace

void WalkExtents(const InodeView& inode, const MappedVolume& volume, BlockMapVisitor& visitor, uint64_t node_budget) {
  ExtentWalk walk(volume, visitor, node_budget);
  walk.Node(inode.block_area(), kBlockAreaSize, -1);
}

}  // namespace ext
}  // namespace resizer
