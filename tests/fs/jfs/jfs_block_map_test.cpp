// The JFS block map as the processor reads it from mkfs.jfs images: the used-block bitmap handed over as a copy, an image of the used blocks that is itself a clean volume, and a table of block-map damages with their codes.
#include "fs/jfs/jfs_block_map_writer.h"
#include "fs/jfs/jfs_processor.h"
#include "fs/jfs/jfs_structures.h"
#include "tests/fs/jfs/jfs_test_support.h"

#include "engine/engine_errors.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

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

// Moves file page `page` of the block map (4 KiB blocks) to block `block`
// past the fixed area, as a grow by the kernel places the pages it adds: the
// map rebuilt with `block` in use, every page written where the map inode's
// xtree (three extents, in both aggregate inode tables) now puts it, and the
// page's old place in the fixed area zeroed and free.
void MoveBlockMapPage(const std::string& image, uint32_t page, uint32_t block) {
  ::Bitmap used;
  resizer::jfs::SuperblockGeometry g;
  {
    jfs_test::Opened o = jfs_test::Place(image);
    o.processor->ReadSuperblock();
    g = static_cast<resizer::JFSProcessor&>(*o.processor).geometry();
    o.processor->GetBitmap(used);
  }
  ASSERT_FALSE(used.Test(block));
  used.Set(block);
  used.Set(kBlockMapOffset / kPageSize + page, false);
  const uint32_t pages = BlockMapPages(g.blocks), first = kBlockMapOffset / kPageSize;
  ASSERT_LT(page + 1, pages);
  std::vector<uint8_t> map(size_t{pages} * kPageSize, 0);
  BuildBlockMapImage(g, used, map.data());
  for (uint32_t p = 0; p < pages; ++p)
    orvik_test::WriteBytes(image, uint64_t{p == page ? block : first + p} * kPageSize,
                           std::vector<uint8_t>(map.begin() + size_t{p} * kPageSize, map.begin() + size_t{p + 1} * kPageSize));
  orvik_test::WriteBytes(image, uint64_t{first + page} * kPageSize, std::vector<uint8_t>(kPageSize, 0));
  // The root's leaf entries: offset (pages), length (pages), address.
  const uint32_t xads[3][3] = {{0, page, first}, {page, 1, block}, {page + 1, pages - page - 1, first + page + 1}};
  const uint64_t second = uint64_t{Get32(image, kPrimarySuperblockOffset + sb::kSecondaryInodeTable + 4)} * kPageSize;
  for (const uint64_t table : {uint64_t{kAggregateInodeTableOffset}, second}) {
    const uint64_t root = table + kBlockMapInode * kInodeSize + ino::kTreeRoot;
    orvik_test::WriteBytes(image, root + xt::kNextIndex, {5, 0});
    for (int k = 0; k < 3; ++k) {
      std::vector<uint8_t> xad(kXadSize, 0);
      PutLe32(xad.data() + 4, xads[k][0]);
      PutPxd(xad.data() + 8, xads[k][1], xads[k][2]);
      orvik_test::WriteBytes(image, root + xt::kEntries + k * kXadSize, xad);
    }
  }
}

// The free blocks fsck.jfs counts (its kilobytes available, 4 KiB blocks).
uint64_t FsckFreeBlocks(const std::string& image) {
  const std::string out = orvik_test::RunTool({"fsck.jfs", "-n", "-f", "-v", image}).out;
  const size_t at = out.find(" kilobytes are available");
  if (at == std::string::npos) return 0;
  size_t from = out.rfind('\n', at);
  return std::strtoull(out.c_str() + (from == std::string::npos ? 0 : from + 1), nullptr, 10) / 4;
}

// A dmap page the map inode's xtree puts past the fixed area (where a grow
// by the kernel puts the pages it adds) is read there and claimed as
// metadata: the volume checks clean with fsck.jfs's free count, and its
// image and a copy to another size check clean; damaged placements of the
// page give their codes.
TEST_F(JfsBlockMap, PagesThatTheMapInodePutsPastTheFixedAreaAreReadThere) {
  const std::string moved = dir_.Join("moved.img");
  orvik_test::RunToolOk({"cp", "--sparse=always", image_, moved});
  constexpr uint32_t kPlace = 9000;
  MoveBlockMapPage(moved, DmapPage(1), kPlace);
  const orvik_test::ToolResult fsck = orvik_test::RunTool({"fsck.jfs", "-n", "-f", moved});
  ASSERT_EQ(fsck.status, 0) << fsck.out << fsck.err;
  const uint64_t fsck_free = FsckFreeBlocks(moved);
  ASSERT_NE(fsck_free, 0u);
  {
    jfs_test::Checked c(moved);
    EXPECT_EQ(c.jfs->free_blocks(), fsck_free);
    ::Bitmap used;
    c.opened.processor->GetBitmap(used);
    EXPECT_TRUE(used.Test(kPlace));
  }
  const orvik_test::ToolResult check = orvik_test::RunTool({jfs_test::Orvik(), "check", moved});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  const std::string out = dir_.Join("out.img"), copy = dir_.Join("larger.img");
  orvik_test::RunToolOk({jfs_test::Orvik(), "image", moved, out});
  EXPECT_EQ(orvik_test::RunTool({"fsck.jfs", "-n", "-f", out}).status, 0);
  EXPECT_EQ(orvik_test::RunTool({jfs_test::Orvik(), "check", out}).status, 0);
  orvik_test::MakeImage(copy, 96 << 20);
  orvik_test::RunToolOk({jfs_test::Orvik(), "copy", moved, copy});
  EXPECT_EQ(orvik_test::RunTool({"fsck.jfs", "-n", "-f", copy}).status, 0);
  EXPECT_EQ(orvik_test::RunTool({jfs_test::Orvik(), "check", copy}).status, 0);

  const uint64_t root = kBlockMapInodeByte + ino::kTreeRoot;
  const std::vector<jfs_test::DamageCase> cases = {
      {"moved", [](const std::string&) {}, 0},
      {"the moved page's extent one page long into the next",
       [&](const std::string& i) { Put32(i, root + xt::kEntries + kXadSize + 8, 2); }, resizer::kInternalError},
      {"a hole before the moved page",
       [&](const std::string& i) { Put32(i, root + xt::kEntries + kXadSize + 4, DmapPage(1) + 1); },
       resizer::kInternalError},
      {"the moved page over the secondary aggregate inode table",
       [&](const std::string& i) { Put32(i, root + xt::kEntries + kXadSize + 12, 25); }, resizer::kInternalError},
      {"the moved page past the aggregate", [&](const std::string& i) { Put32(i, root + xt::kEntries + kXadSize + 12, 0x7FFFFFF0); },
       resizer::kInternalError},
      {"the moved page on the fileset's inode map",
       [&](const std::string& i) {
         const uint64_t map_inode = kAggregateInodeTableOffset + kFilesetInodeMapInode * kInodeSize;
         Put32(i, root + xt::kEntries + kXadSize + 12, Get32(i, map_inode + ino::kTreeRoot + xt::kEntries + 12));
       },
       resizer::kCorruptBlockBitmapCode},
  };
  jfs_test::ExpectDamageCodes(moved, dir_.Join("copy.img"), cases);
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
