// The NTFS full check's index counters: each walk counts the index blocks it reaches afresh, so one processor read twice gives the same figures.
#include "fs/ntfs/ntfs_processor.h"
#include "ntfs_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using namespace resizer;

// NOTE: the counters used to start each walk from the last walk's figures,
// so the second read below reported twice the index-block sectors.
TEST(NtfsIndexCheck, ASecondFullReadOnOneProcessorGivesTheFiguresOfTheFirst) {
  SKIP_WITHOUT_NTFS_TOOLS();
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("v.img");
  const std::string mnt = dir.Join("mnt");
  ntfs_test::MakeNtfs(image, 32 << 20, 512, 1024);
  std::filesystem::create_directories(mnt);
  {
    orvik_test::Mount m(image, mnt, "ntfs-3g");
    ASSERT_TRUE(m.ok());
    // Two directories of 60 files each: both indexes need index blocks.
    ntfs_test::Populate(mnt, 120, 1024, false);
  }

  ntfs_test::Opened v = ntfs_test::Place(image);
  v.processor->ReadSuperblock();
  ASSERT_EQ(ntfs_test::CodeOf([&] { v.processor->ReadControlStructures(0, nullptr); }), 0);
  PartitionInformation first;
  v.processor->GetPartitionInformation(first);
  uint64_t index_sectors = 0;
  for (uint32_t k = 0; k < 7; ++k) index_sectors += first.ntfs.index_block_sectors[k];
  ASSERT_GT(index_sectors, 0u) << "the fixture's directories have index blocks";

  ASSERT_EQ(ntfs_test::CodeOf([&] { v.processor->ReadControlStructures(0, nullptr); }), 0);
  PartitionInformation second;
  v.processor->GetPartitionInformation(second);
  for (uint32_t k = 0; k < 7; ++k) EXPECT_EQ(second.ntfs.index_block_sectors[k], first.ntfs.index_block_sectors[k]) << k;
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(second.ntfs.required_clusters[i], first.ntfs.required_clusters[i]) << i;
  EXPECT_EQ(second.file_count, first.file_count);
  EXPECT_EQ(second.directory_count, first.directory_count);
  EXPECT_EQ(second.file_bytes, first.file_bytes);
  EXPECT_EQ(second.ntfs.free_record_count, first.ntfs.free_record_count);
  EXPECT_EQ(second.ntfs.additional_name_count, first.ntfs.additional_name_count);
  EXPECT_EQ(second.free_blocks, first.free_blocks);

  // A processor of its own reads the same figures as the second read.
  ntfs_test::Opened fresh = ntfs_test::Place(image);
  fresh.processor->ReadSuperblock();
  fresh.processor->ReadControlStructures(0, nullptr);
  PartitionInformation own;
  fresh.processor->GetPartitionInformation(own);
  for (uint32_t k = 0; k < 7; ++k) EXPECT_EQ(own.ntfs.index_block_sectors[k], second.ntfs.index_block_sectors[k]) << k;
  EXPECT_EQ(orvik_test::RunTool({"ntfsfix", "-n", image}).status, 0);
}

}  // namespace
