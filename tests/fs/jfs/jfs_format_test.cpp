// JFS format: the layouts of the edge sizes, volumes of every block size that fsck.jfs calls clean and the walk reads, the kept boot area, the label in both superblocks, refusals, and a replay of a formatted volume that gives back its own maps.
#include "fs/jfs/jfs_format.h"
#include "fs/jfs/jfs_processor.h"
#include "fs/jfs/jfs_structures.h"
#include "tests/fs/jfs/jfs_test_support.h"

#include "engine/engine_errors.h"
#include "engine/partition_information.h"
#include "engine/volume_label.h"

#include <gtest/gtest.h>

namespace {

using namespace resizer::jfs;
using jfs_test::Get32;
using jfs_test::Put32;
using orvik_test::CodeOf;
using orvik_test::ScratchDir;

TEST(JfsFormatPlan, EdgeSizesGiveTheirLayouts) {
  struct Case {
    uint64_t bytes;
    uint32_t block_size;
    uint32_t blocks, log_length, fsck_length, ag_size;
  };
  const Case cases[] = {
      {1ull << 30, 4096, 261061, 1024, 59, 8192},      // 1 GiB
      {100ull << 30, 4096, 26205357, 8192, 851, 1u << 18},  // the log capped at 32 MiB
      {16ull << 20, 4096, 3788, 256, 52, 8192},        // 16 MiB: a log of 1 MiB
      {1ull << 30, 1024, 1044148, 4096, 332, 8192},
  };
  for (const Case& c : cases) {
    const SuperblockGeometry g = PlanFormat(512, c.bytes / 512, c.block_size / 512);
    EXPECT_EQ(g.blocks, c.blocks) << c.bytes;
    EXPECT_EQ(g.log_length, c.log_length) << c.bytes;
    EXPECT_EQ(g.fsck_length, c.fsck_length) << c.bytes;
    EXPECT_EQ(g.ag_size, c.ag_size) << c.bytes;
    EXPECT_EQ(g.fsck_start, g.blocks);
    EXPECT_EQ(g.log_start, g.blocks + g.fsck_length);
    EXPECT_EQ(uint64_t{g.log_start + g.log_length} * g.sectors_per_block, g.fs_sectors);
  }
  EXPECT_EQ(GetAgSizeLog2((1u << 20) - 1), 13u);
  EXPECT_EQ(GetAgSizeLog2(1u << 20), 13u);
  EXPECT_EQ(GetAgSizeLog2((1u << 20) + 1), 14u);
  // Refusals: below 16 MiB, block sizes outside 512-4096 or below the sector.
  EXPECT_EQ(CodeOf([] { PlanFormat(512, (16u << 20) / 512 - 1, 8); }), resizer::kFormatImpossibleCode);
  EXPECT_EQ(CodeOf([] { PlanFormat(512, 1u << 22, 16); }), resizer::kFormatImpossibleCode);
  EXPECT_EQ(CodeOf([] { PlanFormat(4096, 1u << 22, 0); }), 0);
}

class JfsFormat : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!orvik_test::HaveTool("fsck.jfs")) GTEST_SKIP() << "jfsutils missing";
  }
  static int Format(const std::string& image, uint32_t block_size, const std::string& label = "") {
    return orvik_test::RunTool({jfs_test::Orvik(), "format", "jfs", image, "--block-size", std::to_string(block_size),
                                "--label", label.empty() ? std::string("ORVIK") : label})
        .status;
  }
  static bool FsckClean(const std::string& image) {
    return orvik_test::RunTool({"fsck.jfs", "-n", "-f", image}).status == 0;
  }
  ScratchDir dir_;
  const std::string image_ = dir_.Join("jfs.img");
};

TEST_F(JfsFormat, EveryBlockSizeChecksCleanAndWalks) {
  for (uint64_t bytes : {16ull << 20, 1ull << 30}) {
    for (uint32_t bs : {512u, 1024u, 2048u, 4096u}) {
      orvik_test::MakeImage(image_, bytes);
      ASSERT_EQ(Format(image_, bs), 0) << bytes << " " << bs;
      EXPECT_TRUE(FsckClean(image_)) << bytes << " " << bs;
      jfs_test::Opened o = jfs_test::Place(image_);
      EXPECT_EQ(CodeOf([&] {
                  o.processor->ReadSuperblock();
                  o.processor->ReadControlStructures(0, nullptr);
                }),
                0)
          << bytes << " " << bs;
      resizer::PartitionInformation r;
      o.processor->GetPartitionInformation(r);
      const SuperblockGeometry g = PlanFormat(512, bytes / 512, bs / 512);
      EXPECT_EQ(r.free_blocks, g.blocks - g.first_data_block) << bytes << " " << bs;
      EXPECT_EQ(r.directory_count, 1u);
    }
  }
}

TEST_F(JfsFormat, SparseHundredGigabytesAndTheKeptBootArea) {
  orvik_test::MakeImage(image_, 100ull << 30);
  std::vector<uint8_t> boot(512, 0x5A);
  std::memcpy(boot.data() + 36, "JFS     ", 8);
  orvik_test::WriteBytes(image_, 0, boot);
  ASSERT_EQ(Format(image_, 4096), 0);
  EXPECT_TRUE(FsckClean(image_));
  EXPECT_EQ(orvik_test::ReadBytes(image_, 0, 512), boot);
  EXPECT_EQ(Get32(image_, kPrimarySuperblockOffset + sb::kLogExtent) & 0xFFFFFF, 8192u);
}

TEST_F(JfsFormat, LabelIsInBothSuperblocksCutAtACharacter) {
  orvik_test::MakeImage(image_, 32 << 20);
  // 20 bytes of UTF-8 with a euro sign across each field's end.
  const std::string label = "abcdefghi\xe2\x82\xacxy\xe2\x82\xacz12";
  ASSERT_EQ(label.size(), 20u);
  ASSERT_EQ(Format(image_, 4096, label), 0);
  EXPECT_TRUE(FsckClean(image_));
  // jfs_tune shows the 11-byte volume name of a version-1 superblock.
  EXPECT_EQ(jfs_test::TuneLabel(image_), label.substr(0, 9));
  const std::vector<uint8_t> field = orvik_test::ReadBytes(image_, kPrimarySuperblockOffset + sb::kLabel, 16);
  EXPECT_EQ(std::string(field.begin(), field.begin() + 14), label.substr(0, 14));
  EXPECT_EQ(field[14], 0);
  EXPECT_EQ(orvik_test::ReadBytes(image_, kSecondarySuperblockOffset + sb::kLabel, 16),
            orvik_test::ReadBytes(image_, kPrimarySuperblockOffset + sb::kLabel, 16));
  // The 11-byte volume name ends before the euro sign's third byte.
  const std::vector<uint8_t> name = orvik_test::ReadBytes(image_, kPrimarySuperblockOffset + sb::kVolumeName, 11);
  EXPECT_EQ(std::string(name.begin(), name.begin() + 9), label.substr(0, 9));
  EXPECT_EQ(name[9], 0);
}

TEST_F(JfsFormat, ReplayOfAFormattedVolumeGivesBackItsMaps) {
  // Small blocks: the log's pages and its blocks differ, one bound for both.
  for (uint32_t bs : {1024u, 4096u}) {
    orvik_test::MakeImage(image_, 64 << 20);
    ASSERT_EQ(Format(image_, bs), 0);
    const std::string clean = orvik_test::Md5OfFile(image_);
    const uint64_t log = uint64_t{Get32(image_, kPrimarySuperblockOffset + sb::kLogExtent + 4)} * bs;
    Put32(image_, kPrimarySuperblockOffset + sb::kState, kStateMounted);
    Put32(image_, kSecondarySuperblockOffset + sb::kState, kStateMounted);
    Put32(image_, log + kPageSize + logsb::kState, 0);
    jfs_test::Opened o = jfs_test::Place(image_, true);
    ASSERT_EQ(CodeOf([&] {
                o.processor->ReadSuperblock();
                o.processor->ReplayJournal(nullptr);
              }),
              0)
        << bs;
    EXPECT_EQ(orvik_test::Md5OfFile(image_), clean) << bs;
  }
}

}  // namespace
