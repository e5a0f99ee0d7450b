// The ext format over a placement full of old bytes, on an image file and on a loop device: the journal and the inode tables it zeros without writing them read back as zeros, and the checker and the kernel accept the volume.
#include "fs/ext/ext2_processor.h"
#include "tests/fs/ext/ext_test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>

namespace {

using orvik_test::RunTool;
using orvik_test::ScratchDir;

struct Case {
  const char* name;
  uint32_t type;
  uint32_t block_size;
  bool loop_device;
};

class ExtFormatZeroing : public ::testing::TestWithParam<Case> {};

bool AllZero(const std::vector<uint8_t>& bytes) {
  for (uint8_t b : bytes)
    if (b != 0) return false;
  return true;
}

TEST_P(ExtFormatZeroing, OldBytesAreGone) {
  const Case& c = GetParam();
  ScratchDir dir;
  const std::string image = dir.Join("v.img"), target = dir.Join("mnt");
  constexpr uint64_t kBytes = 144u << 20;  // two groups of 4 KiB blocks
  // The placement holds the bytes of an earlier life: no zero anywhere.
  orvik_test::WriteFile(image, std::vector<uint8_t>(kBytes, 0xA5));
  {
    std::unique_ptr<orvik_test::LoopDevice> loop;
    if (c.loop_device) {
      loop = std::make_unique<orvik_test::LoopDevice>(image);
      ASSERT_TRUE(loop->ok());
    }
    const std::string path = c.loop_device ? loop->path() : image;
    Common::Error error;
    std::unique_ptr<resizer::FileDisk> disk(resizer::FileDisk::Open(path, true, 512, error));
    ASSERT_NE(disk, nullptr);
    auto processor = resizer::CreateProcessor(c.type);
    processor->SetPlacement(disk.get(), 0, 0, disk->GetSectorCount(), nullptr, nullptr, nullptr, nullptr);
    resizer::VolumeParameters p;
    p.sectors_per_block = c.block_size / 512;
    processor->CalculateParameters(&p, nullptr);
    processor->Format();
    EXPECT_EQ(processor->counted_sectors(), processor->sectors_written());
    ASSERT_EQ(disk->Sync().GetCode(), 0);
  }
  const orvik_test::ToolResult fsck = RunTool({"e2fsck", "-fn", image});
  ASSERT_EQ(fsck.status, 0) << c.name << fsck.out;

  // Every initialised inode table, past the blocks of group 0 that hold the
  // inodes 1 to 11, and every journal block after the journal superblock
  // read as zeros.
  const std::string dump = orvik_test::RunToolOk({"dumpe2fs", image});
  auto header = ext_test::DumpHeader(image);
  const uint32_t table_blocks = static_cast<uint32_t>(std::stoul(header["Inode blocks per group"]));
  const uint32_t inode_size = static_cast<uint32_t>(std::stoul(header["Inode size"]));
  uint32_t groups_seen = 0;
  for (size_t at = dump.find("\nGroup "); at != std::string::npos; at = dump.find("\nGroup ", at + 1)) {
    const size_t end = dump.find("\nGroup ", at + 1);
    const std::string group = dump.substr(at, end == std::string::npos ? std::string::npos : end - at);
    const uint32_t skip = groups_seen++ == 0 ? (11 * inode_size + c.block_size - 1) / c.block_size : 0;
    if (group.find("INODE_UNINIT") != std::string::npos) continue;
    const size_t t = group.find("Inode table at ");
    ASSERT_NE(t, std::string::npos);
    const uint64_t first = std::stoull(group.substr(t + 15));
    EXPECT_TRUE(AllZero(orvik_test::ReadBytes(image, (first + skip) * c.block_size, size_t{table_blocks - skip} * c.block_size)))
        << c.name << " table at " << first;
  }
  EXPECT_GT(groups_seen, 1u);
  if (c.type != resizer::kFSExt2) {
    const uint32_t journal_blocks = 1024;
    for (uint32_t n : {1u, 2u, 500u, journal_blocks - 1})
      EXPECT_TRUE(AllZero(ext_test::Block(image, ext_test::JournalBlock(image, n), c.block_size))) << c.name << " journal " << n;
  }

  // The kernel mounts it and keeps what it wrote.
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  orvik_test::LoopDevice loop(image);
  ASSERT_TRUE(loop.ok());
  const char* fs = c.type == resizer::kFSExt2 ? "ext2" : c.type == resizer::kFSExt3 ? "ext3" : "ext4";
  const std::vector<uint8_t> contents = orvik_test::RandomBytes(300000, 17);
  {
    orvik_test::Mount mount(loop.path(), target, fs);
    ASSERT_TRUE(mount.ok());
    for (int i = 0; i < 50; ++i) orvik_test::WriteFile(target + "/f" + std::to_string(i), contents);
  }
  {
    orvik_test::Mount mount(loop.path(), target, fs);
    ASSERT_TRUE(mount.ok());
    for (int i = 0; i < 50; ++i) EXPECT_EQ(orvik_test::ReadBytes(target + "/f" + std::to_string(i), 0, contents.size()), contents);
  }
  const orvik_test::ToolResult after = RunTool({"e2fsck", "-fn", loop.path()});
  EXPECT_EQ(after.status, 0) << c.name << after.out;
}

INSTANTIATE_TEST_SUITE_P(Cases, ExtFormatZeroing,
                         ::testing::Values(Case{"ext2_1k_file", resizer::kFSExt2, 1024, false},
                                           Case{"ext3_4k_file", resizer::kFSExt3, 4096, false},
                                           Case{"ext4_2k_loop_device", resizer::kFSExt4, 2048, true},
                                           Case{"ext3_1k_loop_device", resizer::kFSExt3, 1024, true}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
