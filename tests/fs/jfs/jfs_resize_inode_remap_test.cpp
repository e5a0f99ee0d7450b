// The JFS resize inode renumbering: allocated inodes packed in order (the root keeps 2), the refused inodes, and dtree roots rewritten for new inode numbers and moved pages.
#include "fs/jfs/jfs_resize_inode_remap.h"
#include "tests/fs/jfs/jfs_resize_test_support.h"

#include "fs/jfs/jfs_structures.h"
#include "tests/engine/error_text.h"
#include "tests/support/image_files.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using engine_test::ExpectInternalError;
using resizer::jfs::BlockRemap;
using resizer::jfs::InodeRemap;
using resizer::jfs::ResizeViews;
namespace dt = resizer::jfs::dt;

// Source extents 0 and 2 backed (ranks 0 and 1), extent 1 not; allocated:
// inodes 0 to 3 and 10, 64 and 70. The destination has two extents.
struct Inodes {
  Inodes() : used(64) {
    used.MarkRange(0, 4, true);
    used.Set(10);
    used.Set(32 + 0);  // inode 64
    used.Set(32 + 6);  // inode 70
  }
  std::vector<uint32_t> ranks{0, ~0u, 1};
  Bitmap used;
  std::map<uint32_t, uint32_t> destination{{0, 16}, {32, 400}};
};

TEST(JfsResizeInodeRemap, AllocatedInodesArePackedInOrder) {
  Inodes f;
  const InodeRemap remap(&f.ranks, &f.used, f.destination);
  const std::pair<uint32_t, uint32_t> cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {10, 4}, {64, 5}, {70, 6}};
  for (auto [from, to] : cases) EXPECT_EQ(remap.RemapInode(from), to) << from;
  for (uint32_t inode : {40u, 5u, 65u, 96u, 5000u}) {
    ExpectInternalError([&] { (void)remap.RemapInode(inode); }, "Internal error: invalid source inode in RemapInode");
  }
  // More allocated inodes than one destination extent holds.
  Bitmap full(64);
  full.MarkRange(0, 40, true);
  const std::map<uint32_t, uint32_t> one{{0, 16}};
  std::vector<uint32_t> ranks{0, 1};
  const InodeRemap crowded(&ranks, &full, one);
  EXPECT_EQ(crowded.RemapInode(31), 31u);
  ExpectInternalError([&] { (void)crowded.RemapInode(32); }, "Internal error: invalid calculated inode in RemapInode");
}

TEST(JfsResizeInodeRemap, DtreeRootsTakeNewNumbersAndPages) {
  Inodes i;
  const InodeRemap inodes(&i.ranks, &i.used, i.destination);
  jfs_test::CutPageFixture f;
  ResizeViews views(&f.source, &f.used, &f.data, &f.destination);
  views.Count();
  views.set_remap_region_end(*views.DisplacedRegionEnd());
  const BlockRemap blocks(&views, &f.source, &f.destination, &f.used, &f.index);

  // A leaf root: entries in slots 2, 1 and 3, in that order.
  std::vector<uint8_t> leaf(256, 0);
  leaf[dt::kFlags] = resizer::jfs::kTreeLeafFlag;
  leaf[dt::kEntryCount] = 3;
  leaf[dt::kRootTable] = 2, leaf[dt::kRootTable + 1] = 1, leaf[dt::kRootTable + 2] = 3;
  resizer::jfs::PutLe32(&leaf[32 * 1], 10);
  resizer::jfs::PutLe32(&leaf[32 * 2], 64);
  resizer::jfs::PutLe32(&leaf[32 * 3], 2);
  resizer::jfs::PutLe32(&leaf[32 * 4], 70);  // not in the table: kept
  inodes.RemapDtreeRoot(leaf.data(), blocks, 1);
  EXPECT_EQ(resizer::jfs::Le32(&leaf[32 * 1]), 4u);
  EXPECT_EQ(resizer::jfs::Le32(&leaf[32 * 2]), 5u);
  EXPECT_EQ(resizer::jfs::Le32(&leaf[32 * 3]), 2u) << "the root directory keeps its number";
  EXPECT_EQ(resizer::jfs::Le32(&leaf[32 * 4]), 70u);

  // An internal root over the pages at 40 (stays) and 48 (cut: a fresh run).
  std::vector<uint8_t> internal(256, 0);
  internal[dt::kEntryCount] = 2;
  internal[dt::kRootTable] = 1, internal[dt::kRootTable + 1] = 2;
  resizer::jfs::PutPxd(&internal[32 * 1], 4, 40);
  resizer::jfs::PutPxd(&internal[32 * 2], 4, 48);
  inodes.RemapDtreeRoot(internal.data(), blocks, 1);
  const resizer::jfs::PxdView first{&internal[32 * 1]}, second{&internal[32 * 2]};
  EXPECT_EQ(first.address(), 40u);
  EXPECT_EQ(second.address(), 76u);
  EXPECT_EQ(second.length(), 4u);

  const struct {
    const char* name;
    uint8_t count, index;
  } faults[] = {{"too many entries", 9, 1}, {"negative count", 0x80, 1}, {"slot 0", 1, 0}, {"slot 9", 1, 9}};
  for (const auto& c : faults) {
    std::vector<uint8_t> root(256, 0);
    root[dt::kFlags] = resizer::jfs::kTreeLeafFlag;
    root[dt::kEntryCount] = c.count;
    root[dt::kRootTable] = c.index;
    resizer::jfs::PutLe32(&root[32], 2);
    EXPECT_EQ(orvik_test::CodeOf([&] { inodes.RemapDtreeRoot(root.data(), blocks, 1); }), 0x7000e) << c.name;
  }
}

}  // namespace
