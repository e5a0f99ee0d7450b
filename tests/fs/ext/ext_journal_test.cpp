// Journal recovery of the ext processors against e2fsck's own replay: the overlay's reads, revokes, unfinished and checksummed transactions, the commit through the remapping disk, and hostile journals.
#include "fs/ext/ext4_processor.h"
#include "tests/fs/ext/ext_test_support.h"

#include "engine/engine_errors.h"
#include "engine/number_array.h"
#include "engine/remap_table.h"
#include "support/memory_disk.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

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

// With 1 KiB blocks the primary superblock, at byte 1024, is block 1 and the descriptors start in
// block 2. One block is two 512-byte sectors, hence the factors of two in the sector arithmetic
// below.
constexpr uint32_t kBlock = 1024;
constexpr uint64_t kImageBytes = 16 << 20;

// Several tests damage the journal and then call this outside CodeOf, so ReadSuperblock has to
// succeed on such volumes. The journal's error is expected later, from GetRemappedBlocks or
// CreateRemapDisk.
ext_test::Opened OpenExt3(const std::string& image, bool writable = false) {
  ext_test::Opened o = Place(image, resizer::kFSExt3, writable);
  o.processor->ReadSuperblock();
  return o;
}

// The cast is unchecked: o must hold a processor derived from Ext2fsProcessor, which the callers
// ensure by opening with an ext type.
resizer::Ext2fsProcessor& Ext(ext_test::Opened& o) { return static_cast<resizer::Ext2fsProcessor&>(*o.processor); }

// Op counts in sectors, so block 5001 becomes sector 10002 and one block two sectors. A failed
// read is recorded as a test failure, but the buffer is still returned.
std::vector<uint8_t> ReadThrough(Fdisk::SimpleDisk& disk, uint32_t block, uint32_t count) {
  std::vector<uint8_t> out(size_t{count} * kBlock);
  Common::Error e = disk.Op(Fdisk::DiskOp::Read, uint64_t{block} * (kBlock / 512), out.data(), count * (kBlock / 512));
  EXPECT_EQ(e.GetCode(), 0);
  return out;
}

// An ext3 volume (1 KiB blocks) whose journal holds, in order: blocks
// 5000-5002 (A), 5001 again (B), 5003 with the journal magic in its first
// word (C, stored escaped), 5004 (A) then a revoke of 5004, the superblock
// with a new label (S), and 5005 (D) in a transaction that never commits.
// Blocks 5000-5005 are free data blocks of group 0.
class JournalFixture : public ::testing::Test {
 protected:
  // The order matters: the original is saved before debugfs touches the journal, and the reference
  // is copied after the journal is filled but before anything replays it. The tests thus start
  // from an unreplayed image and a replayed twin.
  void SetUp() override {
    image = dir.Join("v.img");
    reference = dir.Join("ref.img");
    MakeExt(image, kImageBytes, {"-t", "ext3", "-b", "1024"});
    a = RandomBytes(3 * kBlock, 1);
    b = RandomBytes(kBlock, 2);
    c = RandomBytes(kBlock, 3);
    // These four bytes are the journal magic in big-endian order. A data block that starts with
    // them can't be logged as it is, since a scan of the log would take it for a journal header;
    // it is stored with that word cleared and a flag in its tag.
    c[0] = 0xC0, c[1] = 0x3B, c[2] = 0x39, c[3] = 0x98;
    d = RandomBytes(kBlock, 4);
    std::vector<uint8_t> super = ReadBytes(image, 1024, 1024);
    // The array is 16 bytes, the size of the label field at offset 120 of the superblock. The ten
    // letters are followed by zeros, so the copy leaves no rest of an earlier label.
    const char label[16] = "journalled";
    std::copy(label, label + 16, super.begin() + 120);
    WriteFile(dir.Join("A"), a);
    WriteFile(dir.Join("B"), b);
    WriteFile(dir.Join("C"), c);
    WriteFile(dir.Join("D"), d);
    WriteFile(dir.Join("S"), super);
    original = ReadBytes(image, 0, kImageBytes);
    // Each jw line writes one transaction. The revoke comes after the write of 5004, because a
    // revoke cancels only copies logged up to its own transaction. The one without a commit (-c)
    // stands last, because replay ends at the first unfinished transaction and would never reach
    // anything behind it.
    std::ostringstream commands;
    commands << "jo\n"
             << "jw -b 5000,5001,5002 " << dir.Join("A") << "\n"
             << "jw -b 5001 " << dir.Join("B") << "\n"
             << "jw -b 5003 " << dir.Join("C") << "\n"
             << "jw -b 5004 " << dir.Join("A") << "\n"
             << "jw -r 5004 " << dir.Join("A") << "\n"
             << "jw -b 1 " << dir.Join("S") << "\n"
             << "jw -b 5005 -c " << dir.Join("D") << "\n"
             << "jc\n";
    ext_test::Debugfs(image, commands.str());
    // Proves that debugfs left something to replay. Without this flag the comparisons with e2fsck
    // could pass on a journal nobody had to read. A fatal failure here also keeps the test body
    // from running.
    ASSERT_NE(ext_test::DumpHeader(image)["Filesystem features"].find("needs_recovery"), std::string::npos);
    journal_superblock = JournalBlock(image, 0);
    // The reference: the same volume replayed by e2fsck.
    WriteFile(reference, ReadBytes(image, 0, kImageBytes));
    // With journal_only e2fsck replays the log and makes no other repairs, so differences from the
    // reference come from the replay itself.
    ASSERT_EQ(RunTool({"e2fsck", "-E", "journal_only", "-y", reference}).status, 0);
  }

  ScratchDir dir;
  std::string image, reference;
  // a holds three blocks, one each for 5000, 5001 and 5002; its first block also serves for 5004.
  // original is the whole image before the journal was filled.
  std::vector<uint8_t> a, b, c, d, original;
  uint32_t journal_superblock = 0;
};

TEST_F(JournalFixture, EveryBlockReadThroughTheOverlayEqualsTheReplayedCopy) {
  ext_test::Opened o = OpenExt3(image);
  std::unique_ptr<Fdisk::SimpleDisk> remap = o.processor->CreateRemapDisk();
  ASSERT_NE(remap, nullptr);
  const std::vector<uint8_t> ref = ReadBytes(reference, 0, kImageBytes);
  const uint32_t blocks = kImageBytes / kBlock;
  // 16 MiB are 16384 blocks, a multiple of 512, so the last read ends exactly at the end of the
  // volume. The large reads also make the overlay join replaced and untouched blocks within one
  // request.
  for (uint32_t first = 0; first < blocks; first += 512) {
    const std::vector<uint8_t> got = ReadThrough(*remap, first, 512);
    for (uint32_t i = 0; i < 512; ++i) {
      const uint32_t block = first + i;
      // e2fsck also rewrites the primary superblock and empties the journal.
      if (block == 1 || block == journal_superblock) continue;
      ASSERT_TRUE(std::equal(got.begin() + size_t{i} * kBlock, got.begin() + size_t{i + 1} * kBlock,
                             ref.begin() + size_t{block} * kBlock))
          << "block " << block;
    }
  }
  // The later copy of 5001 wins, the escaped block has its magic back, the
  // revoked and the unfinished blocks read their old contents.
  EXPECT_EQ(ReadThrough(*remap, 5001, 1), b);
  EXPECT_EQ(ReadThrough(*remap, 5003, 1), c);
  EXPECT_EQ(ReadThrough(*remap, 5004, 1), ReadBytes(image, 5004 * kBlock, kBlock));
  EXPECT_EQ(ReadThrough(*remap, 5005, 1), ReadBytes(image, 5005 * kBlock, kBlock));
  EXPECT_NE(ReadThrough(*remap, 5005, 1), d);
  // A read that starts inside a replaced block takes the rest of its copy.
  std::vector<uint8_t> part(3 * 512);
  // Sector 10003 is the second half of block 5001, and the next two sectors are block 5002. The
  // first 512 bytes must come from B, the later writer of 5001, and the other 1024 from the third
  // block of A.
  ASSERT_EQ(remap->Op(Fdisk::DiskOp::Read, 5001 * 2 + 1, part.data(), 3).GetCode(), 0);
  EXPECT_TRUE(std::equal(part.begin(), part.begin() + 512, b.begin() + 512));
  EXPECT_TRUE(std::equal(part.begin() + 512, part.end(), a.begin() + 2 * kBlock));
  // The disk reads only.
  EXPECT_NE(remap->Op(Fdisk::DiskOp::Write, 5000 * 2, part.data(), 1).GetCode(), 0);
}

TEST_F(JournalFixture, TheProcessorReadsTheReplayedStateAndKeepsTheDiskUntouched) {
  ext_test::Opened o = OpenExt3(image);
  resizer::Ext2fsProcessor& p = Ext(o);
  NumberArray keys;
  // This call makes the processor replay the journal in memory, so it comes before the checks of
  // replayed() and the next transaction id.
  p.GetRemappedBlocks(keys);
  std::vector<uint32_t> got;
  for (uint32_t i = 0; i < keys.Count(); ++i) got.push_back(keys.Get(i));
  // The keys come out ascending and without duplicates: 5001 was logged twice but appears once.
  // The revoked 5004 and the uncommitted 5005 are absent, and 1 is the logged superblock.
  EXPECT_EQ(got, (std::vector<uint32_t>{1, 5000, 5001, 5002, 5003}));
  EXPECT_TRUE(p.journal().replayed());
  // dumpe2fs prints the sequence in hexadecimal, hence base 16. The value is taken from the
  // reference after its replay, so both sides must agree on where the next transaction starts.
  EXPECT_EQ(p.journal().next_transaction_id(), std::stoul(ext_test::DumpHeader(reference)["Journal sequence"], nullptr, 16));
  EXPECT_EQ(p.journal().superblock_block(), journal_superblock);
  // The superblock logged in the journal is the one the processor now holds.
  resizer::PartitionInformation info;
  p.GetPartitionInformation(info);
  EXPECT_EQ(info.label[0], 'j');
  EXPECT_EQ(info.label[9], 'd');
  // Eight blocks of which some are replaced: the ranges come out whole.
  AlignedBuffer buffer(8 * kBlock, 512);
  // Blocks 4998 and 4999 come from the disk, 5000 to 5003 from the journal, and 5004 and 5005 from
  // the disk again, so one call crosses both borders.
  p.ReadBlocks(4998, 8, buffer.Get());
  const std::vector<uint8_t> ref = ReadBytes(reference, 4998 * kBlock, 8 * kBlock);
  EXPECT_TRUE(std::equal(ref.begin(), ref.end(), buffer.Get()));
  // The replay so far lives in memory only: block 5000 on the image still has the bytes it had
  // before the journal was filled.
  EXPECT_EQ(ReadBytes(image, 5000 * kBlock, kBlock), std::vector<uint8_t>(original.begin() + 5000 * kBlock,
                                                                            original.begin() + 5001 * kBlock));
}

TEST_F(JournalFixture, CommittingTheReplayLeavesACleanVolumeWithAnEmptyJournal) {
  {
    // The volume is opened writable because Replay writes to it. The scope closes the disk before
    // e2fsck and dumpe2fs look at the image.
    ext_test::Opened o = OpenExt3(image, true);
    std::unique_ptr<Fdisk::SimpleDisk> remap = o.processor->CreateRemapDisk();
    // CreateRemapDisk returns the general disk type, while the commit is a method of
    // JournalReplayDisk.
    auto* replay = dynamic_cast<resizer::JournalReplayDisk*>(remap.get());
    ASSERT_NE(replay, nullptr);
    ASSERT_EQ(replay->Replay().GetCode(), 0);
  }
  EXPECT_EQ(RunTool({"e2fsck", "-fn", image}).status, 0) << RunTool({"e2fsck", "-fn", image}).out;
  auto fields = ext_test::DumpHeader(image), ref = ext_test::DumpHeader(reference);
  EXPECT_EQ(fields["Filesystem features"].find("needs_recovery"), std::string::npos);
  // A start of 0 marks an empty log, so a later mount has nothing to replay.
  EXPECT_EQ(fields["Journal start"], "0");
  EXPECT_EQ(fields["Journal sequence"], ref["Journal sequence"]);
  EXPECT_EQ(fields["Filesystem volume name"], "journalled");
  EXPECT_EQ(ReadBytes(image, 5003 * kBlock, kBlock), c);
  EXPECT_EQ(ReadBytes(image, 5001 * kBlock, kBlock), b);
  // Every block but the primary superblock (e2fsck stamps its own fields)
  // equals e2fsck's replay.
  const std::vector<uint8_t> mine = ReadBytes(image, 0, kImageBytes), theirs = ReadBytes(reference, 0, kImageBytes);
  // Unlike the overlay test, this loop doesn't skip the journal superblock: after the commit it
  // has to equal e2fsck's byte for byte.
  for (uint32_t block = 2; block < kImageBytes / kBlock; ++block)
    ASSERT_TRUE(std::equal(mine.begin() + size_t{block} * kBlock, mine.begin() + size_t{block + 1} * kBlock,
                           theirs.begin() + size_t{block} * kBlock))
        << "block " << block;
}

// Two checksummed transactions: 6000-6001 (journal blocks 1-4: descriptor,
// two data blocks, commit) and 6002 (blocks 5-7).
TEST(ExtJournal, CommitChecksumsAreVerified) {
  ScratchDir dir;
  const std::string image = dir.Join("v.img");
  MakeExt(image, kImageBytes, {"-t", "ext3", "-b", "1024"});
  WriteFile(dir.Join("A"), RandomBytes(2 * kBlock, 9));
  WriteFile(dir.Join("B"), RandomBytes(kBlock, 10));
  // The -c of jo turns on commit checksums for the journal, while the -c of jw in the fixture
  // leaves out a commit block.
  ext_test::Debugfs(image, "jo -c\njw -b 6000,6001 " + dir.Join("A") + "\njw -b 6002 " + dir.Join("B") + "\njc\n");
  ASSERT_NE(ext_test::DumpHeader(image)["Journal features"].find("journal_checksum"), std::string::npos);
  const std::vector<uint8_t> base = ReadBytes(image, 0, kImageBytes);
  // Turns a block number within the journal and an offset in that block into a byte offset in the
  // image, by way of the file system block that holds it.
  auto at = [&](uint32_t journal_block, uint32_t offset) {
    return uint64_t{JournalBlock(image, journal_block)} * kBlock + offset;
  };
  // Offset 40 of the journal superblock is the big-endian word of incompatible features. Its
  // lowest byte is at incompat + 3, where the value 4 is the asynchronous commit flag. Journal
  // blocks 2 and 6 are the first data blocks of the two transactions.
  const uint64_t incompat = at(0, 40), first_data = at(2, 100), second_data = at(6, 100);
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, uint8_t>> changes;  // byte offset, value XORed in
    int code;
    uint32_t replaced;
  };
  // A bad checksum is an error, except with asynchronous commits in the last transaction, which
  // then counts as never committed: 3 replaced blocks become 2. In the commit block, byte 12 is
  // the checksum type and byte 13 its size. XOR with 1 ^ 2 turns type 1 into 2, and 4 ^ 16 turns
  // size 4 into 16.
  const std::vector<Case> cases = {
      {"intact", {}, 0, 3},
      {"a flipped byte in the last transaction", {{second_data, 0x40}}, resizer::kUnfinishedTransactionsCode, 0},
      {"the same with asynchronous commits: the last transaction is dropped", {{second_data, 0x40}, {incompat + 3, 4}}, 0, 2},
      {"asynchronous commits, a bad transaction followed by a commit", {{first_data, 0x40}, {incompat + 3, 4}}, resizer::kUnfinishedTransactionsCode, 0},
      {"checksum type 2", {{at(4, 12), 1 ^ 2}}, resizer::kUnfinishedTransactionsCode, 0},
      {"checksum size 16", {{at(4, 13), 4 ^ 16}}, resizer::kUnfinishedTransactionsCode, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The changes are XORed in, so each case has to start from the intact image; otherwise the
    // damage of earlier cases would add up or cancel out.
    WriteBytes(image, 0, base);
    for (const auto& change : c.changes) {
      std::vector<uint8_t> byte = ReadBytes(image, change.first, 1);
      byte[0] ^= change.second;
      WriteBytes(image, change.first, byte);
    }
    ext_test::Opened o = OpenExt3(image);
    NumberArray keys;
    EXPECT_EQ(CodeOf([&] { Ext(o).GetRemappedBlocks(keys); }), c.code);
    EXPECT_EQ(Ext(o).journal().replayed(), c.code == 0);
    if (c.code == 0) {
      EXPECT_EQ(keys.Count(), c.replaced);
    } else {
      // A failed replay must not yield a disk that shows half of it: asking for the overlay
      // afterwards gives the same error.
      EXPECT_EQ(CodeOf([&] { o.processor->CreateRemapDisk(); }), c.code);
    }
  }
}

// A superblock copy in the journal that describes another geometry is refused.
TEST(ExtJournal, ALoggedSuperblockMustAgreeWithTheVolume) {
  ScratchDir dir;
  const std::string image = dir.Join("v.img");
  MakeExt(image, kImageBytes, {"-t", "ext3", "-b", "1024"});
  std::vector<uint8_t> super = ReadBytes(image, 1024, 1024);
  // The flip makes 8192 blocks per group 8193, in the logged copy only. The superblock on disk
  // stays good, so OpenExt3 succeeds and the refusal comes from the replay.
  super[32] ^= 0x01;  // blocks per group
  WriteFile(dir.Join("S"), super);
  ext_test::Debugfs(image, "jo\njw -b 1 " + dir.Join("S") + "\njc\n");
  ext_test::Opened o = OpenExt3(image);
  NumberArray keys;
  EXPECT_EQ(CodeOf([&] { Ext(o).GetRemappedBlocks(keys); }), resizer::kUnfinishedTransactionsCode);
}

// Journals whose fields lie: each gives an error value or an empty replay, never a hang or a write.
TEST(ExtJournal, HostileJournalsGiveErrors) {
  ScratchDir dir;
  const std::string image = dir.Join("v.img");
  MakeExt(image, kImageBytes, {"-t", "ext3", "-b", "1024"});
  WriteFile(dir.Join("A"), RandomBytes(kBlock, 7));
  ext_test::Debugfs(image, "jo\njw -b 6000 " + dir.Join("A") + "\njc\n");
  const std::vector<uint8_t> base = ReadBytes(image, 0, kImageBytes);
  const uint64_t js = uint64_t{JournalBlock(image, 0)} * kBlock;
  const uint64_t descriptor = uint64_t{JournalBlock(image, 1)} * kBlock;
  // Journal fields are big-endian, unlike the little-endian fields of the ext structures around
  // them.
  auto be32 = [](uint32_t v) {
    return std::vector<uint8_t>{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  };
  struct Case {
    const char* name;
    uint64_t offset;
    std::vector<uint8_t> bytes;
    int code;
  };
  const uint32_t journal_length = 1024;
  // A descriptor starts with a 12-byte header, so offset 12 is the block number of its first tag.
  // The volume has 16384 blocks, numbered 0 to 16383, which makes 16384 the smallest number to
  // refuse. A start of 1024 lies just past the log's last block, 1023, and is treated as an empty
  // log.
  std::vector<Case> cases = {
      {"intact", 0, {}, 0},
      {"journal magic", js, be32(0x12345678), resizer::kUnfinishedTransactionsCode},
      {"journal block type 5", js + 4, be32(5), resizer::kUnfinishedTransactionsCode},
      {"journal block size", js + 12, be32(4096), resizer::kUnfinishedTransactionsCode},
      {"journal longer than its file", js + 16, be32(journal_length + 1), resizer::kUnfinishedTransactionsCode},
      {"first log block 0", js + 20, be32(0), resizer::kUnfinishedTransactionsCode},
      {"unknown incompatible feature", js + 40, be32(0x10), resizer::kUnfinishedTransactionsCode},
      {"log start beyond the log: empty", js + 28, be32(journal_length), 0},
      {"tag beyond the volume", descriptor + 12, be32(0x7FFFFFFF), resizer::kUnfinishedTransactionsCode},
      {"tag at the block count", descriptor + 12, be32(kImageBytes / kBlock), resizer::kUnfinishedTransactionsCode},
      {"tag all ones", descriptor + 12, be32(0xFFFFFFFF), resizer::kUnfinishedTransactionsCode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(image, 0, base);
    if (!c.bytes.empty()) WriteBytes(image, c.offset, c.bytes);
    ext_test::Opened o = OpenExt3(image);
    NumberArray keys;
    EXPECT_EQ(CodeOf([&] { Ext(o).GetRemappedBlocks(keys); }), c.code);
  }

  // Every journal block a descriptor of the expected sequence whose tags
  // never end: the walk goes round the log once and stops.
  WriteBytes(image, 0, base);
  // The walk accepts only blocks with the sequence it expects, so the forged descriptors have to
  // carry the one in the journal superblock; with another it would stop at the first block.
  const uint32_t sequence = [&] {
    std::vector<uint8_t> s = ReadBytes(image, js + 24, 4);
    return uint32_t(s[0]) << 24 | uint32_t(s[1]) << 16 | uint32_t(s[2]) << 8 | s[3];
  }();
  std::vector<uint8_t> looping(kBlock, 0);
  auto put = [&](size_t at, uint32_t v) { std::copy_n(be32(v).begin(), 4, looping.begin() + at); };
  put(0, 0xC03B3998);
  put(4, 1);
  put(8, sequence);
  // Each tag takes 24 bytes, 8 of its own and a 16-byte UUID, as its zero flags neither say that
  // the UUID is left out nor mark a last tag. From offset 12, 42 tags fit, the last ending at
  // 1020. Each descriptor thus claims the 42 blocks after it, and the walk lands on another
  // descriptor.
  for (size_t at = 12; at + 24 <= kBlock; at += 24) put(at, 6000);
  std::vector<uint32_t> journal;
  {
    // The list is fetched while the image is still intact. Entry 0 is the journal superblock, as
    // the check below confirms.
    ext_test::Opened o = OpenExt3(image);
    Ext(o).journal().GetBlockList(journal);
  }
  ASSERT_EQ(journal.size(), journal_length);
  EXPECT_EQ(journal[0] * uint64_t{kBlock}, js);
  std::vector<uint8_t> all = ReadBytes(image, 0, kImageBytes);
  // Starts at 1 to keep the journal superblock, without which the replay would fail before it
  // reached the log.
  for (uint32_t n = 1; n < journal_length; ++n) std::copy(looping.begin(), looping.end(), all.begin() + size_t{journal[n]} * kBlock);
  WriteBytes(image, 0, all);
  ext_test::Opened o = OpenExt3(image);
  NumberArray keys;
  EXPECT_EQ(CodeOf([&] { Ext(o).GetRemappedBlocks(keys); }), 0);
  // No commit block is left in the log, so no transaction counts as finished: the replay succeeds
  // and replaces nothing.
  EXPECT_EQ(keys.Count(), 0u);
}

TEST(ExtJournal, RewritingTheBackupsRestoresThemFromThePrimary) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    // Block numbering of the groups starts at 1 with 1 KiB blocks: groups of 8192 blocks put group
    // 1 at 8193, groups of 1024 at 1025.
    uint32_t group1;  // first block of group 1
  };
  // With meta_bg the descriptor copies are placed by another rule than in the plain layout, but in
  // both the copy in group 1 directly follows its superblock copy, so the same two blocks can be
  // wiped.
  const std::vector<Case> cases = {
      {"plain", {"-t", "ext2", "-b", "1024"}, 8193},
      {"meta_bg", {"-t", "ext2", "-b", "1024", "-g", "1024", "-O", "^resize_inode,meta_bg"}, 1025},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string image = dir.Join("v.img");
    MakeExt(image, kImageBytes, c.options);
    const std::string backup = std::to_string(c.group1);
    // Group 1's superblock copy and descriptor copy are lost.
    WriteBytes(image, uint64_t{c.group1} * kBlock, std::vector<uint8_t>(2 * kBlock, 0));
    // Shows that the backup is really unusable before the call under test; otherwise the success
    // afterwards would prove nothing.
    EXPECT_NE(RunTool({"e2fsck", "-fn", "-b", backup, "-B", "1024", image}).status, 0);
    {
      ext_test::Opened o = Place(image, resizer::kFSExt2, true);
      o.processor->ReadSuperblock();
      // These are ext2 volumes with no journal to replay; the call still has to write the backups
      // from the primary.
      o.processor->ReplayJournal(nullptr);
    }
    const orvik_test::ToolResult r = RunTool({"e2fsck", "-fn", "-b", backup, "-B", "1024", image});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(RunTool({"e2fsck", "-fn", image}).status, 0);
  }
}

}  // namespace

namespace {

// An ext4 volume with 4 KiB blocks, 64-bit descriptors with checksums and an
// extent-mapped journal: the replay of two data blocks and a logged copy of
// the descriptor block agrees with e2fsck's, and so does the commit.
TEST(ExtJournal, Ext4VolumesReplayLikeE2fsck) {
  // With 4 KiB blocks the superblock lies inside block 0 and the descriptors start in block 1, so
  // block numbers differ from the tests above.
  constexpr uint32_t kBig = 4096;
  constexpr uint64_t kBytes = 32 << 20;
  ScratchDir dir;
  const std::string image = dir.Join("v.img"), reference = dir.Join("ref.img");
  MakeExt(image, kBytes, {"-t", "ext4", "-b", "4096", "-O", std::string(ext_test::kExt4Features) + ",uninit_bg"});
  WriteFile(dir.Join("A"), RandomBytes(2 * kBig, 11));
  // The logged descriptor block is a copy of the current one, so its checksums still hold after
  // the replay.
  WriteFile(dir.Join("G"), ReadBytes(image, kBig, kBig));
  ext_test::Debugfs(image, "jo\njw -b 7000,7001 " + dir.Join("A") + "\njw -b 1 " + dir.Join("G") + "\njc\n");
  WriteFile(reference, ReadBytes(image, 0, kBytes));
  ASSERT_EQ(RunTool({"e2fsck", "-E", "journal_only", "-y", reference}).status, 0);
  const uint32_t journal_superblock = JournalBlock(image, 0);
  {
    ext_test::Opened o = Place(image, resizer::kFSExt4, true);
    ASSERT_EQ(CodeOf([&] { o.processor->ReadSuperblock(); }), 0);
    std::unique_ptr<Fdisk::SimpleDisk> remap = o.processor->CreateRemapDisk();
    const std::vector<uint8_t> ref = ReadBytes(reference, 0, kBytes);
    std::vector<uint8_t> got(kBytes);
    // Reads the whole volume in one request of 65536 sectors, so the overlay has to insert every
    // replaced block in the middle of it.
    ASSERT_EQ(remap->Op(Fdisk::DiskOp::Read, 0, got.data(), kBytes / 512).GetCode(), 0);
    // Block 0 is left out because it holds the primary superblock, which e2fsck changes in its own
    // way.
    for (uint32_t block = 1; block < kBytes / kBig; ++block) {
      if (block == journal_superblock) continue;
      ASSERT_TRUE(std::equal(got.begin() + size_t{block} * kBig, got.begin() + size_t{block + 1} * kBig,
                             ref.begin() + size_t{block} * kBig))
          << "block " << block;
    }
    auto* replay = dynamic_cast<resizer::JournalReplayDisk*>(remap.get());
    ASSERT_NE(replay, nullptr);
    ASSERT_EQ(replay->Replay().GetCode(), 0);
  }
  EXPECT_EQ(RunTool({"e2fsck", "-fn", image}).status, 0);
  EXPECT_EQ(ext_test::DumpHeader(image)["Journal start"], "0");
  EXPECT_EQ(ReadBytes(image, 7000 * uint64_t{kBig}, 2 * kBig), ReadBytes(reference, 7000 * uint64_t{kBig}, 2 * kBig));

  // A descriptor whose checksum does not match is refused by the Ext4 processor.
  std::vector<uint8_t> descriptor = ReadBytes(image, kBig, 64);
  // The checksum stored in the descriptor isn't updated, so one flipped bit is enough for a
  // mismatch.
  descriptor[0x10] ^= 1;  // used directories of group 0
  WriteBytes(image, kBig, descriptor);
  ext_test::Opened o = Place(image, resizer::kFSExt4);
  // Reading the superblock succeeds, since the descriptors are checked only when they are read.
  ASSERT_EQ(CodeOf([&] { o.processor->ReadSuperblock(); }), 0);
  EXPECT_EQ(CodeOf([&] { Ext(o).volume().ReadGroupDescriptors(); }), resizer::kCorruptGroupDescriptorCode);
}

}  // namespace

namespace {

// Random bytes over the superblock, the descriptors and the journal's first
// blocks, and truncated images: every processor answers with an error value
// or a replay, and nothing reaches the disk but the commit it was asked for.
TEST(ExtJournal, RandomDamageGivesErrorValues) {
  ScratchDir dir;
  const std::string image = dir.Join("v.img");
  MakeExt(image, 4 << 20, {"-t", "ext3", "-b", "1024", "-O", "^resize_inode"});
  WriteFile(dir.Join("A"), RandomBytes(3 * kBlock, 12));
  ext_test::Debugfs(image, "jo\njw -b 3000,3001,3002 " + dir.Join("A") + "\njw -r 3001 " + dir.Join("A") + "\njc\n");
  const std::vector<uint8_t> base = ReadBytes(image, 0, 4 << 20);
  // The places to damage are looked up once on the intact image, as a damaged one might no longer
  // give a block list.
  std::vector<uint32_t> journal;
  {
    ext_test::Opened o = OpenExt3(image);
    Ext(o).journal().GetBlockList(journal);
  }
  // The fixed seed gives the same damage on every run, so a failing round can be repeated.
  std::mt19937 random(2024);
  for (int round = 0; round < 300; ++round) {
    orvik_test::MemoryDisk memory(512, (4 << 20) / 512);
    memory.bytes() = base;
    const int hits = 1 + static_cast<int>(random() % 24);
    for (int h = 0; h < hits; ++h) {
      const uint32_t region = random() % 4;
      // A quarter of the hits go to the superblock, a quarter to the descriptors and half to the
      // first eight journal blocks.
      const uint64_t block = region == 0 ? 1 : region == 1 ? 2 : journal[random() % 8];
      memory.bytes()[block * kBlock + random() % kBlock] = static_cast<uint8_t>(random());
    }
    // About one round in eight gets a shorter placement, possibly of no sectors at all. Only the
    // placement shrinks; the memory disk keeps its size.
    const uint64_t sectors = random() % 8 == 0 ? random() % memory.GetSectorCount() : memory.GetSectorCount();
    for (uint32_t type : {resizer::kFSExt2, resizer::kFSExt3, resizer::kFSExt4}) {
      std::unique_ptr<resizer::FSProcessor> p = resizer::CreateProcessor(type);
      p->SetPlacement(&memory, 0, 0, sectors, nullptr, nullptr, nullptr, nullptr);
      (void)CodeOf([&] {
        // The first error ends the sequence, and the code it gives is ignored, as random damage
        // may lead to any of them. A round fails by crashing, hanging or writing.
        p->ReadSuperblock();
        NumberArray keys;
        p->GetRemappedBlocks(keys);
        std::unique_ptr<Fdisk::SimpleDisk> remap = p->CreateRemapDisk();
        // Room for 16 sectors, the blocks 2998 to 3005, which include the three logged ones.
        std::vector<uint8_t> buffer(8 * kBlock);
        (void)remap->Op(Fdisk::DiskOp::Read, 2998 * 2, buffer.data(), 16);
      });
    }
    // Checked after all three processors have used the same disk, so a write by any of them shows.
    EXPECT_EQ(memory.writes(), 0u);
  }
}

}  // namespace
