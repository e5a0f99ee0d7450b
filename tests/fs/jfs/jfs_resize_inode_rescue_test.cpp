// The inode-block rescue of an overlapping JFS resize, on a simulated disk: every source inode block reads back its own bytes however the destination's extents cover them, or the pool's exhaustion is refused up front.
#include "fs/jfs/jfs_resize_inode_rescue.h"

#include "tests/support/image_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

namespace {

using resizer::jfs::InodeBlockRescue;

constexpr uint32_t kBpe = 4;

// What lies on each sector-block of the shared disk: the source block whose
// bytes it holds (>= 0), or a destination write (-1).
using Disk = std::map<int64_t, int64_t>;

struct Layout {
  std::map<uint32_t, uint32_t> source_extents;  // first block -> first inode
  std::vector<uint32_t> read_order;             // source extents, as the copy reads them
  std::vector<uint32_t> write_order;            // destination extents, as the copy writes them
  int64_t shift = 0;                            // destination block + shift = source block
  uint32_t source_blocks = 0;
};

// Runs the copy's sequence: after reading source extent i, the destination
// extents `writes_after[i]` are written. Returns false when the rescue
// refused (pool empty); else every read must have found its own bytes.
bool Simulate(const Layout& l, const std::vector<size_t>& writes_after, bool& any_saved) {
  Disk disk;
  for (const auto& [first, inode] : l.source_extents) {
    (void)inode;
    for (uint32_t i = 0; i < kBpe; ++i) disk[first + i] = first + i;
  }
  InodeBlockRescue planning(&l.source_extents, kBpe, l.shift, l.source_blocks);
  InodeBlockRescue writing(&l.source_extents, kBpe, l.shift, l.source_blocks);
  size_t w = 0;
  const auto write_up_to = [&](size_t end) {
    for (; w < end; ++w) {
      const uint32_t d = l.write_order[w];
      const std::vector<InodeBlockRescue::Copy> planned = planning.BeforeWrite(d, kBpe);
      const std::vector<InodeBlockRescue::Copy> copies = writing.BeforeWrite(d, kBpe);
      EXPECT_EQ(planned, copies);
      for (const auto& c : copies) {
        disk[c.to] = disk[c.from];
        any_saved = true;
      }
      for (uint32_t i = 0; i < kBpe; ++i) disk[d + i + l.shift] = -1;
    }
  };
  try {
    for (size_t r = 0; r < l.read_order.size(); ++r) {
      const uint32_t e = l.read_order[r];
      const std::vector<uint32_t> planned = planning.ReadExtent(e);
      const std::vector<uint32_t> places = writing.ReadExtent(e);
      EXPECT_EQ(planned, places);
      for (uint32_t i = 0; i < kBpe; ++i) EXPECT_EQ(disk[places[i]], int64_t{e} + i) << "extent " << e << " block " << i;
      write_up_to(writes_after[r]);
    }
    write_up_to(l.write_order.size());
  } catch (const Common::Error& error) {
    // "Internal error: free inode blocks pool's empty in CopyInodes"
    EXPECT_EQ(error.GetCode(), 0x70001);
    return false;
  }
  return true;
}

TEST(JfsResizeInodeRescue, HalfAnExtentAheadIsRescuedAWholeOneAheadRefused) {
  // Source extents at 100, 104, ... 128, read in that order.
  Layout base;
  for (uint32_t e = 100; e < 132; e += kBpe) {
    base.source_extents[e] = 0;
    base.read_order.push_back(e);
  }
  base.source_blocks = 200;
  const struct {
    const char* name;
    int64_t shift;   // each destination extent lies on source blocks e + shift
    size_t ahead;    // destination extents written after each read, beyond it
    bool rescued;
  } cases[] = {
      // Each write covers the last two blocks of the extent just read and the
      // first two of the next: those two are saved in the first two.
      {"half an extent ahead", 2, 0, true},
      // One write too many after the first read: the extent just read is
      // overwritten, and the next one has no place to go.
      {"a whole extent ahead", 0, 1, false},
  };
  for (const auto& c : cases) {
    Layout l = base;
    l.shift = c.shift;
    for (const uint32_t e : l.read_order) l.write_order.push_back(e);
    std::vector<size_t> after;
    for (size_t r = 0; r < l.read_order.size(); ++r) after.push_back(std::min(l.write_order.size(), r + 1 + c.ahead));
    bool saved = false;
    EXPECT_EQ(Simulate(l, after, saved), c.rescued) << c.name;
    EXPECT_EQ(saved, c.rescued) << c.name;
  }
}

TEST(JfsResizeInodeRescue, RandomLayoutsReadTheirOwnBytesOrAreRefused) {
  std::mt19937 random(4545);
  int succeeded = 0, refused = 0;
  bool any_saved = false;
  for (int round = 0; round < 300; ++round) {
    Layout l;
    l.source_blocks = 400;
    std::vector<uint32_t> starts;
    for (uint32_t e = 40; e + kBpe <= 360; e += kBpe * (1 + random() % 3)) starts.push_back(e);
    for (const uint32_t e : starts) l.source_extents[e] = 0;
    l.read_order = starts;
    std::shuffle(l.read_order.begin() + 1, l.read_order.end(), random);
    l.shift = static_cast<int64_t>(random() % 21) - 10;
    // Destination extents on source extents' places, shifted, in any order.
    for (const uint32_t e : starts) {
      const int64_t d = int64_t{e} - l.shift + static_cast<int64_t>(random() % 5) - 2;
      if (random() % 3 != 0 && d >= 0) l.write_order.push_back(static_cast<uint32_t>(d));
    }
    std::vector<size_t> after;
    size_t w = 0;
    for (size_t r = 0; r < l.read_order.size(); ++r) {
      w = std::min(l.write_order.size(), w + random() % 3);
      after.push_back(w);
    }
    if (Simulate(l, after, any_saved)) ++succeeded;
    else ++refused;
  }
  EXPECT_GT(succeeded, 0);
  EXPECT_GT(refused, 0);
  EXPECT_TRUE(any_saved);
}

TEST(JfsResizeInodeRescue, WithoutOverlapNothingIsSaved) {
  std::map<uint32_t, uint32_t> extents{{40, 0}, {44, 32}};
  InodeBlockRescue rescue(&extents, kBpe, std::nullopt, 100);
  EXPECT_TRUE(rescue.BeforeWrite(40, kBpe).empty());
  EXPECT_EQ(rescue.ReadExtent(40), (std::vector<uint32_t>{40, 41, 42, 43}));
  EXPECT_EQ(rescue.saved(), 0u);
}

}  // namespace
