// ReiserFS volumes made by mkreiserfs (3.6 with 4 KiB and 1 KiB blocks, 3.5): detection, free blocks against debugreiserfs, image checked by reiserfsck, label against reiserfstune, the bitmap handed over as a copy, and damaged superblocks, bitmaps and journals refused cleanly.
#include "fs/reiserfs/reiserfs_processor.h"

#include "engine/engine_errors.h"
#include "engine/fs_capabilities.h"
#include "engine/fs_registry.h"
#include "engine/number_array.h"
#include "engine/partition_information.h"
#include "support/build_paths.h"
#include "support/image_files.h"
#include "support/memory_disk.h"
#include "support/scratch.h"
#include "tests/fs/reiserfs/reiserfs_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using orvik_test::CodeOf;
using orvik_test::RunTool;
using orvik_test::RunToolOk;
using orvik_test::ScratchDir;
using reiserfs_test::ExpectCheckClean;
using reiserfs_test::MakeReiserfs;
using reiserfs_test::Placed;
using reiserfs_test::Put16;
using reiserfs_test::Put32;
using reiserfs_test::SetBit;

std::string Orvik() { return orvik_test::BuildPath("orvik"); }

// The number after `name` in a tool's or orvik's output (~0 when absent).
uint64_t NumberAfter(const std::string& text, const std::string& name) {
  const size_t at = text.find(name);
  if (at == std::string::npos) return ~uint64_t{0};
  return std::stoull(text.substr(at + name.size()));
}

std::string Debugreiserfs(const std::string& image) { return RunTool({"debugreiserfs", image}).out; }

struct Layout {
  const char* name;
  uint64_t bytes;
  std::vector<std::string> options;
  bool old_layout;
};

// One and three bitmap blocks; 4 KiB and 1 KiB blocks; both layouts.
const Layout kLayouts[] = {
    {"3.6, 4 KiB blocks", 64 << 20, {}, false},
    {"3.6, 4 KiB blocks, three bitmaps", 300 << 20, {}, false},
    {"3.6, 1 KiB blocks", 32 << 20, {"-b", "1024"}, false},
    {"3.5, 4 KiB blocks", 64 << 20, {"--format", "3.5"}, true},
};

TEST(ReiserfsDetection, FreeBlocksEqualDebugreiserfsAndAnImageChecksClean) {
  ScratchDir dir;
  for (const Layout& l : kLayouts) {
    SCOPED_TRACE(l.name);
    const std::string image = dir.Join("v.img"), copy = dir.Join("i.img");
    MakeReiserfs(image, l.bytes, l.options);
    EXPECT_EQ(RunToolOk({Orvik(), "detect", image}).rfind("2 reiserfs\n", 0), 0u);
    const std::string info = RunToolOk({Orvik(), "info", image});
    EXPECT_EQ(NumberAfter(info, "free blocks: "), NumberAfter(Debugreiserfs(image), "used [journal, bitmaps, data, reserved] blocks): "))
        << info;
    EXPECT_EQ(info.find("flags: 0x200") != std::string::npos, l.old_layout) << info;
    // The whole tree is walked: an empty volume is sound, with its root directory counted.
    EXPECT_EQ(RunTool({Orvik(), "check", image}).status, 0);
    EXPECT_EQ(NumberAfter(info, "directories: "), 1u) << info;
    EXPECT_EQ(NumberAfter(info, "files: "), 0u) << info;
    RunToolOk({Orvik(), "image", image, copy});
    ExpectCheckClean(copy);
    std::remove(copy.c_str());
  }
}

TEST(ReiserfsLabel, TheNewLayoutTakesALabelAndTheOldRefusesIt) {
  ScratchDir dir;
  const std::string image = dir.Join("v.img"), old = dir.Join("o.img");
  MakeReiserfs(image, 64 << 20, {"-l", "before"});
  EXPECT_NE(RunToolOk({Orvik(), "info", image}).find("label: before\n"), std::string::npos);
  RunToolOk({Orvik(), "label", image, "after"});
  EXPECT_NE(RunToolOk({"reiserfstune", image}).find("LABEL: after"), std::string::npos);
  EXPECT_NE(Debugreiserfs(image).find("LABEL: after"), std::string::npos);
  ExpectCheckClean(image);

  MakeReiserfs(old, 64 << 20, {"--format", "3.5"});
  const std::vector<uint8_t> before = orvik_test::ReadBytes(old, 0, 64 << 20);
  const orvik_test::ToolResult r = RunTool({Orvik(), "label", old, "x"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("0x70009"), std::string::npos) << r.err;
  EXPECT_TRUE(orvik_test::ReadBytes(old, 0, 64 << 20) == before) << "the old-layout volume changed";
}

// F2: GetBitmap hands over a copy, so a second call (and any later reader)
// sees every used block again, the metadata zone and bitmaps among them.
TEST(ReiserfsBitmap, TwoGetBitmapCallsGiveTheSameBits) {
  ScratchDir dir;
  const std::string image = dir.Join("v.img");
  MakeReiserfs(image, 300 << 20, {});
  Placed v(orvik_test::ReadBytes(image, 0, 300 << 20));
  v.p.ReadSuperblock();
  Bitmap first, second;
  v.p.GetBitmap(first);
  v.p.GetBitmap(second);
  const uint32_t used = first.CountSet(0, first.End());
  resizer::PartitionInformation info;
  v.p.GetPartitionInformation(info);
  EXPECT_EQ(used, info.block_count - info.free_blocks);
  EXPECT_EQ(second.CountSet(0, second.End()), used);
  const resizer::reiserfs::SuperblockGeometry& g = v.p.geometry();
  EXPECT_EQ(g.superblock_block, 16u);
  EXPECT_EQ(g.journal_first_block, 18u);
  EXPECT_EQ(first.CountSet(0, g.metadata_end), g.metadata_end);
  EXPECT_TRUE(second.Test(32768) && second.Test(65536));
  EXPECT_TRUE(second.Test(g.root_block));
}

void ClearBit(std::vector<uint8_t>& b, uint64_t bitmap_at, uint32_t bit) { SetBit(b, bitmap_at, bit, false); }

constexpr uint64_t kSb = 65536;
constexpr uint64_t kBlock = 4096;
// 64 MiB, 4 KiB blocks: bitmap 0 at block 17, journal 18 ... 8209, header 8210.
constexpr uint32_t kJournalBlocks = 8192;
constexpr uint64_t kBitmap0 = 17 * kBlock;
constexpr uint64_t kJournal = 18 * kBlock;
constexpr uint64_t kJournalHeader = (18 + 8192) * kBlock;

struct Damage {
  const char* name;
  std::function<void(std::vector<uint8_t>&)> edit;
  bool at_superblock;  // refused by ReadSuperblock (else by the bitmap read)
  int code;
};

TEST(ReiserfsDamage, DamagedSuperblocksBitmapsAndJournalsAreRefused) {
  ScratchDir dir;
  const std::string image = dir.Join("v.img");
  MakeReiserfs(image, 64 << 20, {});
  const std::vector<uint8_t> clean = orvik_test::ReadBytes(image, 0, 64 << 20);
  const uint32_t root = clean[kSb + 8] | clean[kSb + 9] << 8 | clean[kSb + 10] << 16;
  const Damage kDamages[] = {
      {"no magic at 64 KiB or 8 KiB", [](auto& b) { b[kSb + 52] = 'x'; }, true, resizer::kInvalidFileSystemCode},
      {"the oldest layout at 8 KiB", [](auto& b) { b[kSb + 52] = 'x'; std::memcpy(&b[8192 + 52], "ReIsErFs", 8); },
       true, resizer::kUnsupportedFSVersionCode},
      {"relocated-journal magic", [](auto& b) { std::memcpy(&b[kSb + 52], "ReIsEr3Fs", 9); }, true,
       resizer::kUnsupportedFSVersionCode},
      {"version 5", [](auto& b) { Put16(b, kSb + 72, 5); }, true, resizer::kUnsupportedFSVersionCode},
      {"block size 3000", [](auto& b) { Put16(b, kSb + 44, 3000); }, true, resizer::kInvalidFileSystemCode},
      {"journal not after the bitmap", [](auto& b) { Put32(b, kSb + 12, 17); }, true, resizer::kInvalidFileSystemCode},
      {"object-id map beyond the block", [](auto& b) { Put16(b, kSb + 46, 2000); }, true,
       resizer::kInvalidFileSystemCode},
      {"journal past the end", [](auto& b) { Put32(b, kSb + 20, 16384); }, true, resizer::kInvalidFileSystemCode},
      {"bitmap count 5", [](auto& b) { Put16(b, kSb + 70, 5); }, true, resizer::kInvalidFileSystemCode},
      {"root in the journal", [](auto& b) { Put32(b, kSb + 8, 100); }, true, resizer::kInvalidFileSystemCode},
      {"root past the end", [](auto& b) { Put32(b, kSb + 8, 16384); }, true, resizer::kInvalidFileSystemCode},
      {"free count the whole volume", [](auto& b) { Put32(b, kSb + 4, 16384); }, true,
       resizer::kInvalidFileSystemCode},
      {"more blocks than the partition", [](auto& b) { Put32(b, kSb + 0, 32768); }, true,
       resizer::kInvalidPartitionSizeCode},
      {"bitmap 0 leaves the journal clear", [](auto& b) { ClearBit(b, kBitmap0, 100); }, false,
       resizer::kCorruptBlockBitmapCode},
      {"bitmap 0 leaves the root clear", [root](auto& b) { ClearBit(b, kBitmap0, root); }, false,
       resizer::kCorruptBlockBitmapCode},
  };
  for (const Damage& d : kDamages) {
    SCOPED_TRACE(d.name);
    std::vector<uint8_t> bytes = clean;
    d.edit(bytes);
    Placed v(bytes);
    if (d.at_superblock) {
      EXPECT_EQ(CodeOf([&] { v.p.ReadSuperblock(); }), d.code);
      continue;
    }
    v.p.ReadSuperblock();
    EXPECT_EQ(CodeOf([&] { v.p.ReadControlStructures(0, nullptr); }), d.code);
    Bitmap bits;
    EXPECT_EQ(CodeOf([&] { v.p.GetBitmap(bits); }), d.code);
    EXPECT_EQ(v.disk.sectors_written(), 0u);
  }
  // A partition too short for the superblock's place.
  Placed cut(std::vector<uint8_t>(clean.begin(), clean.begin() + 60 * 1024));
  EXPECT_EQ(CodeOf([&] { cut.p.ReadSuperblock(); }), resizer::kInvalidFileSystemCode);
}

// A transaction written into the log at `offset`: its description, the
// logged blocks (`copies`, one block each) and its commit block.
void LogTransaction(std::vector<uint8_t>& b, uint32_t offset, uint32_t id, uint32_t mount,
                    const std::vector<uint32_t>& homes, const std::vector<std::vector<uint8_t>>& copies,
                    bool commit_matches = true) {
  const auto at = [](uint32_t o) { return kJournal + uint64_t{o % kJournalBlocks} * kBlock; };
  const uint32_t n = static_cast<uint32_t>(homes.size());
  std::memset(&b[at(offset)], 0, kBlock);
  Put32(b, at(offset), id);
  Put32(b, at(offset) + 4, n);
  Put32(b, at(offset) + 8, mount);
  for (uint32_t i = 0; i < n; ++i) Put32(b, at(offset) + 12 + 4 * i, homes[i]);
  std::memcpy(&b[at(offset) + kBlock - 12], "ReIsErLB", 8);
  for (uint32_t i = 0; i < n; ++i) std::memcpy(&b[at(offset + 1 + i)], copies[i].data(), kBlock);
  std::memset(&b[at(offset + n + 1)], 0, kBlock);
  Put32(b, at(offset + n + 1), commit_matches ? id : id + 1);
  Put32(b, at(offset + n + 1) + 4, n);
}

std::vector<uint8_t> Block(const std::vector<uint8_t>& b, uint64_t block) {
  return std::vector<uint8_t>(b.begin() + block * kBlock, b.begin() + (block + 1) * kBlock);
}

// Committed transactions are read through the remap table, newest copy first,
// without a write; a log that points outside the volume or into the journal,
// or a journalled superblock that fails, refuses the volume.
TEST(ReiserfsJournal, CommittedTransactionsAreReadThroughTheRemapTable) {
  ScratchDir dir;
  const std::string image = dir.Join("v.img");
  MakeReiserfs(image, 64 << 20, {"-l", "home"});
  const std::vector<uint8_t> clean = orvik_test::ReadBytes(image, 0, 64 << 20);
  const std::vector<uint8_t> marker = orvik_test::RandomBytes(kBlock, 46), newer = orvik_test::RandomBytes(kBlock, 47);
  // Bitmap 0 as the journal holds it: block 12000 used.
  std::vector<uint8_t> bitmap = Block(clean, 17);
  bitmap[12000 / 8] |= 1u << (12000 % 8);
  std::vector<uint8_t> superblock = Block(clean, 16);
  std::memcpy(&superblock[100], "journalled", 11);
  std::vector<uint8_t> bad_superblock = superblock;
  bad_superblock[52] = 'x';

  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> edit;
    int code;                        // of reading the bitmaps through the journal
    std::vector<uint32_t> remapped;  // when it passes
  };
  const Case kCases[] = {
      {"an empty journal", [](auto&) {}, 0, {}},
      {"a data block, logged twice: the later copy wins",
       [&](auto& b) {
         LogTransaction(b, 0, 5, 10, {10000}, {marker});
         LogTransaction(b, 3, 6, 10, {10000, 17}, {newer, bitmap});
       },
       0, {17, 10000}},
      {"a transaction wrapping the log's end",
       [&](auto& b) { LogTransaction(b, kJournalBlocks - 1, 5, 10, {10000}, {newer}); }, 0, {10000}},
      {"a commit block that does not match is skipped",
       [&](auto& b) { LogTransaction(b, 0, 5, 10, {10000}, {marker}, false); }, 0, {}},
      {"a transaction of an older mount stops the replay",
       [&](auto& b) {
         LogTransaction(b, 0, 5, 10, {10000}, {newer});
         LogTransaction(b, 3, 6, 9, {17}, {bitmap});
       },
       0, {10000}},
      {"the journalled superblock's label", [&](auto& b) { LogTransaction(b, 0, 5, 10, {16}, {superblock}); }, 0, {16}},
      {"a logged block inside the journal", [&](auto& b) { LogTransaction(b, 0, 5, 10, {30}, {marker}); },
       resizer::kUnfinishedTransactionsCode, {}},
      {"a logged block that is the journal header",
       [&](auto& b) { LogTransaction(b, 0, 5, 10, {18 + kJournalBlocks}, {marker}); },
       resizer::kUnfinishedTransactionsCode, {}},
      {"a logged block beyond the volume", [&](auto& b) { LogTransaction(b, 0, 5, 10, {16384}, {marker}); },
       resizer::kUnfinishedTransactionsCode, {}},
      {"a journalled superblock that fails", [&](auto& b) { LogTransaction(b, 0, 5, 10, {16}, {bad_superblock}); },
       resizer::kUnfinishedTransactionsCode, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = clean;
    c.edit(bytes);
    Placed v(bytes);
    v.p.ReadSuperblock();
    EXPECT_EQ(CodeOf([&] { v.p.ReadControlStructures(1, nullptr); }), c.code);
    EXPECT_EQ(v.disk.sectors_written(), 0u);
    if (c.code != 0) continue;
    NumberArray keys;
    v.p.GetRemappedBlocks(keys);
    std::vector<uint32_t> got;
    for (uint32_t i = 0; i < keys.Count(); ++i) got.push_back(keys.Get(i));
    EXPECT_EQ(got, c.remapped);
    Bitmap bits;
    v.p.GetBitmap(bits);
    const bool bitmap_logged = std::find(got.begin(), got.end(), 17u) != got.end();
    EXPECT_EQ(bits.Test(12000), bitmap_logged);
    std::unique_ptr<Fdisk::SimpleDisk> remap = v.p.CreateRemapDisk();
    EXPECT_EQ(remap == nullptr, got.empty());
    if (remap != nullptr && std::find(got.begin(), got.end(), 10000u) != got.end()) {
      std::vector<uint8_t> read(kBlock);
      EXPECT_EQ(remap->Op(Fdisk::DiskOp::Read, 10000 * 8, read.data(), 8).GetCode(), 0);
      EXPECT_TRUE(read == newer);
    }
    resizer::PartitionInformation info;
    v.p.GetPartitionInformation(info);
    if (std::find(got.begin(), got.end(), 16u) != got.end()) {
      EXPECT_EQ(info.label[0], 'j');
    }
    // The replay writes every logged block home and marks the header
    // flushed: a fresh reader finds nothing left to replay.
    Placed replayed(bytes);
    replayed.p.ReadSuperblock();
    replayed.p.ReplayJournal(nullptr);
    EXPECT_EQ(replayed.disk.sectors_written(), got.empty() ? 0u : (got.size() + 1) * 8);
    if (std::find(got.begin(), got.end(), 10000u) != got.end()) {
      EXPECT_TRUE(Block(replayed.disk.bytes(), 10000) == newer);
    }
    Placed again(replayed.disk.bytes());
    again.p.ReadSuperblock();
    NumberArray left;
    again.p.GetRemappedBlocks(left);
    EXPECT_EQ(left.Count(), 0u);
  }
}

// A copy to another image never writes its source: it reads the committed
// transactions through the journal, and comes out as the copy of the twin
// on which the journal was replayed.
TEST(ReiserfsJournal, ACopyElsewhereReadsThroughTheJournalAndEqualsTheReplayedTwin) {
  ScratchDir dir;
  const std::string source = dir.Join("s.img"), twin = dir.Join("twin.img");
  MakeReiserfs(source, 64 << 20, {"-l", "home"});
  std::vector<uint8_t> bytes = orvik_test::ReadBytes(source, 0, 64 << 20);
  const uint32_t root = reiserfs_test::Get32(bytes, kSb + 8);
  // The journal holds a newer superblock (its label) and root leaf (the root's mtime).
  std::vector<uint8_t> superblock = Block(bytes, 16), leaf = Block(bytes, root);
  std::memcpy(&superblock[100], "journalled", 11);
  const uint32_t stat = leaf[24 + 20] | leaf[24 + 21] << 8;
  Put32(leaf, stat + 28, 0x5A5A5A5A);
  LogTransaction(bytes, 0, 5, 10, {16, root}, {superblock, leaf});
  orvik_test::WriteFile(source, bytes);
  Placed replayed(bytes);
  replayed.p.ReadSuperblock();
  replayed.p.ReplayJournal(nullptr);
  orvik_test::WriteFile(twin, replayed.disk.bytes());
  const std::string before = RunToolOk({"sha256sum", source}).substr(0, 64);

  for (const char* sectors : {"100000", "200000"}) {
    SCOPED_TRACE(sectors);
    const std::string copy = dir.Join("copy.img"), twin_copy = dir.Join("twin-copy.img");
    std::remove(copy.c_str());
    std::remove(twin_copy.c_str());
    RunToolOk({Orvik(), "copy", source, copy, "--to-size", sectors});
    RunToolOk({Orvik(), "copy", twin, twin_copy, "--to-size", sectors});
    EXPECT_EQ(RunToolOk({"sha256sum", source}).substr(0, 64), before);
    // Compared before reiserfsck, which stamps its check time in the superblock.
    const uint64_t bytes_copied = std::stoull(sectors) * 512;
    EXPECT_TRUE(orvik_test::ReadBytes(copy, 0, bytes_copied) == orvik_test::ReadBytes(twin_copy, 0, bytes_copied))
        << RunTool({"cmp", "-l", copy, twin_copy}).out.substr(0, 400);
    ExpectCheckClean(copy);
    EXPECT_EQ(RunTool({Orvik(), "check", copy}).status, 0);
    EXPECT_NE(RunTool({"debugreiserfs", copy}).out.find("LABEL: journalled"), std::string::npos);
  }
  ExpectCheckClean(twin);
}

TEST(ReiserfsCapabilities, TheCheckWalksTheWholeTree) {
  const resizer::FSCapabilities& c = resizer::CapabilitiesOf(resizer::kFSReiserFS);
  EXPECT_EQ(c.partial_check, nullptr);
}

}  // namespace
