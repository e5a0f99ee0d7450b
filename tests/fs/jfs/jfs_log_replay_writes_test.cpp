// What the JFS log replay writes: only the cached pages that differ from the volume (and an unchanged page that a page written before it overlaps), leaving the volume byte for byte as writing every cached page in block order leaves it.
#include "engine/file_disk.h"
#include "engine/fs_processor.h"
#include "engine/fs_registry.h"
#include "fs/jfs/jfs_log_replay.h"
#include "fs/jfs/jfs_processor.h"
#include "fs/jfs/jfs_structures.h"
#include "support/fault_injecting_disk.h"
#include "tests/fs/jfs/jfs_log_writer.h"
#include "tests/fs/jfs/jfs_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

namespace {

using namespace resizer::jfs;
using jfs_test::Crash;
using jfs_test::Descriptor;
using jfs_test::FreeRun;
using jfs_test::Log;
using jfs_test::MarkBlocksInUse;
using jfs_test::RedoRootMode;
using jfs_test::Root;
using jfs_test::VolumeFigures;
using orvik_test::ReadBytes;
using orvik_test::WriteBytes;
using Writes = std::vector<orvik_test::FaultInjectingDisk::WriteRecord>;

void CopyImage(const std::string& from, const std::string& to) {
  orvik_test::RunToolOk({"cp", "--sparse=always", from, to});
}

// A JFS processor over `image` opened for writing, every write recorded.
struct Recorded {
  explicit Recorded(const std::string& image) {
    Common::Error error;
    file.reset(resizer::FileDisk::Open(image, true, 512, error));
    EXPECT_NE(file, nullptr);
    disk = std::make_unique<orvik_test::FaultInjectingDisk>(*file);
    processor = resizer::CreateProcessor(resizer::kFSJFS);
    processor->SetPlacement(disk.get(), 512, 0, file->GetSectorCount(), nullptr, nullptr, nullptr, nullptr);
    processor->ReadSuperblock();
    jfs = &dynamic_cast<resizer::JFSProcessor&>(*processor);
  }
  std::unique_ptr<resizer::FileDisk> file;
  std::unique_ptr<orvik_test::FaultInjectingDisk> disk;
  std::unique_ptr<resizer::FSProcessor> processor;
  resizer::JFSProcessor* jfs = nullptr;
};

// Replays `image` in memory and writes every page the cache holds, in block
// order, straight into the image file: the volume a replay that wrote every
// cached page would leave.
void ReplayWritingEveryCachedPage(const std::string& image) {
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> pages;
  {
    Recorded r(image);
    resizer::JFSLogReplay replay(*r.jfs, r.jfs->geometry());
    replay.Init();
    replay.Run();
    for (const auto& [block, slot] : replay.page_index())
      pages.emplace_back(uint64_t{block} * r.jfs->geometry().block_size,
                         std::vector<uint8_t>(replay.PageAt(slot), replay.PageAt(slot) + kPageSize));
    EXPECT_TRUE(r.disk->writes().empty());
  }
  for (const auto& [byte, bytes] : pages) WriteBytes(image, byte, bytes);
}

bool Covers(const Writes& writes, uint64_t sector) {
  for (const auto& w : writes)
    if (sector >= w.sector && sector < w.sector + w.count) return true;
  return false;
}

class JfsLogReplayWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!orvik_test::HaveTool("mkfs.jfs") || !orvik_test::HaveTool("fsck.jfs")) GTEST_SKIP() << "jfsutils missing";
  }
  orvik_test::ScratchDir dir_;
  const std::string clean_ = dir_.Join("clean.img"), copy_ = dir_.Join("copy.img"), twin_ = dir_.Join("twin.img");
};

// On volumes of 4096-byte (mkfs.jfs) and 1024-byte (orvik format) blocks,
// logs that change inode pages, dmaps and IAGs or only the maps rebuilt: the
// replay writes only what changed (never the block-map inode's page, which it
// reads and leaves alone), and the volume it leaves is the one writing every
// cached page leaves, byte for byte, and clean for fsck.jfs.
TEST_F(JfsLogReplayWrites, ChangedPagesAloneAreWrittenAndTheVolumeIsAsWritingEveryPage) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> write;
  };
  for (const uint32_t block_size : {4096u, 1024u}) {
    if (block_size == 4096) {
      jfs_test::MakeJfs(clean_, 64 << 20, "WRITES");
    } else {
      orvik_test::MakeImage(clean_, 64 << 20);
      orvik_test::RunToolOk({jfs_test::Orvik(), "format", "jfs", clean_, "--block-size", "1024"});
    }
    const VolumeFigures v(clean_);
    ASSERT_EQ(v.block_size, block_size);
    const uint32_t bpp = v.blocks_per_page(), bpe = kInodeExtentBytes / v.block_size;
    const uint32_t y = FreeRun(clean_, Root(clean_).page, bpe);
    ASSERT_NE(y, 0u);
    const uint32_t mode = (jfs_test::Get32(clean_, Root(clean_).byte + ino::kMode) & ~0777u) | 0700;
    const std::vector<Case> cases = {
        {"the formatter's own log", [](const std::string&) {}},
        {"a committed redo of the root directory's inode",
         [=](const std::string& i) { RedoRootMode(i, 7, mode, true); }},
        {"a directory page's blocks freed by its no-redo record, and an inode redone",
         [=](const std::string& i) {
           MarkBlocksInUse(i, y, bpp);
           Log(i).Append({}, Descriptor(5, 0, kLogNoRedoPage, 0, kFileset, 5, kKindDtree, 0, bpp, y));
           Log(i).Append({}, Descriptor(5, 0, kLogCommit, 0));
           RedoRootMode(i, 8, mode, true);
         }},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(block_size) + ": " + c.name);
      CopyImage(clean_, copy_);
      c.write(copy_);
      Crash(copy_);
      CopyImage(copy_, twin_);
      Writes writes;
      {
        Recorded r(copy_);
        ASSERT_EQ(orvik_test::CodeOf([&] { r.processor->ReplayJournal(nullptr); }), 0);
        writes = r.disk->writes();
      }
      ReplayWritingEveryCachedPage(twin_);
      EXPECT_EQ(orvik_test::Md5OfFile(copy_), orvik_test::Md5OfFile(twin_));
      EXPECT_FALSE(writes.empty());
      const uint64_t block_map_inode = kAggregateInodeTableOffset + kBlockMapInode * kInodeSize;
      EXPECT_FALSE(Covers(writes, block_map_inode / 512));
      EXPECT_TRUE(orvik_test::RunTool({"fsck.jfs", "-n", "-f", copy_}).status == 0);
    }
  }
}

// With 1024-byte blocks, cached pages at blocks 44 and 45 share blocks 45-47.
// Page 44 changed is written; page 45, unchanged, is written after it all the
// same, so its image stands over the shared blocks as when every page was
// written; page 60, unchanged and overlapping nothing written, is not.
TEST_F(JfsLogReplayWrites, AnUnchangedPageOverAWrittenOneIsWrittenAfterIt) {
  orvik_test::MakeImage(clean_, 16 << 20);
  orvik_test::RunToolOk({jfs_test::Orvik(), "format", "jfs", clean_, "--block-size", "1024"});
  CopyImage(clean_, copy_);
  {
    Recorded r(copy_);
    ASSERT_EQ(r.jfs->geometry().block_size, 1024u);
    resizer::JFSLogReplay replay(*r.jfs, r.jfs->geometry());
    uint8_t* first = replay.GetPage(44);
    std::memset(first + 100, 0x5A, 16);   // block 44 alone
    std::memset(first + 2000, 0x5B, 16);  // block 45, which page 45 holds too
    replay.GetPage(45);
    replay.GetPage(60);
    replay.Commit();
    EXPECT_EQ(r.disk->writes(), (Writes{{44 * 2, 8}, {45 * 2, 8}}));
  }
  std::vector<uint8_t> expected = ReadBytes(clean_, 44 * 1024, 5 * 1024);
  std::fill(expected.begin() + 100, expected.begin() + 116, uint8_t{0x5A});
  EXPECT_EQ(ReadBytes(copy_, 44 * 1024, 5 * 1024), expected);
}

}  // namespace
