// FAT blocks between cluster sizes (ratios, inverse FAT, navigation) and the file filter's bitmap, on volumes made by
// mkfs.fat and mcopy.
#include <gtest/gtest.h>

#include "engine/engine_errors.h"
#include "tests/fs/fat/fat_test_support.h"

namespace {

using orvik_test::RunToolOk;
using orvik_test::ScratchDir;
using resizer::FATSourceProcessor;

// A processor that only carries a cluster size: the other side of a copy.
class PlanOnly : public resizer::FAT16Processor {
 public:
  explicit PlanOnly(uint32_t sectors_per_cluster) { sectors_per_block_ = sectors_per_cluster; }
};

// FAT16 with `spc`-sector clusters: FIVE.BIN of 5 clusters, then ONE.BIN of 1.
struct Volume {
  ScratchDir dir;
  std::string image = dir.Join("v.img");
  fat_test::OpenVolume v;
  explicit Volume(uint32_t spc, bool files = true) {
    RunToolOk({"mkfs.fat", "-C", "-F", "16", "-s", std::to_string(spc), "-R", "1", image, "20000"});
    if (files) {
      orvik_test::WriteSeededFile(dir.Join("FIVE.BIN"), 5 * 512 * spc, 1);
      orvik_test::WriteSeededFile(dir.Join("ONE.BIN"), 100, 2);
      RunToolOk({"mcopy", "-i", image, dir.Join("FIVE.BIN"), dir.Join("ONE.BIN"), "::/"});
    }
    v = fat_test::Open(image, 512, false);
    v.processor->ReadSuperblock();
    v.processor->ReadControlStructures(0, nullptr);
  }
};

TEST(FatBlocks, GroupRatioTwoFormsBlocksOfTwoClusters) {
  Volume s(1);
  PlanOnly destination(2);
  s.v.processor->SetCounterpart(destination);
  EXPECT_EQ(s.v.processor->block_reader().ratios().group, 2u);
  s.v.processor->hand_out().Number();
  // Heads at members 1, 3 and 5 of FIVE.BIN and at ONE.BIN.
  EXPECT_EQ(s.v.processor->hand_out().numbered_blocks(), 4u);
  EXPECT_EQ(s.v.processor->hand_out().BlockHead(0), 0u);
  EXPECT_EQ(s.v.processor->hand_out().BlockHead(1), 2u);
  EXPECT_EQ(s.v.processor->hand_out().BlockHead(2), 4u);
  EXPECT_EQ(s.v.processor->hand_out().BlockHead(3), 5u);
  EXPECT_EQ(s.v.processor->hand_out().FirstBlockIndex(4), 2u);
  EXPECT_EQ(s.v.processor->hand_out().NextBlock(0).value_or(FATSourceProcessor::kNoBlock), 2u);
  EXPECT_EQ(s.v.processor->hand_out().NextBlock(2).value_or(FATSourceProcessor::kNoBlock), 4u);
  EXPECT_EQ(s.v.processor->hand_out().NextBlock(4).value_or(FATSourceProcessor::kNoBlock), FATSourceProcessor::kNoBlock);
  EXPECT_EQ(s.v.processor->hand_out().NextBlock(5).value_or(FATSourceProcessor::kNoBlock), FATSourceProcessor::kNoBlock);
  const int64_t map[] = {0, 0, 1, 1, 2, 3};
  for (uint32_t t = 0; t < 6; ++t) EXPECT_EQ(s.v.processor->block_reader().BlockMapValue(t), map[t]) << t;
  for (uint32_t t : {1u, 3u}) {
    int code = 0;
    try {
      (void)s.v.processor->hand_out().NextBlock(t);
    } catch (const Common::Error& e) {
      code = e.GetCode();
    }
    EXPECT_EQ(code, 0x70001) << t;
  }
  EXPECT_EQ(s.v.processor->hand_out().RootFirstBlock().value_or(FATSourceProcessor::kFixedRootBlock), FATSourceProcessor::kFixedRootBlock);
}

TEST(FatBlocks, SplitRatioFourWalksPiecesThenTheChain) {
  Volume s(4);
  PlanOnly destination(1);
  s.v.processor->SetCounterpart(destination);
  EXPECT_EQ(s.v.processor->block_reader().ratios().split, 4u);
  s.v.processor->hand_out().Number();
  EXPECT_EQ(s.v.processor->GetBlockCount(), 4u * 6);
  EXPECT_EQ(s.v.processor->hand_out().numbered_blocks(), 4u * 6);
  EXPECT_EQ(s.v.processor->hand_out().NextBlock(1).value_or(FATSourceProcessor::kNoBlock), 2u);
  EXPECT_EQ(s.v.processor->hand_out().NextBlock(3).value_or(FATSourceProcessor::kNoBlock), 4u);
  EXPECT_EQ(s.v.processor->hand_out().NextBlock(4 * 4 + 3).value_or(FATSourceProcessor::kNoBlock), FATSourceProcessor::kNoBlock);
  EXPECT_EQ(s.v.processor->hand_out().FirstBlockIndex(3), 3u);
}

TEST(FatBlocks, RatiosAndInversionFailures) {
  PlanOnly eight(8), three(3);
  EXPECT_THROW(eight.SetCounterpart(three), resizer::ResizeImpossible);
  EXPECT_THROW(three.SetCounterpart(eight), resizer::ResizeImpossible);

  // Two chains leading into one cluster cannot be inverted.
  Volume s(1);
  std::vector<uint8_t> next(2);
  Common::PutLe16(next.data(), 3);  // ONE.BIN (cluster 7) now continues into FIVE.BIN's cluster 3
  orvik_test::WriteBytes(s.image, 512 + 7 * 2, next);
  fat_test::OpenVolume crossed = fat_test::Open(s.image, 512, false);
  crossed.processor->ReadSuperblock();
  crossed.processor->ReadFATs(false);
  int code = 0;
  try {
    crossed.processor->hand_out().Number();
  } catch (const Common::Error& e) {
    code = e.GetCode();
  }
  EXPECT_EQ(code, 0x70001);

  // An empty volume still delivers one block.
  Volume empty(1, false);
  empty.v.processor->SetCounterpart(*empty.v.processor);
  empty.v.processor->hand_out().Number();
  EXPECT_EQ(empty.v.processor->hand_out().numbered_blocks(), 1u);
}

TEST(FatFilter, FilteredBitmapHoldsOnlyTheKeptFiles) {
  Volume s(1);
  Bitmap keep(s.v.processor->block_count());
  keep.Set(0, true);  // FIVE.BIN's first cluster (index 0)
  fat_test::OpenVolume v = fat_test::Open(s.image, 512, false);
  v.processor->ReadSuperblock();
  v.processor->SetFileFilter(&keep);
  v.processor->ReadControlStructures(0, nullptr);
  Bitmap used;
  used.Reset(1);
  used.Set(0, true);
  v.processor->GetBitmap(used);
  EXPECT_EQ(used.End(), v.processor->block_count());
  EXPECT_EQ(used.CountSet(0, used.End()), 5u);
  EXPECT_FALSE(used.Test(5));
}

}  // namespace
