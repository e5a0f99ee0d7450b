// ReiserFS volumes made by mkreiserfs (3.6 with 4 KiB and 1 KiB blocks, 3.5): detection, free blocks against debugreiserfs, image checked by reiserfsck, label against reiserfstune, the bitmap handed over as a copy, and damaged superblocks, bitmaps and journals refused cleanly.
#include "fs/reiserfs/reiserfs_processor.h"

#include "engine/engine_errors.h"
#include "engine/fs_capabilities.h"
#include "engine/fs_registry.h"
#include "engine/partition_information.h"
#include "support/build_paths.h"
#include "support/image_files.h"
#include "support/memory_disk.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using orvik_test::CodeOf;
using orvik_test::RunTool;
using orvik_test::RunToolOk;
using orvik_test::ScratchDir;

std::string Orvik() { return orvik_test::BuildPath("orvik"); }

// mkreiserfs -q -f on a fresh sparse image, with the given extra options.
void MakeReiserfs(const std::string& image, uint64_t bytes, const std::vector<std::string>& options) {
  orvik_test::MakeImage(image, bytes);
  std::vector<std::string> argv = {"mkreiserfs", "-q", "-f"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(image);
  RunToolOk(argv);
}

// The number after `name` in a tool's or orvik's output (~0 when absent).
uint64_t NumberAfter(const std::string& text, const std::string& name) {
  const size_t at = text.find(name);
  if (at == std::string::npos) return ~uint64_t{0};
  return std::stoull(text.substr(at + name.size()));
}

std::string Debugreiserfs(const std::string& image) { return RunTool({"debugreiserfs", image}).out; }

void ExpectCheckClean(const std::string& image) {
  const orvik_test::ToolResult r = RunTool({"reiserfsck", "--check", "--yes", image});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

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
    // Until the tree is walked, the check says what it read and never "sound".
    EXPECT_EQ(RunTool({Orvik(), "check", image}).status, 8);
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

// The volume's bytes, a processor placed on them.
struct Placed {
  explicit Placed(std::vector<uint8_t> bytes) : disk(512, std::move(bytes)) {
    p.SetPlacement(&disk, 0, 0, disk.GetSectorCount(), nullptr, nullptr, nullptr, nullptr);
  }
  orvik_test::MemoryDisk disk;
  resizer::ReiserFSProcessor p;
};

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

void Put16(std::vector<uint8_t>& b, uint64_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); }
void Put32(std::vector<uint8_t>& b, uint64_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }
void ClearBit(std::vector<uint8_t>& b, uint64_t bitmap_at, uint32_t bit) { b[bitmap_at + bit / 8] &= ~(1u << (bit % 8)); }

constexpr uint64_t kSb = 65536;
constexpr uint64_t kBlock = 4096;
// 64 MiB, 4 KiB blocks: bitmap 0 at block 17, journal 18 ... 8209, header 8210.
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
      {"not unmounted cleanly", [](auto& b) { Put16(b, kSb + 50, 2); }, false, resizer::kUnfinishedTransactionsCode},
      {"first unflushed place outside the journal", [](auto& b) { Put32(b, kJournalHeader + 4, 9000); }, false,
       resizer::kUnfinishedTransactionsCode},
      {"an unflushed transaction in the journal",
       [](auto& b) {
         Put32(b, kJournal + 0, 5);
         Put32(b, kJournal + 4, 1);
         std::memcpy(&b[kJournal + kBlock - 12], "ReIsErLB", 8);
       },
       false, resizer::kUnfinishedTransactionsCode},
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

TEST(ReiserfsCapabilities, TheCheckIsDeclaredPartial) {
  const resizer::FSCapabilities& c = resizer::CapabilitiesOf(resizer::kFSReiserFS);
  ASSERT_NE(c.partial_check, nullptr);
  EXPECT_FALSE(c.formats || c.resizes);
}

}  // namespace
