// The destination's inode side of a JFS resize: extents and inode-map pages placed on free destination blocks, one per allocation group, numbered group by group, source extents in the common area kept, too small refused; progress and the last extent's tail.
#include "fs/jfs/jfs_resize_inode_map_plan.h"
#include "tests/fs/jfs/jfs_resize_test_support.h"

#include "engine/engine_errors.h"
#include "support/image_files.h"
#include "tests/engine/error_text.h"

#include <gtest/gtest.h>

namespace {

using namespace resizer::jfs;
using jfs_test::Bits;
using jfs_test::SmallLayout;

constexpr uint32_t kFixedEnd = 16;  // the small layout's first inode extent
constexpr uint32_t kAgSize = 512;

struct PlanCase {
  const char* name;
  uint32_t source_blocks, destination_blocks, source_offset, destination_offset;
  bool common;           // the placements share [40, min(B)) on the same sectors
  uint32_t used_inodes;
};

// Source extents at 16 (fixed), 100, 700 and 1300; blocks [200, 260) used.
struct Planned {
  explicit Planned(const PlanCase& c)
      : source(SmallLayout(c.source_blocks, c.source_offset)),
        destination(SmallLayout(c.destination_blocks, c.destination_offset)),
        used(Bits(c.source_blocks + 24, {{0, 40}, {200, 260}})),
        data(Bits(c.source_blocks, {{200, 260}})) {
    for (uint32_t e : {100u, 700u, 1300u})
      if (e + 16 <= c.source_blocks) source.inode_by_extent[e] = 0;
    if (c.common) {
      const uint32_t end = std::min(c.source_blocks, c.destination_blocks);
      source.common_start = destination.common_start = 40;
      source.common_end = destination.common_end = end;
    }
    PrepareDestination(destination, kFixedEnd, destination_used);
  }
  ResizeLayout source, destination;
  Bitmap used, data, destination_used;
};

// Every planned extent and page lies on free ordinary blocks of the
// destination, none on another; the extents are numbered group by group
// from inode 0, each group starting a new IAG; the pages ascend from the
// control page and are as many as the IAGs need.
void ExpectSoundPlan(const Planned& p, const InodeMapPlan& plan, uint32_t used_inodes) {
  const ResizeLayout& d = p.destination;
  const uint32_t extents = (used_inodes + 31) / 32;
  ASSERT_EQ(d.inode_by_extent.size(), extents);
  ASSERT_EQ(plan.extent_by_inode.size(), extents);
  EXPECT_EQ(plan.inode_count, extents * 32);
  EXPECT_EQ(plan.free_inode_count, extents * 32 - used_inodes);
  EXPECT_EQ(d.inode_by_extent.begin()->first, kFixedEnd);
  EXPECT_EQ(plan.extent_by_inode.begin()->second, kFixedEnd);
  Bitmap taken(d.blocks);
  uint64_t previous_group = ~0ull, expected_first = 0, iags = 0;
  for (const auto& [block, first] : d.inode_by_extent) {
    if (block != kFixedEnd) {
      EXPECT_GE(block, d.first_data_block);
      EXPECT_LE(block + 16, d.blocks);
      EXPECT_EQ(p.destination_used.CountSet(block, block + 16), 0u) << block;
    }
    EXPECT_EQ(taken.CountSet(block, block + 16), 0u) << block;
    taken.MarkRange(block, block + 16, true);
    const uint64_t group = block / kAgSize;
    if (group != previous_group) {
      expected_first = iags * 128 * 32;
      ++iags;
      previous_group = group;
    }
    EXPECT_EQ(first, expected_first) << block;
    expected_first += 32;
    ASSERT_EQ(plan.extent_by_inode.count(first), 1u);
    EXPECT_EQ(plan.extent_by_inode.at(first), block);
  }
  EXPECT_EQ(plan.iags, iags);
  ASSERT_EQ(d.imap_pages.size(), iags + 1);
  EXPECT_EQ(d.imap_pages[0], d.first_data_block - 8);
  EXPECT_EQ(d.imap_pages[1], d.first_data_block - 4);
  for (size_t i = 2; i < d.imap_pages.size(); ++i) {
    const uint32_t q = d.imap_pages[i];
    EXPECT_GT(q, d.imap_pages[i - 1]);
    EXPECT_EQ(taken.CountSet(q, q + 4), 0u) << q;
    taken.MarkRange(q, q + 4, true);
    EXPECT_EQ(p.destination_used.CountSet(q, q + 4), 4u) << q;
  }
}

TEST(JfsResizeInodeMapPlan, ExtentsAndPagesArePlacedAndNumbered) {
  const PlanCase cases[] = {
      {"another disk, one extent", 1500, 2500, 0, 1500 + 24, false, 20},
      {"another disk, 33 inodes", 1500, 2500, 0, 1500 + 24, false, 33},
      {"another disk, an extent per group and more", 1500, 2500, 0, 1500 + 24, false, 32 * 9 + 1},
      {"shrink in place keeps the common extents", 1500, 1000, 0, 0, true, 32 * 3},
      {"grow in place keeps the common extents", 1500, 3000, 0, 0, true, 32 * 6},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    Planned p(c);
    const ResizeViews views(&p.source, &p.used, &p.data, &p.destination);
    const InodeMapPlan plan = PlanInodeMap(views, p.source, p.destination, c.used_inodes, kAgSize, p.destination_used);
    ExpectSoundPlan(p, plan, c.used_inodes);
    if (c.common) {
      // Source extents on the shared blocks (the fixed one aside) stay there.
      for (const auto& [e, first] : p.source.inode_by_extent) {
        (void)first;
        if (e != kFixedEnd && e + 16 <= p.source.common_end) {
          EXPECT_EQ(p.destination.inode_by_extent.count(e), 1u) << e;
        }
      }
    }
  }
}

// A destination without room for the extents or their pages is refused
// before anything is written; a destination not prepared is an error.
TEST(JfsResizeInodeMapPlan, TooSmallIsRefused) {
  Planned p({"small", 1500, 300, 0, 1500 + 24, false, 32 * 20});
  const ResizeViews views(&p.source, &p.used, &p.data, &p.destination);
  engine_test::ExpectInternalError(
      [&] { PlanInodeMap(views, p.source, p.destination, 32 * 20, kAgSize, p.destination_used); },
      "Internal error: Resize canceled: try JFS defragfs tool first");
  Planned q({"unprepared", 1500, 2500, 0, 1500 + 24, false, 40});
  q.destination.imap_pages.push_back(400);
  const ResizeViews views2(&q.source, &q.used, &q.data, &q.destination);
  EXPECT_EQ(orvik_test::CodeOf([&] { PlanInodeMap(views2, q.source, q.destination, 40, kAgSize, q.destination_used); }),
            resizer::kInternalError);
}

TEST(JfsResizeInodeMapPlan, ProgressAndExtentTail) {
  // 4 KiB blocks: 64 log blocks are 64 pages; 100 inodes take 13 blocks,
  // rounded to 16 (four extents of 4).
  ProgressInputs in;
  in.log_length = 64;
  in.sectors_per_block = 8;
  in.sectors_per_page = 8;
  in.in_place_directory_pages = 3;
  in.index_pages = 5;
  in.imap_pages = 2;
  in.fixed_metadata_end = 100;
  in.displaced_data = 7;
  in.used_inodes = 100;
  EXPECT_EQ(ProgressTotal(in), (64u + 3 + 5 + 2 - 1) * 8 + (100u + 7 + 16) * 8 + 2);
  Bitmap used(200);
  // 100 inodes in blocks of 8: 13 blocks, the last extent (4 blocks) holds 1.
  EXPECT_EQ(ExtentTail(120, 100, 8, 4, used), (std::pair<uint32_t, uint32_t>{121, 3}));
  EXPECT_EQ(ExtentTail(120, 96, 8, 4, used).second, 0u);  // 12 blocks fill three extents
  used.Set(123);
  EXPECT_EQ(orvik_test::CodeOf([&] { ExtentTail(120, 100, 8, 4, used); }), resizer::kCorruptBlockBitmapCode);
}

}  // namespace
