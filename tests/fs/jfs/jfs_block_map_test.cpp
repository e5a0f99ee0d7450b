// The JFS block map as the processor reads it from mkfs.jfs images: the used-block bitmap handed over as a copy, an image of the used blocks that is itself a clean volume, and a table of block-map damages with their codes.
#include "fs/jfs/jfs_processor.h"
#include "fs/jfs/jfs_structures.h"
#include "tests/fs/jfs/jfs_test_support.h"

#include "engine/engine_errors.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace resizer::jfs;
using jfs_test::DebugfsFields;
using jfs_test::Get32;
using jfs_test::Number;
using jfs_test::Put32;
using orvik_test::ScratchDir;

// Byte offsets of dmap d and of the block-map inode in a volume of 4 KiB blocks.
constexpr uint64_t DmapByte(uint32_t d) { return kBlockMapOffset + uint64_t{DmapPage(d)} * kPageSize; }
constexpr uint64_t kBlockMapInodeByte = kAggregateInodeTableOffset + kBlockMapInode * kInodeSize;

// The byte of the inline log's superblock (4 KiB blocks).
inline uint64_t LogSuperblockByte(const std::string& image) {
  return (uint64_t{Get32(image, kPrimarySuperblockOffset + sb::kLogExtent + 4)} + logsb::kPage) * kPageSize;
}

class JfsBlockMap : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!orvik_test::HaveTool("mkfs.jfs")) GTEST_SKIP() << "jfsutils missing";
    jfs_test::MakeJfs(image_, 64 << 20, "MAP");
  }
  ScratchDir dir_;
  const std::string image_ = dir_.Join("jfs.img");
};

// A second GetBitmap hands over the same bits, whatever the caller did with
// the first one's: the processor keeps its own.
TEST_F(JfsBlockMap, EveryGetBitmapHandsOverTheSameBits) {
  jfs_test::Opened o = jfs_test::Place(image_);
  o.processor->ReadSuperblock();
  const auto& g = static_cast<resizer::JFSProcessor&>(*o.processor).geometry();
  ::Bitmap first, second;
  o.processor->GetBitmap(first);
  const ::Bitmap kept(first);
  first.MarkRange(0, first.End(), false);
  o.processor->GetBitmap(second);
  ASSERT_EQ(second.End(), g.blocks + g.fsck_length + g.log_length);
  EXPECT_EQ(0, std::memcmp(second.Data(), kept.Data(), ::Bitmap::StorageBytes(second.End())));
  // Below B, the bits are the block map's; the fsck area is free, the log used.
  auto dm = DebugfsFields(image_, "dm");
  EXPECT_EQ(second.CountSet(0, g.blocks), g.blocks - Number(dm["dn_nfree"]));
  EXPECT_EQ(second.CountSet(0, g.fixed_metadata_end), g.fixed_metadata_end);
  EXPECT_EQ(second.CountSet(g.fsck_start, g.fsck_start + g.fsck_length), 0u);
  EXPECT_EQ(second.CountSet(g.log_start, g.log_start + g.log_length), g.log_length);
}

TEST_F(JfsBlockMap, ImageOfTheUsedBlocksIsTheVolumeAndChecksClean) {
  const std::string out = dir_.Join("out.img");
  orvik_test::RunToolOk({jfs_test::Orvik(), "image", image_, out});
  EXPECT_EQ(orvik_test::RunTool({"cmp", image_, out}).status, 0);
  EXPECT_EQ(orvik_test::RunTool({"fsck.jfs", "-n", "-f", out}).status, 0);
  const std::string bitmap = orvik_test::RunToolOk({jfs_test::Orvik(), "bitmap", image_});
  EXPECT_NE(bitmap.find("used: "), std::string::npos) << bitmap;
}

// The check walks the whole metadata: a fresh volume is sound, and a table
// of damaged summaries (which fsck.jfs rejects too) each give a finding
// naming the place, the walk going on past them.
TEST_F(JfsBlockMap, FreshVolumeIsSoundAndDamagedSummariesAreFindings) {
  const orvik_test::ToolResult r = orvik_test::RunTool({jfs_test::Orvik(), "check", image_});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const uint64_t map_inode = kAggregateInodeTableOffset + kFilesetInodeMapInode * kInodeSize;
  const uint32_t map = Get32(image_, map_inode + ino::kTreeRoot + xt::kEntries + 12);
  const uint64_t control = uint64_t{map} * kPageSize, iag0 = control + kPageSize;
  const uint64_t dmap0 = kBlockMapOffset + uint64_t{DmapPage(0)} * kPageSize;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
    const char* where;
  };
  const std::vector<Case> cases = {
      {"IAG free count", [&](const std::string& i) { Put32(i, iag0 + iag::kFreeInodes, 1); }, "inode map IAG 0"},
      {"IAG summary bit", [&](const std::string& i) { Put32(i, iag0 + iag::kFreeInodeSummary, 0xFFFFFFFF); },
       "inode map IAG 0"},
      {"control page free inodes", [&](const std::string& i) { Put32(i, control + 12, 7); }, "inode map control page"},
      {"free-inode list head", [&](const std::string& i) { Put32(i, control + imap::kGroupTable, 0xFFFFFFFF); },
       "inode map allocation group 0 free-inode list"},
      {"dmap tree", [&](const std::string& i) { orvik_test::WriteBytes(i, dmap0 + dmap::kTree, {0x11}); }, "dmap 0"},
      {"level-0 tree", [&](const std::string& i) { orvik_test::WriteBytes(i, kBlockMapOffset + 3 * kPageSize + 17, {0x11}); },
       "block map level-0 page 0"},
      {"group free count", [&](const std::string& i) { Put32(i, kBlockMapOffset + bmap::kGroupFree, 5); },
       "block map control page"},
  };
  const std::string copy = dir_.Join("copy.img");
  for (const Case& c : cases) {
    orvik_test::RunToolOk({"cp", "--sparse=always", image_, copy});
    c.damage(copy);
    EXPECT_NE(orvik_test::RunTool({"fsck.jfs", "-n", "-f", copy}).status, 0) << c.name;
    const orvik_test::ToolResult d = orvik_test::RunTool({jfs_test::Orvik(), "check", copy});
    EXPECT_EQ(d.status, 4) << c.name << d.out << d.err;
    EXPECT_NE(d.out.find(c.where), std::string::npos) << c.name << d.out;
  }
}

TEST_F(JfsBlockMap, DamagedBlockMapsGiveTheirCodes) {
  auto dm = DebugfsFields(image_, "dm");
  const uint32_t blocks = static_cast<uint32_t>(Number(dm["dn_mapsize"]));
  ASSERT_EQ(DmapCount(blocks), 2u);
  const std::vector<jfs_test::DamageCase> cases = {
      {"fresh", [](const std::string&) {}, 0},
      {"dmap 0 starts at 8192", [](const std::string& i) { Put32(i, DmapByte(0) + dmap::kStart, 8192); },
       resizer::kCorruptBlockBitmapCode},
      {"dmap 1 starts at 0", [](const std::string& i) { Put32(i, DmapByte(1) + dmap::kStart, 0); },
       resizer::kCorruptBlockBitmapCode},
      {"dmap 0 describes 8191 blocks", [](const std::string& i) { Put32(i, DmapByte(0) + dmap::kBlocks, 8191); },
       resizer::kCorruptBlockBitmapCode},
      {"last dmap describes past B", [](const std::string& i) { Put32(i, DmapByte(1) + dmap::kBlocks, 8192); },
       resizer::kCorruptBlockBitmapCode},
      {"dmap free count one more",
       [](const std::string& i) { Put32(i, DmapByte(0) + dmap::kFree, Get32(i, DmapByte(0) + dmap::kFree) + 1); },
       resizer::kCorruptBlockBitmapCode},
      {"working map marks one block more",
       [](const std::string& i) {
         const uint64_t word = DmapByte(0) + dmap::kWorkingMap + 4 * (4000 / 32);
         Put32(i, word, Get32(i, word) | (0x80000000u >> (4000 % 32)));
       },
       resizer::kCorruptBlockBitmapCode},
      {"free count above the blocks", [](const std::string& i) { Put32(i, DmapByte(1) + dmap::kFree, 0xFFFFFFFF); },
       resizer::kCorruptBlockBitmapCode},
      // A volume marked mounted is read when its log is redone, and read
      // through the log's replay while it holds transactions (a log whose
      // size is not the inline log's cannot be replayed).
      {"mounted, log redone", [](const std::string& i) { Put32(i, kPrimarySuperblockOffset + sb::kState, 1); }, 0},
      {"mounted, log not redone",
       [&](const std::string& i) {
         Put32(i, kPrimarySuperblockOffset + sb::kState, 1);
         Put32(i, LogSuperblockByte(i) + logsb::kState, 0);
       },
       0},
      {"mounted, log not redone, log size wrong",
       [&](const std::string& i) {
         Put32(i, kPrimarySuperblockOffset + sb::kState, 1);
         Put32(i, LogSuperblockByte(i) + logsb::kState, 0);
         Put32(i, LogSuperblockByte(i) + 12, 1);
       },
       resizer::kUnfinishedTransactionsCode},
      {"mounted, log magic",
       [&](const std::string& i) {
         Put32(i, kPrimarySuperblockOffset + sb::kState, 1);
         Put32(i, LogSuperblockByte(i) + logsb::kMagic, 0);
       },
       resizer::kInvalidFileSystemCode},
      {"mounted, log version 2",
       [&](const std::string& i) {
         Put32(i, kPrimarySuperblockOffset + sb::kState, 1);
         Put32(i, LogSuperblockByte(i) + logsb::kVersion, 2);
       },
       resizer::kUnsupportedFSVersionCode},
      {"clean, log not redone", [&](const std::string& i) { Put32(i, LogSuperblockByte(i) + logsb::kState, 0); }, 0},
      {"block-map inode with two links", [](const std::string& i) { Put32(i, kBlockMapInodeByte + ino::kLinks, 2); },
       resizer::kInternalError},
      {"block-map inode of one block", [](const std::string& i) { Put32(i, kBlockMapInodeByte + ino::kBlocks, 1); },
       resizer::kInternalError},
      {"block-map inode of 2^32 blocks",
       [](const std::string& i) { Put32(i, kBlockMapInodeByte + ino::kBlocks + 4, 1); }, resizer::kInternalError},
  };
  jfs_test::ExpectDamageCodes(image_, dir_.Join("copy.img"), cases);
}

}  // namespace
