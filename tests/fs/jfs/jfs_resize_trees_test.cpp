// The xtree rebuild of a JFS resize on a small in-memory source: extents that become consecutive merge, holes keep their offsets, a tree keeps its internal level on its freed page, long symlinks are rebuilt like files, and the counting pass takes the pages the writing pass does.
#include "fs/jfs/jfs_resize_plan.h"
#include "fs/jfs/jfs_resize_trees.h"
#include "fs/jfs/jfs_structures.h"
#include "tests/fs/jfs/jfs_resize_test_support.h"

#include "engine/engine_errors.h"
#include "support/image_files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>

namespace {

using namespace resizer::jfs;
using jfs_test::SmallLayout;

constexpr uint32_t kBlock = 1024;  // the small layout's blocks: 4 to a page

// A source of 1500 blocks copied to another disk of 2500: every used block
// is displaced, in ascending order, onto the destination's blocks from 40.
struct Fixture {
  Fixture()
      : source(SmallLayout(1500)),
        destination(SmallLayout(2500, 1500 + 24)),
        used(1500 + 24),
        data(1500),
        index(1500),
        disk(size_t{1500} * kBlock, 0) {}

  void UseData(uint32_t from, uint32_t to) {
    used.MarkRange(from, to, true);
    data.MarkRange(from, to, true);
  }
  void UseIndexPage(uint32_t at) {
    used.MarkRange(at, at + 4, true);
    index.MarkRange(at, at + 4, true);
  }
  uint8_t* Block(uint32_t b) { return disk.data() + size_t{b} * kBlock; }

  // Counts, then writes; `inode` is rewritten by the writing pass.
  void Relocate(uint8_t* inode) {
    views = std::make_unique<ResizeViews>(&source, &used, &data, &destination);
    views->Count();
    SetDisplacedRegion(*views);
    remap = std::make_unique<BlockRemap>(views.get(), &source, &destination, &used, &index);
    TreeSource s{&source, &data, &index, remap.get(), views.get(), kBlock,
                 [this](uint32_t b, uint32_t n, uint8_t* out) { std::memcpy(out, Block(b), size_t{n} * kBlock); }};
    TreeRelocation counting(s);
    std::vector<uint8_t> copy(inode, inode + kInodeSize);
    counting.RelocateFileTree(copy.data());
    EXPECT_EQ(copy, std::vector<uint8_t>(inode, inode + kInodeSize)) << "the counting pass changed the inode";
    planned = counting.pages_to_allocate();
    TreeRelocation writing(s);
    for (uint32_t i = 0; i < planned; ++i) writing.ReservePages(1);
    destination_used.Reset(destination.blocks);
    const uint32_t unmapped = remap->CountUnmappedPages(source.blocks, ~0u);
    const std::optional<uint32_t> start = views->FindFreePageRun(views->remap_region_end(), 4, unmapped);
    writing.BeginWriting(start.value_or(0), unmapped, &destination_used,
                         [this](uint32_t b, uint32_t n, const uint8_t* p) {
                           ASSERT_EQ(n, 4u);
                           written[b].assign(p, p + 4096);
                         });
    writing.RelocateFileTree(inode);
  }

  // Every leaf extent of the tree rooted in `inode`, in order.
  std::vector<std::array<uint64_t, 3>> Extents(const uint8_t* inode) {
    std::vector<std::array<uint64_t, 3>> out;
    std::function<void(const uint8_t*, uint16_t)> walk = [&](const uint8_t* node, uint16_t capacity) {
      const XtreeView x{node, capacity};
      EXPECT_TRUE(x.entries_in_bounds());
      for (uint16_t i = xt::kFirstEntry; i < x.next_index(); ++i) {
        const uint8_t* e = node + size_t{i} * kXadSize;
        if (x.is_leaf()) {
          out.push_back({XadOffset(e), XadView{e}.length(), XadView{e}.address()});
        } else {
          ASSERT_EQ(written.count(XadView{e}.address()), 1u) << XadView{e}.address();
          walk(written[XadView{e}.address()].data(), xt::kPageEntries);
        }
      }
    };
    walk(inode + ino::kTreeRoot, xt::kRootEntries);
    return out;
  }

  ResizeLayout source, destination;
  Bitmap used, data, index, destination_used;
  std::vector<uint8_t> disk;
  std::unique_ptr<ResizeViews> views;
  std::unique_ptr<BlockRemap> remap;
  std::map<uint32_t, std::vector<uint8_t>> written;
  uint32_t planned = 0;
};

// A regular file (or symlink) whose root holds `extents` (offset, length, address).
std::vector<uint8_t> FileInode(uint32_t mode, uint64_t size, const std::vector<std::array<uint32_t, 3>>& extents,
                               bool internal_root = false) {
  std::vector<uint8_t> inode(kInodeSize, 0);
  PutLe32(inode.data() + ino::kFileset, kFileset);
  PutLe32(inode.data() + ino::kNumber, 5);
  PutLe32(inode.data() + ino::kMode, mode);
  PutLe64(inode.data() + ino::kSize, size);
  uint8_t* root = inode.data() + ino::kTreeRoot;
  root[xt::kFlags] = static_cast<uint8_t>(kTreeRootFlag | (internal_root ? kTreeInternalFlag : kTreeLeafFlag));
  PutLe16(root + xt::kNextIndex, static_cast<uint16_t>(extents.size() + 2));
  PutLe16(root + xt::kMaxEntries, xt::kRootEntries);
  for (size_t i = 0; i < extents.size(); ++i)
    PutXad(root + (i + 2) * kXadSize, 0, extents[i][0], extents[i][1], extents[i][2]);
  return inode;
}

TEST(JfsResizeTrees, ExtentsMergeAndHolesStay) {
  for (const uint32_t mode : {kModeRegular | 0644u, kModeSymlink | 0777u}) {
    Fixture f;
    f.UseData(200, 203);
    f.UseData(300, 305);
    f.UseData(400, 402);
    std::vector<uint8_t> inode = FileInode(mode, 300 * kBlock, {{0, 3, 200}, {3, 5, 300}, {20, 2, 400}});
    f.Relocate(inode.data());
    using E = std::array<uint64_t, 3>;
    EXPECT_EQ(f.Extents(inode.data()), (std::vector<E>{{0, 8, 40}, {20, 2, 48}}));
    EXPECT_EQ(Le64(inode.data() + ino::kBlocks), 10u);
    EXPECT_EQ(f.destination_used.CountSet(0, 2500), 10u);
    EXPECT_EQ(f.planned, 0u);
    EXPECT_TRUE(f.written.empty());
  }
}

// A source tree with an internal root over one leaf page of 40 extents that
// stay apart: the rebuilt tree keeps its internal level, on the freed page's
// new place, and no fresh page is planned.
TEST(JfsResizeTrees, AnInternalLevelStaysOnTheFreedPage) {
  Fixture f;
  f.UseIndexPage(500);
  std::vector<std::array<uint32_t, 3>> extents;
  uint8_t* leaf = f.Block(500);
  leaf[xt::kFlags] = kTreeLeafFlag;
  PutLe16(leaf + xt::kNextIndex, 42);
  PutLe16(leaf + xt::kMaxEntries, xt::kPageEntries);
  for (uint32_t k = 0; k < 40; ++k) {
    f.UseData(600 + 2 * k, 601 + 2 * k);
    PutXad(leaf + (k + 2) * kXadSize, 0, 2 * k, 1, 600 + 2 * k);
  }
  std::vector<uint8_t> inode = FileInode(kModeRegular | 0644u, 80 * kBlock, {{0, 4, 500}}, true);
  f.Relocate(inode.data());
  EXPECT_EQ(f.planned, 0u);
  ASSERT_EQ(f.written.size(), 1u);
  EXPECT_EQ(f.written.begin()->first, 40u);  // where page 500 goes
  const XtreeView root{inode.data() + ino::kTreeRoot, xt::kRootEntries};
  EXPECT_TRUE(root.is_internal());
  EXPECT_EQ(root.next_index(), 3u);
  const std::vector<std::array<uint64_t, 3>> rebuilt = f.Extents(inode.data());
  ASSERT_EQ(rebuilt.size(), 40u);
  for (uint32_t k = 0; k < 40; ++k) EXPECT_EQ(rebuilt[k], (std::array<uint64_t, 3>{2 * k, 1, 44 + k}));
  EXPECT_EQ(Le64(inode.data() + ino::kBlocks), 44u);
}

// A file of one source extent that the destination's inode extents cut into
// 24 pieces (28 behind a source leaf page): more than a root holds, so one leaf page is planned by the
// counting pass and taken from the reserved runs by the writing pass; with
// a source leaf page to free, that page is taken instead.
TEST(JfsResizeTrees, AGrownTreeTakesAPlannedPage) {
  for (const bool source_leaf : {false, true}) {
    SCOPED_TRACE(source_leaf);
    Fixture f;
    // Destination extents from 57 every 17 blocks: ordinary blocks 40..56,
    // then one block between two extents.
    for (uint32_t e = 57; e + 16 < 1000; e += 17) f.destination.inode_by_extent[e] = 32;
    f.UseData(600, 640);
    std::vector<uint8_t> inode;
    if (source_leaf) {
      f.UseIndexPage(500);
      uint8_t* leaf = f.Block(500);
      leaf[xt::kFlags] = kTreeLeafFlag;
      PutLe16(leaf + xt::kNextIndex, 3);
      PutLe16(leaf + xt::kMaxEntries, xt::kPageEntries);
      PutXad(leaf + 2 * kXadSize, 0, 0, 40, 600);
      inode = FileInode(kModeRegular | 0644u, 40 * kBlock, {{0, 4, 500}}, true);
    } else {
      inode = FileInode(kModeRegular | 0644u, 40 * kBlock, {{0, 40, 600}});
    }
    f.Relocate(inode.data());
    EXPECT_EQ(f.planned, source_leaf ? 0u : 1u);
    ASSERT_EQ(f.written.size(), 1u);
    const std::vector<std::array<uint64_t, 3>> rebuilt = f.Extents(inode.data());
    // The freed page goes first (blocks 40 to 43), the data after it.
    ASSERT_EQ(rebuilt.size(), source_leaf ? 28u : 24u);
    uint64_t offset = 0;
    for (const auto& e : rebuilt) {
      EXPECT_EQ(e[0], offset);
      offset += e[1];
    }
    EXPECT_EQ(offset, 40u);
    EXPECT_EQ(Le64(inode.data() + ino::kBlocks), 44u);
    // The leaf page lies on blocks no data took.
    const uint32_t page = f.written.begin()->first;
    for (const auto& e : rebuilt) EXPECT_TRUE(page + 4 <= e[2] || page >= e[2] + e[1]) << page;
  }
}

// Source blocks of the wrong kind, and a leaf at the wrong depth, are refused.
TEST(JfsResizeTrees, BadTreesAreRefused) {
  Fixture f;
  f.UseData(200, 203);
  std::vector<uint8_t> not_data = FileInode(kModeRegular | 0644u, 10 * kBlock, {{0, 4, 200}});
  EXPECT_EQ(orvik_test::CodeOf([&] { f.Relocate(not_data.data()); }), resizer::kCorruptBlockBitmapCode);
  Fixture g;
  g.UseData(200, 203);
  std::vector<uint8_t> data_as_page = FileInode(kModeRegular | 0644u, 10 * kBlock, {{0, 4, 200}}, true);
  EXPECT_EQ(orvik_test::CodeOf([&] { g.Relocate(data_as_page.data()); }), resizer::kCorruptBlockBitmapCode);
  // An internal root over a leaf and an internal page: the second child's
  // leaf lies a level too deep.
  Fixture h;
  h.UseIndexPage(500);
  h.UseIndexPage(504);
  h.UseIndexPage(508);
  h.UseData(600, 601);
  for (const uint32_t at : {500u, 508u}) {
    uint8_t* leaf = h.Block(at);
    leaf[xt::kFlags] = kTreeLeafFlag;
    PutLe16(leaf + xt::kNextIndex, 2);
  }
  uint8_t* inner = h.Block(504);
  inner[xt::kFlags] = kTreeInternalFlag;
  PutLe16(inner + xt::kNextIndex, 3);
  PutXad(inner + 2 * kXadSize, 0, 0, 4, 508);
  std::vector<uint8_t> uneven = FileInode(kModeRegular | 0644u, 10 * kBlock, {{0, 4, 500}, {0, 4, 504}}, true);
  EXPECT_EQ(orvik_test::CodeOf([&] { h.Relocate(uneven.data()); }), resizer::kCorruptInodeCode);
}

}  // namespace

namespace {

// Leaf pages of one level are chained as the kernel chains them (prev at 8,
// next at 0) and flagged as pages below a root are (leaf 0x02, internal
// 0x04, no index bit); the root in the inode keeps its index bit.
TEST(JfsXtreeBuilder, PagesOfALevelAreChainedAndFlaggedAsTheKernelWritesThem) {
  std::map<uint32_t, std::vector<uint8_t>> written;
  uint32_t next_block = 500;
  XtreeBuilder::Pages pages{[&]() -> std::optional<uint32_t> { return next_block++; },
                            [&](uint32_t block, uint8_t* page) { written[block].assign(page, page + 4096); }};
  XtreeBuilder builder(xt::kRootEntries, 0, 1, std::move(pages));
  uint8_t header[32] = {};
  header[xt::kFlags] = kXtreeIndexFlag | kTreeRootFlag | kTreeLeafFlag;
  builder.SetRootHeader(header);
  // 600 extents with holes between them: three leaf pages.
  for (uint32_t i = 0; i < 600; ++i) builder.AddExtent(0, 2 * i, 1, 10000 + 2 * i);
  builder.Finish();
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(builder.root_level(), 1u);
  EXPECT_EQ(builder.root()[xt::kFlags], kXtreeIndexFlag | kTreeRootFlag | kTreeInternalFlag);
  EXPECT_EQ(builder.root_entries(), 3u);
  std::vector<uint32_t> blocks;
  for (const auto& [block, page] : written) blocks.push_back(block);
  for (size_t i = 0; i < blocks.size(); ++i) {
    const uint8_t* page = written[blocks[i]].data();
    SCOPED_TRACE(i);
    EXPECT_EQ(page[xt::kFlags], kTreeLeafFlag);
    EXPECT_EQ(Le64(page + 8), i == 0 ? 0u : blocks[i - 1]);
    EXPECT_EQ(Le64(page + 0), i + 1 == blocks.size() ? 0u : blocks[i + 1]);
    EXPECT_EQ(PxdView{page + xt::kSelf}.address(), blocks[i]);
    // The root names each page at its first extent's offset.
    const uint8_t* entry = builder.root() + (i + 2) * kXadSize;
    EXPECT_EQ(XadView{entry}.address(), blocks[i]);
    EXPECT_EQ(XadOffset(entry), XadOffset(page + 2 * kXadSize));
  }
}

}  // namespace
