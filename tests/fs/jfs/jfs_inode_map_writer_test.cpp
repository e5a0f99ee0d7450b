// The fileset inode map of densely packed inodes: mkfs.jfs's map rebuilt byte for byte from what the check collected, and the counts and lists of a map over two groups.
#include "fs/jfs/jfs_inode_map_writer.h"
#include "fs/jfs/jfs_processor.h"
#include "fs/jfs/jfs_structures.h"
#include "tests/fs/jfs/jfs_test_support.h"

#include "engine/engine_errors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace {

using namespace resizer::jfs;

// The writer gets only what the check collected, never the pages on disk, so a match in every byte
// shows that those collections are enough to recreate the map.
TEST(JfsInodeMapWriter, RebuildsTheMapMkfsWrote) {
  if (!orvik_test::HaveTool("mkfs.jfs")) GTEST_SKIP() << "jfsutils missing";
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("jfs.img");
  jfs_test::MakeJfs(image, 64 << 20);
  jfs_test::Checked checked(image);
  resizer::JFSProcessor* p = checked.jfs;
  ASSERT_NE(p, nullptr);
  const VolumeCollections& c = p->collections();
  InodeMapShape shape;
  shape.extent_by_inode = &c.extent_by_inode;
  shape.pages = static_cast<uint32_t>(c.imap_pages.size());
  // Only the number of used inodes is handed over, not which ones: the writer takes them as packed
  // from inode 0 upwards.
  shape.used_inodes = c.used_inodes.CountSet(0, c.used_inodes.End());
  shape.ag_size = p->geometry().ag_size;
  shape.blocks_per_extent = kInodeExtentBytes / p->geometry().block_size;
  std::vector<uint8_t> built(size_t{shape.pages} * kPageSize);
  BuildInodeMapImage(shape, built.data());
  for (uint32_t k = 0; k < shape.pages; ++k) {
    // The collected map pages are block numbers, so they are scaled by the block size, not by
    // kPageSize. They need not be adjacent on disk, while the built image is contiguous.
    const std::vector<uint8_t> page =
        orvik_test::ReadBytes(image, uint64_t{c.imap_pages[k]} * p->geometry().block_size, kPageSize);
    EXPECT_EQ(std::memcmp(page.data(), built.data() + size_t{k} * kPageSize, kPageSize), 0) << "page " << k;
  }
}

// Group 0 holds two full extents (IAG 0), group 1 one extent with 6 inodes
// in use (IAG 1).
TEST(JfsInodeMapWriter, CountsAndListsOverTwoGroups) {
  // Keys are the first inode of each 32-inode extent, values its first block. With 128 extents to
  // an IAG, inode 4096 opens IAG 1; with groups of 512 blocks, blocks 100 and 200 lie in group 0
  // and block 600 in group 1.
  const std::map<uint32_t, uint32_t> extents = {{0, 100}, {32, 200}, {4096, 600}};
  // Three pages are the control page and two IAGs. Of the 3 x 32 = 96 backed inodes 70 are in use,
  // so 26 are free, all in the last extent: 70 - 64 leaves it 6 used.
  InodeMapShape shape{&extents, 3, 70, 512, 16};
  std::vector<uint8_t> image(3 * kPageSize);
  BuildInodeMapImage(shape, image.data());
  const uint8_t* control = image.data();
  EXPECT_EQ(Le32(control + imap::kNextIag), 2u);
  EXPECT_EQ(Le32(control + imap::kBackedInodes), 96u);
  EXPECT_EQ(Le32(control + imap::kFreeInodes), 26u);
  // A group's row is four 32-bit words: at 0 the first IAG with free inodes, at 4 the first IAG
  // with free extents, at 8 the backed inodes, at 12 the free ones. 0xFFFFFFFF marks an empty
  // list.
  const auto group = [&](uint32_t g, size_t field) { return Le32(control + imap::kGroupTable + g * 16 + field); };
  EXPECT_EQ(group(0, 0), 0xFFFFFFFFu);  // no free inodes in group 0
  EXPECT_EQ(group(0, 4), 0u);
  EXPECT_EQ(group(0, 8), 64u);
  EXPECT_EQ(group(0, 12), 0u);
  EXPECT_EQ(group(1, 0), 1u);
  EXPECT_EQ(group(1, 4), 1u);
  EXPECT_EQ(group(1, 8), 32u);
  EXPECT_EQ(group(1, 12), 26u);
  // No extent lies in group 2, so its list stays empty; a 0 here would name IAG 0.
  EXPECT_EQ(group(2, 4), 0xFFFFFFFFu);
  const IagView iag0{image.data() + kPageSize}, iag1{image.data() + 2 * kPageSize};
  EXPECT_EQ(iag0.ag_start(), 0u);
  EXPECT_EQ(iag1.ag_start(), 512u);
  EXPECT_EQ(iag1.number(), 1u);
  EXPECT_EQ(iag0.persistent_word(1), 0xFFFFFFFFu);
  // Inodes are numbered from the top bit down, so the 6 used ones give 0xFC000000.
  EXPECT_EQ(iag1.persistent_word(0), 0xFC000000u);
  EXPECT_EQ(iag1.working_word(0), 0xFC000000u);
  EXPECT_EQ(iag0.extent(1).address(), 200u);
  EXPECT_EQ(iag1.extent(0).address(), 600u);
  EXPECT_TRUE(iag1.extent_backed(0));
  EXPECT_FALSE(iag1.extent_backed(1));
  // 128 extents less the two backed ones.
  EXPECT_EQ(Le32(image.data() + kPageSize + iag::kFreeExtents), 126u);
  EXPECT_EQ(Le32(image.data() + 2 * kPageSize + iag::kFreeInodes), 26u);
  // A set summary bit means that the extent has no free inode: extent 0 of IAG 0 is full, that of
  // IAG 1 still has 26.
  EXPECT_TRUE(MapItem(image.data() + kPageSize + iag::kFreeInodeSummary, 0));
  EXPECT_FALSE(MapItem(image.data() + 2 * kPageSize + iag::kFreeInodeSummary, 0));
  // Shapes no plan makes are refused.
  const std::map<uint32_t, uint32_t> missing_head = {{0, 100}, {4128, 600}};
  // Blocks 100 and 700 lie in groups 0 and 1, but both extents belong to IAG 0, and an IAG serves
  // a single group.
  const std::map<uint32_t, uint32_t> split = {{0, 100}, {32, 700}};
  // In order: IAG 1 backed from its second extent (4128) without its first, an IAG split over two
  // groups, 200 used inodes where 96 are backed, 20 used inodes that would leave whole extents
  // empty, and two pages where the control page and two IAGs need three.
  for (const InodeMapShape& bad : {InodeMapShape{&missing_head, 3, 40, 512, 16}, InodeMapShape{&split, 2, 40, 512, 16},
                                   InodeMapShape{&extents, 3, 200, 512, 16}, InodeMapShape{&extents, 3, 20, 512, 16},
                                   InodeMapShape{&extents, 2, 70, 512, 16}})
    EXPECT_EQ(orvik_test::CodeOf([&] { BuildInodeMapImage(bad, image.data()); }), resizer::kCorruptInodeBitmapCode);
}

}  // namespace

namespace {

// The inode-map inode of a fresh volume rebuilt over its own pages is the
// record mkfs.jfs wrote, in both aggregate inode tables.
TEST(JfsInodeMapTree, RebuildsTheInodeMkfsWrote) {
  if (!orvik_test::HaveTool("mkfs.jfs")) GTEST_SKIP() << "jfsutils missing";
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("jfs.img");
  jfs_test::MakeJfs(image, 64 << 20);
  jfs_test::Checked checked(image);
  resizer::JFSProcessor* p = checked.jfs;
  ASSERT_NE(p, nullptr);
  const SuperblockGeometry& g = p->geometry();
  // The secondary table is the last inode extent before the end of the fixed metadata.
  const uint64_t secondary = uint64_t{g.fixed_metadata_end} * g.block_size - kInodeExtentBytes;
  for (const uint64_t table : {uint64_t{kAggregateInodeTableOffset}, secondary}) {
    const uint64_t at = table + uint64_t{kFilesetInodeMapInode} * kInodeSize;
    const std::vector<uint8_t> written = orvik_test::ReadBytes(image, at, kInodeSize);
    std::vector<uint8_t> rebuilt = written;
    std::memset(rebuilt.data() + ino::kTreeRoot + xt::kEntries, 0xEE, 64);  // stale entries go
    // The block of the table goes into the inode's own extent descriptor, so it differs between
    // the two copies. The empty Pages can supply no tree page: the few extents of a fresh map have
    // to fit the root inside the inode.
    BuildInodeMapTree(p->collections().imap_pages, 1, static_cast<uint32_t>(table / g.block_size), rebuilt.data(),
                      XtreeBuilder::Pages{});
    EXPECT_EQ(rebuilt, written) << table;
  }
}

// Maps of 17 and more pages get leaf pages below the root, and two levels
// past 16 x 254; the extents read back in order from the pages written, and
// the counted pages are the written ones.
TEST(JfsInodeMapTree, LeafPagesAndInternalPages) {
  // Pages 0 and 1 share an extent, so a map has count - 1 of them. The root holds 16 and a tree
  // page 254: 17 pages still fit the root, 18 need the first leaf page, 4065 fill 16 leaves and
  // 4066 add a second level.
  for (const uint32_t count : {3u, 17u, 18u, 300u, 4065u, 4066u, 254u * 254u + 2u}) {
    SCOPED_TRACE(count);
    std::vector<uint32_t> imap = {1000, 1001};
    // Steps of 3 keep neighbours from being contiguous, so none of these pages merge into one
    // extent.
    for (uint32_t i = 2; i < count; ++i) imap.push_back(5000 + 3 * i);
    std::map<uint32_t, std::vector<uint8_t>> written;
    uint32_t next = 100;
    XtreeBuilder::Pages pages{[&]() -> std::optional<uint32_t> { return next++; },
                              [&](uint32_t block, uint8_t* page) { written[block].assign(page, page + kPageSize); }};
    std::vector<uint8_t> inode(kInodeSize, 0);
    PutLe32(inode.data() + ino::kMode, kModeMapFile);
    inode[ino::kTreeRoot + xt::kFlags] = kTreeRootFlag | kTreeLeafFlag;
    BuildInodeMapTree(imap, 1, 11, inode.data(), pages);
    EXPECT_EQ(written.size(), InodeMapTreePages(count - 1));
    // 255 leaves need two pages above them, not one.
    if (count == 254u * 254u + 2u) {
      EXPECT_EQ(written.size(), 257u);
    }
    EXPECT_EQ(Le64(inode.data() + ino::kSize), uint64_t{count} * kPageSize);
    // The inode's block count includes the tree pages as well as the map pages, at one block each.
    EXPECT_EQ(Le64(inode.data() + ino::kBlocks), uint64_t{count} + written.size());
    EXPECT_EQ((Le32(inode.data() + ino::kMode) & kModeSparse) != 0, count > 2);
    EXPECT_EQ(PxdView{inode.data() + ino::kExtent}.address(), 11u);
    // Walk: every leaf entry in order.
    std::vector<std::pair<uint64_t, uint32_t>> leaves;
    // A std::function lets the lambda call itself. A failed ASSERT inside leaves only the current
    // call, and the leaf count checked after the walk then shows what was not visited.
    std::function<void(const uint8_t*, uint16_t)> walk = [&](const uint8_t* node, uint16_t capacity) {
      const XtreeView x{node, capacity};
      ASSERT_TRUE(x.entries_in_bounds());
      for (uint16_t i = xt::kFirstEntry; i < x.next_index(); ++i) {
        const uint8_t* e = node + size_t{i} * kXadSize;
        if (x.is_leaf()) {
          leaves.emplace_back(XadOffset(e), XadView{e}.address());
        } else {
          // Checked before the lookup below, since operator[] would insert an empty page for an
          // unknown block and the walk would read past it.
          ASSERT_EQ(written.count(XadView{e}.address()), 1u);
          const std::vector<uint8_t>& child = written[XadView{e}.address()];
          // An internal entry carries the file offset of its child's first entry, which follows
          // two entry-sized header slots.
          EXPECT_EQ(XadOffset(e), XadOffset(child.data() + 2 * kXadSize));
          EXPECT_EQ(PxdView{child.data() + xt::kSelf}.address(), XadView{e}.address());
          walk(child.data(), xt::kPageEntries);
        }
      }
    };
    const uint8_t* root = inode.data() + ino::kTreeRoot;
    // The extra parentheses keep the commas inside the braces from splitting the macro's argument.
    EXPECT_TRUE((XtreeView{root, xt::kRootEntries}.is_root()));
    walk(root, xt::kRootEntries);
    ASSERT_EQ(leaves.size(), count - 1);
    EXPECT_EQ(leaves[0], (std::pair<uint64_t, uint32_t>{0, 1000}));
    // Page i is at leaf i - 1 because the first leaf covers pages 0 and 1.
    for (uint32_t i = 2; i < count; ++i) EXPECT_EQ(leaves[i - 1], (std::pair<uint64_t, uint32_t>{i, imap[i]}));
  }
  std::vector<uint8_t> inode(kInodeSize, 0);
  // One extent more than a root of 16 over two levels of 254 can hold: 16 x 254 x 254 + 1. The
  // repeated block 7 is never contiguous with itself, so nothing merges to bring the number down.
  std::vector<uint32_t> too_many(16u * 254u * 254u + 2u, 7);
  too_many[0] = 1000;
  too_many[1] = 1001;
  EXPECT_EQ(orvik_test::CodeOf([&] { BuildInodeMapTree(too_many, 1, 11, inode.data(), XtreeBuilder::Pages{}); }),
            resizer::kInternalError);
}

}  // namespace
