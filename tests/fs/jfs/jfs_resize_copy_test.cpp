// orvik copy of JFS volumes made by mkfs.jfs and by orvik format to images of other sizes: clean for fsck.jfs and our check, label, id and boot area kept, the source untouched; a destination too small for what the volume holds is refused before any write.
#include "fs/jfs/jfs_structures.h"
#include "tests/fs/jfs/jfs_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace resizer::jfs;
using jfs_test::Get32;
using jfs_test::Put32;
using orvik_test::Md5OfFile;
using orvik_test::RunTool;

TEST(JfsResizeCopy, CopiesToOtherSizesCheckCleanAndKeepWhatTheyShould) {
  if (!orvik_test::HaveTool("mkfs.jfs")) GTEST_SKIP() << "jfsutils missing";
  orvik_test::ScratchDir dir;
  const std::string source = dir.Join("source.img"), target = dir.Join("target.img");
  for (const bool by_library : {false, true}) {
    SCOPED_TRACE(by_library);
    if (by_library) {
      orvik_test::MakeImage(source, 64 << 20);
      orvik_test::RunToolOk({jfs_test::Orvik(), "format", "jfs", source});
    } else {
      jfs_test::MakeJfs(source, 64 << 20, "KEEP");
    }
    orvik_test::WriteBytes(source, 1000, {'B', 'O', 'O', 'T'});
    const std::string source_md5 = Md5OfFile(source);
    const std::vector<uint8_t> boot = orvik_test::ReadBytes(source, 0, kBootAreaBytes);
    for (const uint64_t bytes : {uint64_t{300} << 20, uint64_t{64} << 20, uint64_t{17} << 20}) {
      SCOPED_TRACE(bytes);
      orvik_test::MakeImage(target, bytes);
      const orvik_test::ToolResult r = RunTool({jfs_test::Orvik(), "copy", source, target});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(Md5OfFile(source), source_md5);
      EXPECT_EQ(RunTool({"fsck.jfs", "-n", "-f", target}).status, 0);
      EXPECT_EQ(RunTool({jfs_test::Orvik(), "check", target}).status, 0);
      EXPECT_EQ(orvik_test::ReadBytes(target, 0, kBootAreaBytes), boot);
      EXPECT_EQ(jfs_test::TuneLabel(target), jfs_test::TuneLabel(source));
      EXPECT_EQ(orvik_test::ReadBytes(target, kPrimarySuperblockOffset + sb::kVolumeId, 16),
                orvik_test::ReadBytes(source, kPrimarySuperblockOffset + sb::kVolumeId, 16));
      // The new size, and the volume read back through our own walk.
      jfs_test::Opened o = jfs_test::Place(target);
      o.processor->ReadSuperblock();
      o.processor->ReadControlStructures(0, nullptr);
      resizer::PartitionInformation info;
      o.processor->GetPartitionInformation(info);
      EXPECT_EQ(info.directory_count, 1u);
    }
  }
}

// Within one image: a copy to a place behind the volume leaves the volume's
// sectors as they were and checks clean; so does a move over them shifted by
// part of a block.
TEST(JfsResizeCopy, WithinOneImageAPlaceBehindIsCopiedAndAPartBlockShiftMoved) {
  if (!orvik_test::HaveTool("mkfs.jfs")) GTEST_SKIP() << "jfsutils missing";
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("disk.img"), part = dir.Join("part.img");
  jfs_test::MakeJfs(image, 64 << 20, "ONEDISK");
  const std::string volume_md5 = Md5OfFile(image);
  orvik_test::RunToolOk({"truncate", "-s", std::to_string(160 << 20), image});
  const std::string size = std::to_string((64 << 20) / 512);
  const orvik_test::ToolResult r = RunTool({jfs_test::Orvik(), "copy", image, image, "--size", size, "--to",
                                            std::to_string((80 << 20) / 512), "--to-size", std::to_string((80 << 20) / 512)});
  ASSERT_EQ(r.status, 0) << r.err;
  orvik_test::WriteFile(part, orvik_test::ReadBytes(image, 0, 64 << 20));
  EXPECT_EQ(Md5OfFile(part), volume_md5);
  orvik_test::WriteFile(part, orvik_test::ReadBytes(image, 80 << 20, 80 << 20));
  EXPECT_EQ(RunTool({"fsck.jfs", "-n", "-f", part}).status, 0);
  EXPECT_EQ(jfs_test::TuneLabel(part), "ONEDISK");
  const orvik_test::ToolResult over = RunTool({jfs_test::Orvik(), "copy", image, image, "--size", size, "--to",
                                               std::to_string((32 << 20) / 512 + 3), "--to-size", size});
  ASSERT_EQ(over.status, 0) << over.err;
  orvik_test::WriteFile(part, orvik_test::ReadBytes(image, (32 << 20) + 3 * 512, 64 << 20));
  EXPECT_EQ(RunTool({"fsck.jfs", "-n", "-f", part}).status, 0);
  EXPECT_EQ(jfs_test::TuneLabel(part), "ONEDISK");
}

// A file of 5,000 blocks on a 64 MiB volume does not fit 17 MiB: refused
// with the reason, neither image written.
TEST(JfsResizeCopy, ADestinationTooSmallIsRefusedUnwritten) {
  if (!orvik_test::HaveTool("mkfs.jfs")) GTEST_SKIP() << "jfsutils missing";
  orvik_test::ScratchDir dir;
  const std::string source = dir.Join("source.img"), target = dir.Join("target.img");
  jfs_test::MakeJfs(source, 64 << 20);
  // Inode 4: a regular file of one extent of 5,000 blocks, after D + 100,
  // allocated in IAG 0 and in dmap 0.
  const uint32_t map = Get32(source, kAggregateInodeTableOffset + kFilesetInodeMapInode * kInodeSize + ino::kTreeRoot +
                                         xt::kEntries + 12);
  const uint64_t iag0 = (uint64_t{map} + 1) * kPageSize;
  const uint32_t extent = Get32(source, iag0 + iag::kExtents + 4);
  const uint32_t first = map + 2 + 100, length = 5000;
  std::vector<uint8_t> record = orvik_test::ReadBytes(source, uint64_t{extent} * kPageSize + 3 * kInodeSize, kInodeSize);
  std::fill(record.begin() + ino::kTreeRoot, record.end(), 0);
  PutLe32(record.data() + ino::kNumber, 4);
  PutLe32(record.data() + ino::kMode, kModeRegular | kModeInlineEaFree | 0644);
  PutLe32(record.data() + ino::kLinks, 1);
  PutLe64(record.data() + ino::kSize, uint64_t{length} * kPageSize);
  PutLe64(record.data() + ino::kBlocks, length);
  uint8_t* root = record.data() + ino::kTreeRoot;
  root[xt::kFlags] = kTreeRootFlag | kTreeLeafFlag;
  PutLe16(root + xt::kNextIndex, 3);
  PutLe16(root + xt::kMaxEntries, xt::kRootEntries);
  PutPxd(root + xt::kEntries + 8, length, first);
  orvik_test::WriteBytes(source, uint64_t{extent} * kPageSize + 4 * kInodeSize, record);
  for (const size_t m : {iag::kWorkingMap, iag::kPersistentMap}) Put32(source, iag0 + m, Get32(source, iag0 + m) | (0x80000000u >> 4));
  const uint64_t dmap0 = kBlockMapOffset + uint64_t{DmapPage(0)} * kPageSize;
  for (uint32_t b = first; b < first + length; ++b)
    for (const size_t m : {dmap::kWorkingMap, dmap::kPersistentMap}) {
      const uint64_t word = dmap0 + m + 4 * (b / 32);
      Put32(source, word, Get32(source, word) | (0x80000000u >> (b % 32)));
    }
  Put32(source, dmap0 + dmap::kFree, Get32(source, dmap0 + dmap::kFree) - length);
  orvik_test::MakeImage(target, 17 << 20);
  const std::string source_md5 = Md5OfFile(source), target_md5 = Md5OfFile(target);
  const orvik_test::ToolResult r = RunTool({jfs_test::Orvik(), "copy", source, target});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("Resize canceled: try JFS defragfs tool first"), std::string::npos) << r.err;
  EXPECT_EQ(Md5OfFile(source), source_md5);
  EXPECT_EQ(Md5OfFile(target), target_md5);
  // And it fits 40 MiB, where the file's blocks read back as they were.
  orvik_test::WriteBytes(source, uint64_t{first} * kPageSize, {'F', 'I', 'R', 'S', 'T'});
  orvik_test::WriteBytes(source, uint64_t{first + length - 1} * kPageSize, {'L', 'A', 'S', 'T'});
  orvik_test::MakeImage(target, 40 << 20);
  ASSERT_EQ(RunTool({jfs_test::Orvik(), "copy", source, target}).status, 0);
  // The copy's inode 4, in its first inode extent, maps the moved blocks.
  const uint32_t d_map = Get32(target, kAggregateInodeTableOffset + kFilesetInodeMapInode * kInodeSize +
                                           ino::kTreeRoot + xt::kEntries + 12);
  const uint32_t d_extent = Get32(target, (uint64_t{d_map} + 1) * kPageSize + iag::kExtents + 4);
  const std::vector<uint8_t> copied =
      orvik_test::ReadBytes(target, uint64_t{d_extent} * kPageSize + 4 * kInodeSize, kInodeSize);
  const XtreeView x{copied.data() + ino::kTreeRoot, xt::kRootEntries};
  ASSERT_GE(x.next_index(), 3u);
  uint64_t blocks = 0;
  for (uint16_t i = xt::kFirstEntry; i < x.next_index(); ++i) blocks += x.entry(i).length();
  EXPECT_EQ(blocks, length);
  const XadView head = x.entry(xt::kFirstEntry), tail = x.entry(static_cast<uint16_t>(x.next_index() - 1));
  EXPECT_EQ(orvik_test::ReadBytes(target, uint64_t{head.address()} * kPageSize, 5),
            (std::vector<uint8_t>{'F', 'I', 'R', 'S', 'T'}));
  EXPECT_EQ(orvik_test::ReadBytes(target, (uint64_t{tail.address()} + tail.length() - 1) * kPageSize, 4),
            (std::vector<uint8_t>{'L', 'A', 'S', 'T'}));
  jfs_test::Opened o = jfs_test::Place(target);
  o.processor->ReadSuperblock();
  o.processor->ReadControlStructures(0, nullptr);
  resizer::PartitionInformation info;
  o.processor->GetPartitionInformation(info);
  EXPECT_EQ(info.file_count, 1u);
}

}  // namespace
