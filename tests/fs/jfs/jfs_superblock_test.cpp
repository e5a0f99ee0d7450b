// The JFS processor's superblock on images made by mkfs.jfs: detection and geometry, the refusals table, the 64-bit aggregate size, and the label in both superblocks.
#include "fs/jfs/jfs_processor.h"
#include "fs/jfs/jfs_structures.h"
#include "tests/fs/jfs/jfs_test_support.h"

#include "engine/engine_errors.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace resizer::jfs;
using jfs_test::DebugfsFields;
using jfs_test::Number;
using jfs_test::Put32;
using jfs_test::Put64;
using orvik_test::CodeOf;
using orvik_test::ScratchDir;

constexpr uint64_t kSb = kPrimarySuperblockOffset;

class JfsSuperblock : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!orvik_test::HaveTool("mkfs.jfs")) GTEST_SKIP() << "jfsutils missing";
    jfs_test::MakeJfs(image_, 64 << 20, "FIXTURE");
  }
  ScratchDir dir_;
  const std::string image_ = dir_.Join("jfs.img");
};

TEST_F(JfsSuperblock, GeometryIsTheSuperblocksAndInfoShowsTheBlockMapsFreeCount) {
  auto su = DebugfsFields(image_, "su");
  jfs_test::Opened o = jfs_test::Place(image_);
  o.processor->ReadSuperblock();
  const uint32_t blocks = static_cast<uint32_t>(Number(su["s_size"]) / 8);
  EXPECT_EQ(o.processor->GetFSType(), resizer::kFSJFS);
  EXPECT_EQ(o.processor->block_count(), blocks);
  EXPECT_EQ(o.processor->sectors_per_block(), 8u);
  EXPECT_EQ(o.processor->fs_size(), (blocks + Number(su["s_fsckpxd.len"]) + Number(su["s_logpxd.len"])) * 8);
  const auto& g = static_cast<resizer::JFSProcessor&>(*o.processor).geometry();
  EXPECT_EQ(g.fixed_metadata_end, FixedMetadataEnd(blocks, 4096));
  EXPECT_EQ(g.first_data_block, g.fixed_metadata_end + 6);
  EXPECT_EQ(g.log_start, Number(su["s_logpxd.addr2"]));
  EXPECT_EQ(g.fsck_start, blocks);

  const std::string info = orvik_test::RunToolOk({jfs_test::Orvik(), "info", image_});
  EXPECT_NE(info.find("type: 3 jfs"), std::string::npos) << info;
  EXPECT_NE(info.find("label: FIXTURE\n"), std::string::npos) << info;
  EXPECT_NE(info.find("\nblocks: " + std::to_string(blocks) + " "), std::string::npos) << info;
  auto dm = DebugfsFields(image_, "dm");
  EXPECT_NE(info.find("free blocks: " + std::to_string(Number(dm["dn_nfree"])) + " "), std::string::npos) << info;
  const std::string detect = orvik_test::RunToolOk({jfs_test::Orvik(), "detect", image_});
  EXPECT_EQ(detect.substr(0, 6), "3 jfs\n");
}

// One field changed on a copy of a fresh volume (or the placement changed),
// and the code ReadSuperblock answers. A refusal leaves the placement alone.
TEST_F(JfsSuperblock, RefusalsGiveTheirCodes) {
  auto su = DebugfsFields(image_, "su");
  const uint64_t blocks = Number(su["s_size"]) / 8;
  const uint64_t fs_sectors = (blocks + Number(su["s_fsckpxd.len"]) + Number(su["s_logpxd.len"])) * 8;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
    uint32_t sector_size;
    uint64_t sectors;  // 0: the whole image
    int code;
  };
  const auto none = [](const std::string&) {};
  const std::vector<Case> cases = {
      {"fresh", none, 512, 0, 0},
      {"magic", [](const std::string& i) { Put32(i, kSb, 0x3253464A); }, 512, 0, resizer::kInvalidFileSystemCode},
      {"version 2", [](const std::string& i) { Put32(i, kSb + sb::kVersion, 2); }, 512, 0, 0},
      {"version 3", [](const std::string& i) { Put32(i, kSb + sb::kVersion, 3); }, 512, 0,
       resizer::kUnsupportedFSVersionCode},
      {"no inline log", [](const std::string& i) { Put32(i, kSb + sb::kFlags, kFormatFlags & ~kFlagInlineLog); }, 512,
       0, resizer::kUnsupportedFSVersionCode},
      {"superblock sector size 1024", [](const std::string& i) { Put32(i, kSb + sb::kSectorSize, 1024); }, 512, 0,
       resizer::kInternalError},
      {"4096-byte device sectors", none, 4096, 0, resizer::kInternalError},
      {"block size 8192", [](const std::string& i) { Put32(i, kSb + sb::kBlockSize, 8192); }, 512, 0,
       resizer::kInternalError},
      {"agSize 4096", [](const std::string& i) { Put32(i, kSb + sb::kAgSize, 4096); }, 512, 0, 0},
      {"agSize 24576", [](const std::string& i) { Put32(i, kSb + sb::kAgSize, 24576); }, 512, 0,
       resizer::kInternalError},
      {"agSize 0", [](const std::string& i) { Put32(i, kSb + sb::kAgSize, 0); }, 512, 0, resizer::kInternalError},
      {"agSize 5000 (below a dmap, no power of two)", [](const std::string& i) { Put32(i, kSb + sb::kAgSize, 5000); },
       512, 0, resizer::kInternalError},
      {"agSize 64 (more than 127 groups)", [](const std::string& i) { Put32(i, kSb + sb::kAgSize, 64); }, 512, 0,
       resizer::kInternalError},
      {"partition exactly the file system", none, 512, fs_sectors, 0},
      {"partition one sector short", none, 512, fs_sectors - 1, resizer::kInvalidPartitionSizeCode},
      {"log one block late", [&](const std::string& i) {
         Put32(i, kSb + sb::kLogExtent + 4, static_cast<uint32_t>(Number(su["s_logpxd.addr2"]) + 1)); }, 512, 0,
       resizer::kInternalError},
      {"fsck area one block early", [&](const std::string& i) {
         Put32(i, kSb + sb::kFsckExtent + 4, static_cast<uint32_t>(blocks - 1)); }, 512, 0, resizer::kInternalError},
      {"aggregate of 2^32 blocks", [](const std::string& i) { Put64(i, kSb + sb::kSize, uint64_t{1} << 35); }, 512, 0,
       resizer::kLimitOf32BitCode},
      {"aggregate inside its fixed metadata", [](const std::string& i) { Put64(i, kSb + sb::kSize, 8 * 20); }, 512, 0,
       resizer::kInternalError},
  };
  for (const Case& c : cases) {
    const std::string copy = dir_.Join("copy.img");
    orvik_test::RunToolOk({"cp", "--sparse=always", image_, copy});
    c.damage(copy);
    jfs_test::Opened o = jfs_test::Place(copy, false, c.sector_size, c.sectors != 0 ? c.sectors : 0);
    ASSERT_NE(o.processor, nullptr) << c.name;
    const uint64_t before = o.processor->fs_size();
    EXPECT_EQ(CodeOf([&] { o.processor->ReadSuperblock(); }), c.code) << c.name;
    if (c.code != 0) {
      EXPECT_EQ(o.processor->fs_size(), before) << c.name;
      EXPECT_EQ(o.processor->block_count(), 0u) << c.name;
    }
  }
}

// mkfs.jfs on a sparse 3 TiB image: the aggregate size passes 2^32 sectors,
// whose low half alone would give a far smaller volume.
TEST_F(JfsSuperblock, BlockCountComesFromTheWhole64BitSize) {
  const std::string big = dir_.Join("big.img");
  jfs_test::MakeJfs(big, uint64_t{3} << 40);
  auto su = DebugfsFields(big, "su");
  ASSERT_GT(Number(su["s_size"]), uint64_t{0xFFFFFFFF});
  jfs_test::Opened o = jfs_test::Place(big);
  o.processor->ReadSuperblock();
  EXPECT_EQ(o.processor->block_count(), Number(su["s_size"]) / 8);
  EXPECT_EQ(o.processor->fs_size(),
            (Number(su["s_size"]) / 8 + Number(su["s_fsckpxd.len"]) + Number(su["s_logpxd.len"])) * 8);
  const std::string info = orvik_test::RunToolOk({jfs_test::Orvik(), "info", big});
  auto dm = DebugfsFields(big, "dm");
  EXPECT_NE(info.find("free blocks: " + std::to_string(Number(dm["dn_nfree"])) + " "), std::string::npos) << info;
}

TEST_F(JfsSuperblock, LabelIsWrittenIntoBothSuperblocksCutAtACharacterBoundary) {
  // Ten two-byte characters: 20 bytes of UTF-8.
  const std::string name = "\xC3\x84\xC3\x96\xC3\x9C\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F\xC3\xA9\xC3\xA8\xC3\xA0";
  ASSERT_EQ(name.size(), 20u);
  orvik_test::RunToolOk({jfs_test::Orvik(), "label", image_, name});
  // The 11-byte volume name keeps five characters, the 16-byte label eight;
  // jfs_tune shows the label of a version-2 superblock (the fixture's, since
  // jfs_tune -U) and the volume name of an older one.
  EXPECT_EQ(jfs_test::TuneLabel(image_), name.substr(0, 16));
  for (const uint64_t at : {uint64_t{kPrimarySuperblockOffset}, uint64_t{kSecondarySuperblockOffset}}) {
    const std::vector<uint8_t> page = orvik_test::ReadBytes(image_, at, kPageSize);
    std::vector<uint8_t> volume_name(name.begin(), name.begin() + 10), label(name.begin(), name.begin() + 16);
    volume_name.push_back(0);
    EXPECT_EQ(std::vector<uint8_t>(page.begin() + sb::kVolumeName, page.begin() + sb::kVolumeName + 11), volume_name);
    EXPECT_EQ(std::vector<uint8_t>(page.begin() + sb::kLabel, page.begin() + sb::kLabel + 16), label);
  }
  const std::string info = orvik_test::RunToolOk({jfs_test::Orvik(), "info", image_});
  EXPECT_NE(info.find("label: " + name.substr(0, 16) + "\n"), std::string::npos) << info;
  EXPECT_EQ(orvik_test::RunTool({"fsck.jfs", "-n", image_}).status, 0);
}

}  // namespace
