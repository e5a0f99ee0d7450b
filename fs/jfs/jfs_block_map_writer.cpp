// The JFS block map image from a bitmap of used blocks: dmaps, control levels and the control page.
#include "fs/jfs/jfs_block_map_writer.h"

#include "engine/engine_errors.h"
#include "fs/jfs/jfs_structures.h"

#include <algorithm>
#include <cstring>

namespace resizer {
namespace jfs {

namespace {

// Turns a bitmap of used blocks into the page image of a JFS block map, held wholly in memory. The
// control pages are built by recursion from the top level down to the dmaps, and a running page
// counter places each page just before the pages below it. On the way back up, each finished tree
// returns its root value, which becomes one leaf of the tree above. The control page is filled
// last, because it needs the topmost root.
constexpr unsigned kSiteFile = 0x9010000F;

// Counts trailing zero bits, so the result is the logarithm only for a power of two, and 0 is not
// allowed.
uint32_t Log2(uint32_t v) { return static_cast<uint32_t>(__builtin_ctz(v)); }

// Holds references only, so the geometry and the bitmap must outlive it.
class BlockMapImage {
 public:
  BlockMapImage(const SuperblockGeometry& g, const Bitmap& used) : g_(g), used_(used) {}

  // Dmap `d`: the used blocks of its `count` blocks, the rest in use (past the aggregate).
  void BuildDmap(uint8_t* dmap, uint32_t d, uint32_t count) {
    const uint32_t first = d * kBlocksPerDmap;
    uint32_t in_use = 0;
    for (uint32_t w = 0; w < dmap::kMapWords; ++w) {
      uint32_t word = 0;
      for (uint32_t k = 0; k < 32; ++k) {
        const uint32_t i = w * 32 + k;
        // Bits from `count` on are set so that they can't be allocated. With count 100 and blocks
        // 96 to 99 free, word 3 becomes 0x0FFFFFFF. The test against g_.blocks comes before Test,
        // so the bitmap is not asked about blocks past the aggregate.
        const bool set = i >= count || (uint64_t{first} + i < g_.blocks && used_.Test(first + i));
        if (!set) continue;
        // Padding bits past `count` stay out of the sum, or the free count would come out too low.
        if (i < count) ++in_use;
        word |= 0x80000000u >> k;
      }
      PutLe32(dmap + dmap::kWorkingMap + w * 4, word);
      PutLe32(dmap + dmap::kPersistentMap + w * 4, word);
    }
    PutLe32(dmap + dmap::kBlocks, count);
    PutLe32(dmap + dmap::kFree, count - in_use);
    PutLe64(dmap + dmap::kStart, first);
    // The tree has 256 leaves after (256 - 1) / 3 = 85 inner nodes. The minimum 5 stands for the
    // 2^5 = 32 blocks of one map word.
    PutLe32(dmap + dmap::kLeaves, 256);
    PutLe32(dmap + dmap::kLog2Leaves, 8);
    PutLe32(dmap + dmap::kFirstLeaf, 85);
    PutLe32(dmap + dmap::kHeight, 4);
    dmap[dmap::kMinLeafValue] = 5;
    int8_t* tree = reinterpret_cast<int8_t*>(dmap + dmap::kTree);
    // Only the leaves are set here; BuildControlPages derives the inner nodes with InitBuddyTree
    // once the dmap is built.
    for (uint32_t w = 0; w < dmap::kMapWords; ++w) tree[85 + w] = DmapLeafValue(Le32(dmap + dmap::kWorkingMap + w * 4));
  }

  // The control page at image page `counter` and everything below it.
  int8_t BuildControlPages(uint8_t* image, uint32_t level, uint32_t first, uint32_t count, uint32_t& counter) {
    uint8_t* page = image + size_t{counter++} * kPageSize;
    PutLe32(page + dmapctl::kLeaves, 1024);
    PutLe32(page + dmapctl::kLog2Leaves, 10);
    PutLe32(page + dmapctl::kFirstLeaf, 341);
    PutLe32(page + dmapctl::kHeight, 5);
    // The log2 of the blocks under one leaf: 13 at level 0 (a dmap of 8192 blocks), 23 at level 1
    // (a full level-0 page).
    const int8_t minimum = static_cast<int8_t>(13 + 10 * level);
    page[dmapctl::kMinLeafValue] = static_cast<uint8_t>(minimum);
    int8_t* tree = reinterpret_cast<int8_t*>(page + dmapctl::kTree);
    const uint64_t span = uint64_t{1} << (13 + 10 * level);
    // At level 0, 20000 blocks give 3 children, the last one with 20000 - 16384 = 3616 blocks.
    // Leaves without a child stay -1, which means nothing free.
    const uint32_t children = static_cast<uint32_t>((uint64_t{count} + span - 1) / span);
    for (uint32_t i = 0; i < 1024; ++i) tree[341 + i] = -1;
    for (uint32_t i = 0; i < children; ++i) {
      const uint32_t c = static_cast<uint32_t>(std::min<uint64_t>(span, count));
      if (level > 0) {
        tree[341 + i] = BuildControlPages(image, level - 1, first, c, counter);
      } else {
        uint8_t* dmap = image + size_t{counter++} * kPageSize;
        BuildDmap(dmap, first / kBlocksPerDmap, c);
        tree[341 + i] = InitBuddyTree(reinterpret_cast<int8_t*>(dmap + dmap::kTree), 256, 5);
      }
      first += c;
      count -= c;
    }
    return InitBuddyTree(tree, 1024, minimum);
  }

  void Build(uint8_t* image) {
    const uint32_t B = g_.blocks, ag = g_.ag_size, l2ag = Log2(ag);
    const uint32_t pages = BlockMapPages(B);
    const uint32_t top = B > 0x800000 ? 1 : 0;
    // A level-0 top starts at page 3 and a level-1 top at page 2, where ReadBlockMap looks for
    // them. Pages skipped here stay as the caller zeroed them.
    uint32_t counter = 3 - top;
    const int8_t root = BuildControlPages(image, top, 0, B, counter);
    // The spare dmap after the last one, all its blocks free, as the format
    // has always written it.
    const uint32_t ndmaps = DmapCount(B);
    if (DmapPage(ndmaps) < pages) BuildDmap(image + size_t{DmapPage(ndmaps)} * kPageSize, ndmaps, kBlocksPerDmap);
    uint8_t* c = image;
    const uint32_t groups = (B + ag - 1) / ag;
    const uint32_t in_use = used_.CountSet(0, B);
    PutLe64(c + bmap::kBlocks, B);
    PutLe64(c + bmap::kFree, B - in_use);
    PutLe32(c + bmap::kLog2BlocksPerPage, Log2(kPageSize / g_.block_size));
    PutLe32(c + bmap::kGroupCount, groups);
    PutLe32(c + bmap::kTopLevel, top);
    uint32_t highest = 0;
    for (uint32_t k = 0; k < groups; ++k) {
      // The last group may be short, so its end is cut at B.
      const uint32_t from = k * ag, to = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{from} + ag, B));
      const uint32_t group_used = used_.CountSet(from, to);
      if (group_used != 0) highest = k;
      PutLe64(c + bmap::kGroupFree + 8 * k, (to - from) - group_used);
    }
    PutLe32(c + bmap::kHighestGroup, highest);
    PutLe32(c + bmap::kPreferredGroup, 0);
    const uint32_t aglevel = ag > 0x800000 ? 1 : 0;
    // Finds the tree nodes that cover one group. For 65536 blocks, h = 16 - 13 = 3, height 1 and
    // width 2: two nodes of 2^15 blocks each, at a level that starts at index (2^8 - 1) / 3 = 85.
    const int32_t h = static_cast<int32_t>(l2ag) - 13 - 10 * static_cast<int32_t>(aglevel);
    const int32_t height = h >> 1;
    PutLe32(c + bmap::kGroupLevel, aglevel);
    PutLe32(c + bmap::kGroupHeight, static_cast<uint32_t>(height));
    PutLe32(c + bmap::kGroupWidth, 1u << (h & 1));
    PutLe32(c + bmap::kGroupStart, static_cast<uint32_t>(((1 << ((5 - height) * 2)) - 1) / 3));
    PutLe32(c + bmap::kLog2AgSize, l2ag);
    PutLe64(c + bmap::kAgSize, ag);
    c[bmap::kMaxFreeBuddy] = static_cast<uint8_t>(root);
  }

 private:
  const SuperblockGeometry& g_;
  const Bitmap& used_;
};

}  // namespace

void BuildBlockMapImage(const SuperblockGeometry& g, const Bitmap& used, uint8_t* image) {
  // Checked before building, since the bitmap is counted and tested up to B.
  if (used.End() < g.blocks) ThrowInternalError(1, kSiteFile, "Internal error: invalid bitmap index");
  BlockMapImage(g, used).Build(image);
}

}  // namespace jfs
}  // namespace resizer
