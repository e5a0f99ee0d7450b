// FAT block source: range states of source sectors, exact blocks and the hand-out of blocks in chain order, on
// volumes made by mkfs.fat and mcopy.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <set>

#include "engine/engine_errors.h"
#include "foundation/common/byte_order.h"
#include "fs/fat/fat_block_reader.h"
#include "tests/fs/fat/fat_test_support.h"

namespace {

// The block-list words of a filler and of a fixed root's start.
constexpr uint32_t kListFiller = resizer::FatListEntry::Filler().word();
constexpr uint32_t kListFixedRoot = resizer::FatListEntry::FixedRoot().word();

using orvik_test::RunToolOk;
using orvik_test::ScratchDir;
using resizer::FATProcessor;

template <class Base>
class Side : public Base {
 public:
  explicit Side(uint32_t sectors_per_cluster) { this->sectors_per_block_ = sectors_per_cluster; }
};

// FAT16, 4-sector clusters: FIVE.BIN (5 clusters), SUB with ONE.BIN, and a
// bad cluster marked at cluster number 200.
struct Volume {
  ScratchDir dir;
  std::string image = dir.Join("v.img");
  fat_test::OpenVolume v;
  uint64_t data = 0;
  Volume() {
    RunToolOk({"mkfs.fat", "-C", "-F", "16", "-s", "4", "-i", "12345678", image, "20000"});
    RunToolOk({"mkdir", "-p", dir.Join("SUB")});
    orvik_test::WriteSeededFile(dir.Join("FIVE.BIN"), 5 * 2048, 1);
    orvik_test::WriteSeededFile(dir.Join("SUB/ONE.BIN"), 100, 2);
    RunToolOk({"mcopy", "-s", "-i", image, dir.Join("FIVE.BIN"), dir.Join("SUB"), "::/"});
    // FAT entry of cluster 200 in both copies: bad.
    const std::vector<uint8_t> boot = orvik_test::ReadBytes(image, 0, 512);
    const uint32_t reserved = Common::Le16(&boot[14]), spf = Common::Le16(&boot[22]);
    for (uint32_t copy = 0; copy < 2; ++copy)
      orvik_test::WriteBytes(image, (reserved + uint64_t{copy} * spf) * 512 + 200 * 2, {0xF7, 0xFF});
    v = fat_test::Open(image, 512, false);
    v.processor->ReadSuperblock();
    v.processor->ReadControlStructures(0, nullptr);
    data = v.processor->geometry().data_start;
  }
  uint64_t ClusterSector(uint32_t index) const { return data + uint64_t{index} * 4; }
};

TEST(FatBlockSource, RangeStates) {
  Volume s;
  Side<resizer::FAT16Processor> same(4);
  s.v.processor->SetCounterpart(same);
  s.v.processor->hand_out().Number();
  // mcopy places FIVE.BIN at cluster index 0 to 4, SUB at 5, ONE.BIN at 6.
  struct Case {
    const char* what;
    uint64_t start;
    uint32_t count;
    uint32_t flags;
  };
  const Case cases[] = {
      {"reserved area and FATs", 0, 10, 0},
      {"straddles the data start", s.data - 2, 6, FATProcessor::kRangeUsed},
      {"file cluster start", s.ClusterSector(1), 4, FATProcessor::kRangeUsed | FATProcessor::kRangeExact},
      {"middle of a file cluster", s.ClusterSector(1) + 1, 4, FATProcessor::kRangeUsed},
      {"directory cluster", s.ClusterSector(5), 4, FATProcessor::kRangeUsed},
      {"free cluster", s.ClusterSector(100), 4, FATProcessor::kRangeFree},
      {"bad cluster", s.ClusterSector(198), 4, FATProcessor::kRangeBad},
      {"file then free", s.ClusterSector(6), 8, FATProcessor::kRangeUsed | FATProcessor::kRangeExact | FATProcessor::kRangeFree},
      {"empty count", s.ClusterSector(1), 0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(s.v.processor->hand_out().RangeState(c.start, c.count), c.flags) << c.what;
  // Once a pass has started, unplaced data shows; an exact block is placed by PlaceExactBlock.
  s.v.processor->hand_out().Start(nullptr);
  EXPECT_EQ(s.v.processor->hand_out().RangeState(s.ClusterSector(1), 4),
            FATProcessor::kRangeUsed | FATProcessor::kRangeExact | FATProcessor::kRangeUnplaced);
  EXPECT_EQ(s.v.processor->hand_out().PlaceExactBlock(s.ClusterSector(1)).value_or(FATProcessor::kListNone), 1u);
  EXPECT_EQ(s.v.processor->hand_out().RangeState(s.ClusterSector(1), 4), FATProcessor::kRangeUsed | FATProcessor::kRangeExact);
  EXPECT_EQ(s.v.processor->hand_out().PlaceExactBlock(s.ClusterSector(5)).value_or(FATProcessor::kListNone), FATProcessor::kListNone);
}

TEST(FatBlockSource, GroupOfNonAdjacentClustersIsNeverExact) {
  Volume s;
  Side<resizer::FAT16Processor> larger(8);
  s.v.processor->SetCounterpart(larger);
  s.v.processor->hand_out().Number();
  // Blocks of two clusters: FIVE.BIN's heads at 0, 2, 4.
  EXPECT_NE(s.v.processor->hand_out().RangeState(s.ClusterSector(0), 8) & FATProcessor::kRangeExact, 0u);
  EXPECT_EQ(s.v.processor->hand_out().RangeState(s.ClusterSector(1), 8) & FATProcessor::kRangeExact, 0u);
  // Cluster 4 ends the file: a block of one cluster, followed by SUB.
  EXPECT_NE(s.v.processor->hand_out().RangeState(s.ClusterSector(4), 8) & FATProcessor::kRangeExact, 0u);
}

// Every block of a pass, by repeated NextBlocks calls of `capacity` entries.
std::vector<uint32_t> HandOut(FATProcessor& p, uint32_t capacity, uint32_t* root_at = nullptr) {
  std::vector<uint32_t> all, list(capacity);
  p.hand_out().Start(nullptr);
  for (;;) {
    std::optional<uint32_t> found;
    const uint32_t n = p.hand_out().NextBlocks(nullptr, list.data(), capacity, found);
    const uint32_t root = found.value_or(FATProcessor::kListNone);
    if (n == 0) break;
    if (root != FATProcessor::kListNone && root_at != nullptr) *root_at = static_cast<uint32_t>(all.size()) + root;
    all.insert(all.end(), list.begin(), list.begin() + n);
  }
  return all;
}

TEST(FatBlockSource, FixedRootGoesFirstIntoFat32AndEveryBlockOnce) {
  Volume s;
  Side<resizer::FAT32Processor> to32(4);
  s.v.processor->SetCounterpart(to32);
  s.v.processor->hand_out().Number();
  uint32_t root_at = 99;
  const std::vector<uint32_t> all = HandOut(*s.v.processor, 3, &root_at);
  const uint32_t r = s.v.processor->GetRootBlockCount();
  ASSERT_GE(r, 1u);
  EXPECT_EQ(root_at, 0u);
  EXPECT_EQ(all[0], kListFixedRoot);
  for (uint32_t i = 1; i < r; ++i) EXPECT_EQ(all[i], kListFiller) << i;
  // FIVE.BIN in chain order, then SUB, then ONE.BIN, each exactly once.
  const std::vector<uint32_t> rest(all.begin() + r, all.end());
  const std::vector<uint32_t> expected = {0, 1, 2, 3, 4, 5, 6};
  EXPECT_EQ(rest, expected);
}

TEST(FatBlockSource, SplitClustersGoPieceByPiece) {
  Volume s;
  Side<resizer::FAT16Processor> smaller(1);
  s.v.processor->SetCounterpart(smaller);
  s.v.processor->hand_out().Number();
  const std::vector<uint32_t> all = HandOut(*s.v.processor, 64);
  std::set<uint32_t> blocks;
  for (uint32_t e : all) {
    if (e < FATProcessor::kListNone) {
      EXPECT_TRUE(blocks.insert(e).second) << e;
    }
  }
  // FIVE.BIN's five full clusters give 20 pieces; SUB's one used sector and
  // ONE.BIN's 100 bytes one piece each (the rest of their clusters is placed
  // without being handed out).
  EXPECT_EQ(blocks.size(), 22u);
  EXPECT_EQ(*blocks.rbegin(), 24u);
  EXPECT_EQ(blocks.count(21), 0u);
}

TEST(FatBlockSource, CapacityErrorsAndResume) {
  Volume s;
  Side<resizer::FAT16Processor> same(4);
  s.v.processor->SetCounterpart(same);
  s.v.processor->hand_out().Number();
  std::vector<uint32_t> list(4);
  std::optional<uint32_t> root;
  s.v.processor->hand_out().Start(nullptr);
  try {
    (void)s.v.processor->hand_out().NextBlocks(nullptr, list.data(), 0, root);
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& e) {
    EXPECT_TRUE(resizer::IsGetBlocksError(e));
  }
  // Not started: a broken invariant.
  Volume t;
  t.v.processor->SetCounterpart(same);
  t.v.processor->hand_out().Number();
  try {
    (void)t.v.processor->hand_out().NextBlocks(nullptr, list.data(), 4, root);
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), 0x70001);
    EXPECT_FALSE(resizer::IsGetBlocksError(e));
  }
  // Two entries at a time still hand out every block once, in order, after
  // the fixed root.
  const std::vector<uint32_t> all = HandOut(*s.v.processor, 2);
  const uint32_t r = s.v.processor->GetRootBlockCount();
  ASSERT_EQ(r, 1u);
  const std::vector<uint32_t> expected = {kListFixedRoot, 0, 1, 2, 3, 4, 5, 6};
  EXPECT_EQ(all, expected);
  EXPECT_EQ(s.v.processor->hand_out().CopyPosition(), s.v.processor->geometry().volume_sectors);
}

}  // namespace

namespace {

// Every handed-out block read back: file blocks equal the source's sectors,
// directories arrive converted ("." first), the fixed root with its entries.
TEST(FatBlockSource, ReadBlocksDeliversDataAndConvertedDirectories) {
  for (uint32_t destination_spc : {4u, 1u, 8u}) {
    Volume s;
    Side<resizer::FAT32Processor> to32(destination_spc);
    s.v.processor->SetCounterpart(to32);
    s.v.processor->hand_out().Number();
    const std::vector<uint32_t> all = HandOut(*s.v.processor, 256);
    const uint32_t b = 4 / s.v.processor->block_reader().ratios().split;
    const size_t block_bytes = size_t{b} * 512;
    AlignedBuffer aligned(all.size() * block_bytes, 4096);
    uint8_t* buffer = static_cast<uint8_t*>(aligned.Get());
    s.v.processor->hand_out().ReadBlocksAt(buffer, all.data(), static_cast<uint32_t>(all.size()), 0, nullptr, 0, 0);
    bool saw_root = false, saw_sub = false;
    for (size_t k = 0; k < all.size(); ++k) {
      const uint8_t* slot = &buffer[k * block_bytes];
      const uint32_t x = all[k];
      if (x == kListFixedRoot) {
        saw_root = std::memcmp(slot, "FIVE    BIN", 11) == 0;
        continue;
      }
      if (x >= FATProcessor::kListNone) continue;
      // Block numbers with split clusters, table indexes with groups.
      const uint32_t t = s.v.processor->block_reader().ratios().group > 1 ? x : x / s.v.processor->block_reader().ratios().split;
      const uint32_t piece = s.v.processor->block_reader().ratios().group > 1 ? 0 : x % s.v.processor->block_reader().ratios().split;
      if (t == 5) {
        saw_sub = saw_sub || std::memcmp(slot, ".          ", 11) == 0;
        continue;
      }
      const uint64_t sector = s.ClusterSector(s.v.processor->table().ClusterOf(t)) + uint64_t{piece} * b;
      const size_t bytes = s.v.processor->block_reader().ratios().group > 1 ? size_t{4} * 512 : block_bytes;
      EXPECT_EQ(std::vector<uint8_t>(slot, slot + bytes), orvik_test::ReadBytes(s.image, sector * 512, bytes))
          << destination_spc << " entry " << k;
    }
    EXPECT_TRUE(saw_root) << destination_spc;
    EXPECT_TRUE(saw_sub) << destination_spc;
  }
}

}  // namespace

namespace {

// A reader of its own over the volume (what a resize reads its source
// through) numbers and hands out the same blocks as the volume's own
// operations, for each cluster ratio, and never advances the volume's own
// pass: the volume's hand-out is still not started afterwards.
TEST(FatBlockSource, AReaderOfItsOwnHandsOutTheSameBlocksAndLeavesTheVolumesPass) {
  for (uint32_t destination_spc : {4u, 1u, 8u}) {
    Volume s;
    Side<resizer::FAT32Processor> to32(destination_spc);
    s.v.processor->SetCounterpart(to32);
    resizer::FatBlockReader reader(*s.v.processor, s.v.processor->block_reader().ratios());
    reader.Number();
    std::vector<uint32_t> own, list(16);
    std::optional<uint32_t> root_at;
    reader.Start(nullptr);
    for (;;) {
      std::optional<uint32_t> root;
      const uint32_t n = reader.NextBlocks(nullptr, list.data(), 16, root);
      if (n == 0) break;
      if (root.has_value()) root_at = static_cast<uint32_t>(own.size()) + *root;
      own.insert(own.end(), list.begin(), list.begin() + n);
    }
    EXPECT_EQ(reader.CopyPosition(), s.v.processor->geometry().volume_sectors) << destination_spc;
    std::vector<uint32_t> unused(4);
    std::optional<uint32_t> root;
    try {
      (void)s.v.processor->hand_out().NextBlocks(nullptr, unused.data(), 4, root);
      ADD_FAILURE() << "the volume's own pass was started by the reader";
    } catch (const Common::Error& e) {
      EXPECT_FALSE(resizer::IsGetBlocksError(e));
    }
    s.v.processor->hand_out().Number();
    EXPECT_EQ(reader.numbered_blocks(), s.v.processor->hand_out().numbered_blocks()) << destination_spc;
    uint32_t volume_root = 99;
    EXPECT_EQ(own, HandOut(*s.v.processor, 16, &volume_root)) << destination_spc;
    ASSERT_TRUE(root_at.has_value());
    EXPECT_EQ(*root_at, volume_root);
  }
}

}  // namespace
