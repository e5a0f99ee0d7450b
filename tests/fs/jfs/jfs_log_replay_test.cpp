// The JFS inline log replay on mkfs.jfs volumes marked crashed: the formatter's log replays to the formatter's maps, committed records written after it are redone newest first and read through without a write, and hostile logs are refused with the volume unchanged.
#include "fs/jfs/jfs_processor.h"
#include "fs/jfs/jfs_log.h"
#include "fs/jfs/jfs_structures.h"
#include "tests/fs/jfs/jfs_log_writer.h"
#include "tests/fs/jfs/jfs_test_support.h"

#include "engine/engine_errors.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace resizer::jfs;
using jfs_test::BitmapOf;
using jfs_test::Crash;
using jfs_test::Descriptor;
using jfs_test::Get32;
using jfs_test::Log;
using jfs_test::Put32;
using jfs_test::RedoRootMode;
using jfs_test::Replay;
using jfs_test::Root;
using jfs_test::SameBits;
using orvik_test::CodeOf;
using orvik_test::ScratchDir;

class JfsLogReplay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!orvik_test::HaveTool("mkfs.jfs")) GTEST_SKIP() << "jfsutils missing";
    jfs_test::MakeJfs(clean_, 64 << 20, "LOG");
  }
  void Copy(const std::string& to) { orvik_test::RunToolOk({"cp", "--sparse=always", clean_, to}); }
  static bool FsckClean(const std::string& image) {
    return orvik_test::RunTool({"fsck.jfs", "-n", "-f", image}).status == 0;
  }
  ScratchDir dir_;
  const std::string clean_ = dir_.Join("clean.img");
  const std::string copy_ = dir_.Join("copy.img");
};

TEST_F(JfsLogReplay, FormattersLogReplaysToTheFormattersMapsAndIsReadWithoutWrites) {
  Copy(copy_);
  Crash(copy_);
  const std::string before = orvik_test::Md5OfFile(copy_);
  // Read through the replay: the clean volume's bitmap, nothing written.
  EXPECT_TRUE(SameBits(BitmapOf(copy_), BitmapOf(clean_)));
  EXPECT_EQ(orvik_test::Md5OfFile(copy_), before);
  // Written home: the rebuilt maps, superblocks and log superblock are the
  // formatter's own, byte for byte.
  ASSERT_EQ(Replay(copy_), 0);
  // The secondary superblock becomes the primary's copy (the formatter
  // leaves the two apart in version and id).
  const std::string expected = dir_.Join("expected.img");
  Copy(expected);
  orvik_test::WriteBytes(expected, kSecondarySuperblockOffset,
                         orvik_test::ReadBytes(expected, kPrimarySuperblockOffset, kPageSize));
  EXPECT_EQ(orvik_test::Md5OfFile(copy_), orvik_test::Md5OfFile(expected));
  EXPECT_TRUE(FsckClean(copy_));
}

TEST_F(JfsLogReplay, CommittedRedoRecordsApplyNewestFirstAndBitmapModeMatches) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> records;
    uint32_t mode;  // the root's mode after the replay
  };
  const uint32_t original = Get32(clean_, Root(clean_).byte + ino::kMode);
  // Other permission bits, the type and the journalled flag kept.
  const uint32_t m1 = (original & ~0777u) | 0700, m2 = (original & ~0777u) | 0711;
  const std::vector<Case> cases = {
      {"committed", [=](const std::string& i) { RedoRootMode(i, 7, m1, true); }, m1},
      {"uncommitted", [=](const std::string& i) { RedoRootMode(i, 7, m1, false); }, original},
      {"newest wins",
       [=](const std::string& i) {
         RedoRootMode(i, 7, m1, true);
         RedoRootMode(i, 8, m2, true);
       },
       m2},
  };
  const std::string twin = dir_.Join("twin.img");
  for (const Case& c : cases) {
    Copy(copy_);
    c.records(copy_);
    Crash(copy_);
    orvik_test::RunToolOk({"cp", "--sparse=always", copy_, twin});
    const std::string before = orvik_test::Md5OfFile(twin);
    const ::Bitmap seen = BitmapOf(twin);
    EXPECT_EQ(orvik_test::Md5OfFile(twin), before) << c.name;
    ASSERT_EQ(Replay(copy_), 0) << c.name;
    EXPECT_EQ(Get32(copy_, Root(copy_).byte + ino::kMode), c.mode) << c.name;
    EXPECT_EQ(Get32(copy_, kPrimarySuperblockOffset + sb::kState), 0u) << c.name;
    EXPECT_EQ(Get32(copy_, kSecondarySuperblockOffset + sb::kState), 0u) << c.name;
    EXPECT_EQ(Get32(copy_, Log(copy_).super() + logsb::kState), kLogStateRedone) << c.name;
    EXPECT_TRUE(FsckClean(copy_)) << c.name;
    EXPECT_TRUE(SameBits(seen, BitmapOf(copy_))) << c.name;
  }
}

TEST_F(JfsLogReplay, HostileLogsAreRefusedAndTheVolumeIsUnchanged) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
    int code;
  };
  const uint32_t blocks = Get32(clean_, kPrimarySuperblockOffset + sb::kSize) / 8;
  const uint32_t data_page = Root(clean_).page + 8;  // a free block of the first data area
  const auto committed = [](uint32_t tid, const std::vector<uint8_t>& data, const std::vector<uint8_t>& d) {
    return [=](const std::string& i) {
      Log(i).Append(data, d);
      Log(i).Append({}, Descriptor(tid, 0, kLogCommit, 0));
    };
  };
  std::vector<uint8_t> lines(16 * 10 + 4, 0xAB);
  PutLe16(lines.data() + 160, 250);  // lines 250-259 of a 256-line page
  PutLe16(lines.data() + 162, 10);
  std::vector<uint8_t> one_xad(16, 0);
  const std::vector<Case> cases = {
      {"log size unlike the inline log", [](const std::string& i) { Put32(i, Log(i).super() + 12, 255); },
       resizer::kUnfinishedTransactionsCode},
      {"unknown record type", [](const std::string& i) { Log(i).Append({}, Descriptor(1, 0, 0x1234, 0)); },
       resizer::kInternalError},
      {"record data past 8192 bytes", [](const std::string& i) { Log(i).Append({}, Descriptor(1, 0, kLogRedoPage, 9000)); },
       resizer::kInternalError},
      {"redo lines past the page",
       committed(3, lines, Descriptor(3, 0, kLogRedoPage, uint16_t(lines.size()), kFileset, 5, kKindData, 4, 1, data_page)),
       resizer::kInternalError},
      {"xad list longer than its data",
       committed(3, one_xad, Descriptor(3, 0, kLogUpdateMap, 16, kFileset, 5, kLogFreeXadList, 100, 0, 0)),
       resizer::kInternalError},
      {"allocation beyond the aggregate",
       committed(3, {}, Descriptor(3, 0, kLogUpdateMap, 0, kFileset, 5, kLogAllocPxd, 1, 1, blocks + 5)),
       resizer::kInternalError},
      {"redo of a page in the fsck area",
       committed(3, {0, 0, 0, 0, 1, 0, 1, 0}, Descriptor(3, 0, kLogRedoPage, 8, kFileset, 5, kKindData, 2, 1, blocks)),
       resizer::kInternalError},
      {"no sync point", [](const std::string& i) { orvik_test::WriteBytes(i, Log(i).page2() + 8 + 8, {0x00, 0x80}); },
       resizer::kInternalError},
      {"torn last page", [](const std::string& i) { Put32(i, Log(i).page2() + 4088, 300); },
       resizer::kInternalError},
      {"inode extent index past the IAG",
       committed(3, {}, Descriptor(3, 0, kLogNoRedoInodeExtent, 0, kFileset, 0, 200, 0, 4, data_page)),
       resizer::kInternalError},
      {"block-map tree root made internal",
       [](const std::string& i) {
         const uint64_t root = kAggregateInodeTableOffset + kBlockMapInode * kInodeSize + ino::kTreeRoot;
         orvik_test::WriteBytes(i, root + xt::kFlags, {kTreeRootFlag | kTreeInternalFlag});
       },
       resizer::kCorruptInodeCode},
  };
  for (const Case& c : cases) {
    Copy(copy_);
    c.damage(copy_);
    Crash(copy_);
    const std::string before = orvik_test::Md5OfFile(copy_);
    EXPECT_EQ(Replay(copy_), c.code) << c.name;
    EXPECT_EQ(orvik_test::Md5OfFile(copy_), before) << c.name;
    // A reading operation answers alike, through the same replay.
    jfs_test::Opened o = jfs_test::Place(copy_);
    EXPECT_EQ(CodeOf([&] {
                o.processor->ReadSuperblock();
                o.processor->ReadControlStructures(0, nullptr);
              }),
              c.code)
        << c.name;
  }
}

// With the dirty bit the maps are not rebuilt: the dmaps written keep their
// persistent maps as working maps (never the replay's decision marks), the
// superblocks stay mounted and dirty and the log is not reset, for fsck.
TEST_F(JfsLogReplay, DirtyVolumeKeepsItsMapsSelfConsistent) {
  Copy(copy_);
  const uint32_t block = Root(copy_).page + 8;  // free, in dmap 0
  Log(copy_).Append({}, Descriptor(4, 0, kLogUpdateMap, 0, kFileset, 5, kLogAllocPxd, 1, 1, block));
  Log(copy_).Append({}, Descriptor(4, 0, kLogCommit, 0));
  Crash(copy_);
  Put32(copy_, kPrimarySuperblockOffset + sb::kState, kStateMounted | kStateDirty);
  ASSERT_EQ(Replay(copy_), 0);
  const uint64_t dmap0 = kBlockMapOffset + uint64_t{DmapPage(0)} * kPageSize;
  EXPECT_EQ(orvik_test::ReadBytes(copy_, dmap0 + dmap::kWorkingMap, 1024),
            orvik_test::ReadBytes(copy_, dmap0 + dmap::kPersistentMap, 1024));
  EXPECT_NE(Get32(copy_, dmap0 + dmap::kPersistentMap + (block / 32) * 4) & (0x80000000u >> (block % 32)), 0u);
  EXPECT_EQ(Get32(copy_, kPrimarySuperblockOffset + sb::kState), kStateMounted | kStateDirty);
  EXPECT_EQ(Get32(copy_, Log(copy_).super() + logsb::kState), 0u);
}

TEST_F(JfsLogReplay, LabelIsRefusedWhileTheLogIsPending) {
  Copy(copy_);
  Crash(copy_);
  const std::string before = orvik_test::Md5OfFile(copy_);
  jfs_test::Opened o = jfs_test::Place(copy_, true);
  resizer::VolumeParameters p;
  p.label_present = true;
  p.label[0] = 'X';
  EXPECT_EQ(CodeOf([&] {
              o.processor->ReadSuperblock();
              o.processor->SetParameters(&p);
            }),
            resizer::kUnfinishedTransactionsCode);
  EXPECT_EQ(orvik_test::Md5OfFile(copy_), before);
}

}  // namespace
