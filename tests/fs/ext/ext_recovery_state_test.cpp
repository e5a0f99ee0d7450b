// Journal recovery of the ext processors: the state a failed recovery leaves, the orphan chain a logged superblock may carry, and a log that wraps through the journal's indirect blocks, against e2fsck's replay.
#include "fs/ext/ext4_processor.h"
#include "tests/fs/ext/ext_test_support.h"

#include "engine/engine_errors.h"
#include "foundation/common/byte_order.h"
#include "engine/number_array.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace {

using orvik_test::CodeOf;
using ext_test::JournalBlock;
using ext_test::MakeExt;
using orvik_test::RandomBytes;
using orvik_test::WriteFile;
using ext_test::Place;
using orvik_test::ReadBytes;
using orvik_test::RunTool;
using orvik_test::ScratchDir;
using orvik_test::WriteBytes;

uint32_t Be32At(const std::vector<uint8_t>& bytes, size_t at) { return Common::Be32(bytes.data() + at); }

resizer::Ext2fsProcessor& Ext(ext_test::Opened& o) { return static_cast<resizer::Ext2fsProcessor&>(*o.processor); }

std::vector<uint8_t> ReadBlock(resizer::Ext2fsProcessor& p, uint32_t block) {
  AlignedBuffer buffer(p.volume().geometry().block_size, 512);
  p.ReadBlocks(block, 1, buffer.Get());
  return std::vector<uint8_t>(buffer.Get(), buffer.Get() + p.volume().geometry().block_size);
}

// Two committed transactions, 6000 then 6001; the second one's tag is made to
// name a block beyond the volume. The recovery fails, and the first
// transaction, merged before the failure, must not stay visible to readers.
TEST(ExtRecoveryState, AFailedRecoveryKeepsNoMergedTransaction) {
  constexpr uint32_t kBlock = 1024;
  ScratchDir dir;
  const std::string image = dir.Join("v.img");
  MakeExt(image, 16 << 20, {"-t", "ext3", "-b", "1024"});
  WriteFile(dir.Join("A"), RandomBytes(kBlock, 1));
  WriteFile(dir.Join("B"), RandomBytes(kBlock, 2));
  ext_test::Debugfs(image, "jo\njw -b 6000 " + dir.Join("A") + "\njc\njo\njw -b 6001 " + dir.Join("B") + "\njc\n");
  // Journal blocks 1-3: descriptor, data, commit of the first transaction; 4: the second descriptor.
  const uint64_t second = uint64_t{JournalBlock(image, 4)} * kBlock;
  const std::vector<uint8_t> header = ReadBytes(image, second, 16);
  ASSERT_EQ(Be32At(header, 0), 0xC03B3998u);
  ASSERT_EQ(Be32At(header, 4), 1u);
  ASSERT_EQ(Be32At(header, 12), 6001u);
  {
    ext_test::Opened o = Place(image, resizer::kFSExt3);
    o.processor->ReadSuperblock();
    NumberArray keys;
    Ext(o).GetRemappedBlocks(keys);
    ASSERT_EQ(keys.Count(), 2u);  // intact: both transactions replay
  }
  WriteBytes(image, second + 12, {0x7F, 0xFF, 0xFF, 0xFF});
  const std::vector<uint8_t> on_disk = ReadBytes(image, 6000 * kBlock, kBlock);
  ext_test::Opened o = Place(image, resizer::kFSExt3);
  o.processor->ReadSuperblock();
  resizer::Ext2fsProcessor& p = Ext(o);
  NumberArray keys;
  EXPECT_EQ(CodeOf([&] { p.GetRemappedBlocks(keys); }), resizer::kUnfinishedTransactionsCode);
  EXPECT_FALSE(p.journal().replayed());
  EXPECT_EQ(p.journal().overlay().GetSortedCount(), 0u);
  EXPECT_EQ(ReadBlock(p, 6000), on_disk);
  // The next reader tries again and meets the same error.
  EXPECT_EQ(CodeOf([&] { o.processor->CreateRemapDisk(); }), resizer::kUnfinishedTransactionsCode);
  EXPECT_EQ(ReadBlock(p, 6000), on_disk);
}

// An ext4 transaction that logs a superblock with a new label and a
// descriptor block whose checksum does not match: the superblock is taken
// over before the descriptors are refused. After the error the processor
// holds the disk's label and descriptors again.
TEST(ExtRecoveryState, AFailedDescriptorRefreshRestoresTheSuperblockAndDescriptors) {
  constexpr uint32_t kBig = 4096;
  constexpr uint64_t kBytes = 32 << 20;
  ScratchDir dir;
  const std::string image = dir.Join("v.img");
  MakeExt(image, kBytes, {"-t", "ext4", "-b", "4096", "-L", "disk", "-O", std::string(ext_test::kExt4Features) + ",uninit_bg"});
  std::vector<uint8_t> head = ReadBytes(image, 0, kBig);
  std::fill(head.begin() + 1024 + 120, head.begin() + 1024 + 136, 0);
  std::copy_n("logged", 6, head.begin() + 1024 + 120);
  std::vector<uint8_t> descriptors = ReadBytes(image, kBig, kBig);
  const uint16_t used_dirs = static_cast<uint16_t>(descriptors[0x10] | descriptors[0x11] << 8);
  descriptors[0x10] ^= 1;  // used directories of group 0, checksum left as it was
  WriteFile(dir.Join("H"), head);
  WriteFile(dir.Join("G"), descriptors);
  ext_test::Debugfs(image, "jo\njw -b 0 " + dir.Join("H") + "\njw -b 1 " + dir.Join("G") + "\njc\n");

  ext_test::Opened o = Place(image, resizer::kFSExt4);
  o.processor->ReadSuperblock();
  resizer::Ext2fsProcessor& p = Ext(o);
  p.volume().ReadGroupDescriptors();
  NumberArray keys;
  EXPECT_EQ(CodeOf([&] { p.GetRemappedBlocks(keys); }), resizer::kCorruptGroupDescriptorCode);
  EXPECT_EQ(p.journal().overlay().GetSortedCount(), 0u);
  resizer::PartitionInformation info;
  p.GetPartitionInformation(info);
  EXPECT_EQ(std::string(info.label, info.label + 4), "disk");
  EXPECT_NE(p.volume().geometry().feature_word, 0u);
  EXPECT_EQ(p.volume().GetGroupUsedDirsCount(0), used_dirs);
  EXPECT_NE(ext_test::DumpHeader(image)["Filesystem features"].find("needs_recovery"), std::string::npos);
}

// Inode numbers run from 1 to the inode count, so a logged superblock whose
// orphan chain starts at the last inode is a valid one; one past it is not.
TEST(ExtRecoveryState, TheLastInodeMayHeadTheOrphanChain) {
  ScratchDir dir;
  const std::string base = dir.Join("base.img");
  MakeExt(base, 8 << 20, {"-t", "ext3", "-b", "1024"});
  const std::vector<uint8_t> super = ReadBytes(base, 1024, 1024);
  const uint32_t inodes = super[0] | super[1] << 8 | super[2] << 16 | uint32_t{super[3]} << 24;
  struct Case {
    uint32_t orphan;
    int code;
  };
  for (const Case& c : {Case{inodes, 0}, Case{inodes + 1, resizer::kUnfinishedTransactionsCode}}) {
    SCOPED_TRACE(c.orphan);
    const std::string image = dir.Join("v.img");
    WriteFile(image, ReadBytes(base, 0, 8 << 20));
    std::vector<uint8_t> logged = super;
    for (int i = 0; i < 4; ++i) logged[232 + i] = static_cast<uint8_t>(c.orphan >> (8 * i));
    WriteFile(dir.Join("S"), logged);
    ext_test::Debugfs(image, "jo\njw -b 1 " + dir.Join("S") + "\njc\n");
    ext_test::Opened o = Place(image, resizer::kFSExt3);
    o.processor->ReadSuperblock();
    NumberArray keys;
    EXPECT_EQ(CodeOf([&] { Ext(o).GetRemappedBlocks(keys); }), c.code);
    if (c.code == 0) {
      ASSERT_EQ(keys.Count(), 1u);
      EXPECT_EQ(keys.Get(0), 1u);
      EXPECT_EQ(ReadBlock(Ext(o), 1), logged);
    }
  }
}

// The whole volume read through the remapping disk equals e2fsck's replay,
// but for the primary superblock's block and the journal superblock.
void ExpectReplayLikeE2fsck(const std::string& image, uint64_t bytes, uint32_t block_size, uint32_t type,
                            const std::vector<uint32_t>& skip) {
  ScratchDir dir;
  const std::string reference = dir.Join("ref.img");
  WriteFile(reference, ReadBytes(image, 0, bytes));
  const orvik_test::ToolResult r = RunTool({"e2fsck", "-E", "journal_only", "-y", reference});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ext_test::Opened o = Place(image, type);
  std::unique_ptr<Fdisk::SimpleDisk> remap;
  ASSERT_EQ(CodeOf([&] {
              o.processor->ReadSuperblock();
              remap = o.processor->CreateRemapDisk();
            }),
            0);
  std::vector<uint8_t> got(bytes);
  ASSERT_EQ(remap->Op(Fdisk::DiskOp::Read, 0, got.data(), bytes / 512).GetCode(), 0);
  const std::vector<uint8_t> want = ReadBytes(reference, 0, bytes);
  for (uint64_t b = 0; b < bytes / block_size; ++b) {
    if (std::find(skip.begin(), skip.end(), b) != skip.end()) continue;
    ASSERT_TRUE(std::equal(got.begin() + b * block_size, got.begin() + (b + 1) * block_size,
                           want.begin() + b * block_size))
        << "block " << b;
  }
}

// An ext3 journal of 4096 blocks of 4 KiB (direct, indirect and double
// indirect parts) holding six transactions with a revoke; the log is turned
// round so that it starts near the end, or where the double indirect part
// begins, and wraps back to the first log block.
TEST(ExtRecoveryState, AWrappingLogThroughTheIndirectBlocksReplaysLikeE2fsck) {
  constexpr uint32_t kBig = 4096, kLength = 4096;
  constexpr uint64_t kBytes = 64 << 20;
  ScratchDir dir;
  const std::string image = dir.Join("v.img");
  MakeExt(image, kBytes, {"-t", "ext3", "-b", "4096", "-J", "size=16"});
  std::string commands = "jo\n";
  for (int t = 0; t < 6; ++t) {
    const std::string file = dir.Join("d" + std::to_string(t));
    WriteFile(file, RandomBytes(3 * kBig, 20 + t));
    commands += "jw -b " + std::to_string(8000 + 2 * t) + "," + std::to_string(8001 + 2 * t) + "," +
                std::to_string(8100 + t) + " " + file + "\n";
    if (t == 3) commands += "jw -r 8000 " + file + "\n";
  }
  ext_test::Debugfs(image, commands + "jc\n");
  std::vector<uint32_t> journal;
  {
    ext_test::Opened o = Place(image, resizer::kFSExt3);
    o.processor->ReadSuperblock();
    Ext(o).journal().GetBlockList(journal);
  }
  ASSERT_EQ(journal.size(), kLength);
  for (uint32_t n : {0u, 11u, 12u, 1035u, 1036u, 2059u, 2060u, 4095u}) EXPECT_EQ(journal[n], JournalBlock(image, n)) << n;
  const std::vector<uint8_t> all = ReadBytes(image, 0, kBytes);
  for (uint32_t shift : {4090u, 1035u}) {
    SCOPED_TRACE(shift);
    std::vector<uint8_t> rotated = all;
    for (uint32_t pos = 1; pos < kLength; ++pos) {
      const uint32_t to = (pos - 1 + shift) % (kLength - 1) + 1;
      std::copy_n(all.begin() + uint64_t{journal[pos]} * kBig, kBig, rotated.begin() + uint64_t{journal[to]} * kBig);
    }
    const uint32_t start = 1 + shift;
    uint8_t* js = rotated.data() + uint64_t{journal[0]} * kBig;
    for (int i = 0; i < 4; ++i) js[28 + i] = static_cast<uint8_t>(start >> (24 - 8 * i));
    const std::string turned = dir.Join("w.img");
    WriteFile(turned, rotated);
    ExpectReplayLikeE2fsck(turned, kBytes, kBig, resizer::kFSExt3, {0, journal[0]});
  }
}

// A 1 GiB journal on a 4 KiB-block ext4 volume: eight extents of 32768
// blocks, so its tree has an index level below the inode. The map agrees
// with debugfs's, and a transaction logged at its start is read back.
TEST(ExtRecoveryState, AJournalWithAnExtentIndexLevelIsMapped) {
  constexpr uint32_t kBig = 4096;
  ScratchDir dir;
  const std::string image = dir.Join("v.img");
  MakeExt(image, 4ull << 30,
          {"-t", "ext4", "-b", "4096", "-J", "size=1024", "-E", "lazy_itable_init=0,root_owner=0:0,lazy_journal_init=1",
           "-O", std::string(ext_test::kExt4Features)});
  ASSERT_NE(RunTool({"debugfs", "-R", "ex <8>", image}).out.find(" 0/ 1 "), std::string::npos);
  const std::vector<uint8_t> data = RandomBytes(2 * kBig, 40);
  WriteFile(dir.Join("A"), data);
  ext_test::Debugfs(image, "jo\njw -b 90000,90001 " + dir.Join("A") + "\njc\n");
  ext_test::Opened o = Place(image, resizer::kFSExt4);
  o.processor->ReadSuperblock();
  resizer::Ext2fsProcessor& p = Ext(o);
  std::vector<uint32_t> journal;
  p.journal().GetBlockList(journal);
  ASSERT_EQ(journal.size(), 262144u);
  for (uint32_t n : {0u, 32767u, 32768u, 131072u, 229375u, 229376u, 262143u})
    EXPECT_EQ(journal[n], JournalBlock(image, n)) << n;
  NumberArray keys;
  ASSERT_EQ(CodeOf([&] { p.GetRemappedBlocks(keys); }), 0);
  ASSERT_EQ(keys.Count(), 2u);
  std::vector<uint8_t> got = ReadBlock(p, 90000), second = ReadBlock(p, 90001);
  got.insert(got.end(), second.begin(), second.end());
  EXPECT_EQ(got, data);
}

}  // namespace
