// The JFS log replay's edge cases on volumes of 4096-byte (mkfs.jfs) and 1024-byte (orvik format) blocks: sync points, the commit filter, the first decision about a block, a free split at a dmap boundary, directory-page slots from two records, xtree-page entries and headers from their newest records, an inode's lines and a freed inode's pages, no-redo marks of pages, roots and inode extents, a record read across the log's wrap and a torn page; the page cache written in runs of block order; the formatter's maps rebuilt byte for byte at several sizes; a map rebuild that holds an inode-map page while the cache grows.
#include "engine/fs_processor.h"
#include "engine/fs_registry.h"
#include "fs/jfs/jfs_log.h"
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

namespace {

using namespace resizer::jfs;
using jfs_test::BitmapOf;
using jfs_test::BlockInUse;
using jfs_test::Crash;
using jfs_test::Descriptor;
using jfs_test::FreeRun;
using jfs_test::Get32;
using jfs_test::Log;
using jfs_test::MarkBlocksInUse;
using jfs_test::RedoRootMode;
using jfs_test::Replay;
using jfs_test::Root;
using jfs_test::SameBits;
using jfs_test::VolumeFigures;
using orvik_test::ReadBytes;
using orvik_test::ScratchDir;
using orvik_test::WriteBytes;

void CopyImage(const std::string& from, const std::string& to) {
  orvik_test::RunToolOk({"cp", "--sparse=always", from, to});
}
bool FsckClean(const std::string& image) { return orvik_test::RunTool({"fsck.jfs", "-n", "-f", image}).status == 0; }
uint32_t ModeOf(const std::string& image) { return Get32(image, Root(image).byte + ino::kMode); }
// The byte of fileset IAG 0's inode-extent descriptor `e`.
uint64_t IagExtentByte(const std::string& image, uint32_t e) {
  const uint64_t map_inode = kAggregateInodeTableOffset + kFilesetInodeMapInode * kInodeSize;
  const uint32_t map = Get32(image, map_inode + ino::kTreeRoot + xt::kEntries + 12);
  return uint64_t{map} * VolumeFigures(image).block_size + kPageSize + iag::kExtents + uint64_t{e} * kPxdSize;
}
std::vector<uint8_t> Pxd(uint32_t length, uint32_t address) {
  std::vector<uint8_t> p(kPxdSize);
  PutPxd(p.data(), length, address);
  return p;
}

// `n` xtree entries: flags new and extending, the marker in bytes 1-7, an
// empty extent.
std::vector<uint8_t> Xads(uint8_t marker, uint32_t n) {
  std::vector<uint8_t> x(16 * size_t{n}, 0);
  for (uint32_t e = 0; e < n; ++e) {
    x[e * 16] = 0x03;
    std::fill(x.begin() + e * 16 + 1, x.begin() + e * 16 + 8, marker);
  }
  return x;
}

// Volumes of both block sizes, each with its name.
class JfsLogReplayEdges : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!orvik_test::HaveTool("mkfs.jfs") || !orvik_test::HaveTool("fsck.jfs")) GTEST_SKIP() << "jfsutils missing";
  }
  // mkfs.jfs (4096-byte blocks) and orvik format with 1024-byte blocks.
  std::vector<std::pair<std::string, std::string>> Volumes(uint64_t bytes_4k, uint64_t bytes_1k) {
    const std::string mkfs = dir_.Join("mkfs.img"), ours = dir_.Join("ours1k.img");
    jfs_test::MakeJfs(mkfs, bytes_4k, "EDGE");
    orvik_test::MakeImage(ours, bytes_1k);
    orvik_test::RunToolOk({jfs_test::Orvik(), "format", "jfs", ours, "--block-size", "1024"});
    return {{"mkfs.jfs 4096", mkfs}, {"orvik 1024", ours}};
  }
  ScratchDir dir_;
  const std::string copy_ = dir_.Join("copy.img"), twin_ = dir_.Join("twin.img");
};

// One edge: records (and edits) written into a copy of the clean volume,
// then what the replayed volume shows.
struct Edge {
  const char* name;
  std::function<void(const std::string&)> write;
  std::function<void(const std::string& replayed, const std::string& clean)> expect;
};

// Every case is read through the replay without a write (its bitmap that of
// the volume replayed home), replayed home clean (both superblocks state 0,
// the log redone, fsck.jfs clean) and shows its own outcome.
TEST_F(JfsLogReplayEdges, EachEdgeReplaysCleanAndReadsAlikeThroughTheReplay) {
  for (const auto& [volume, clean] : Volumes(64 << 20, 64 << 20)) {
    const VolumeFigures v(clean);
    const uint32_t bpp = v.blocks_per_page(), bpe = kInodeExtentBytes / v.block_size;
    const uint32_t original = ModeOf(clean);
    const uint32_t m1 = (original & ~0777u) | 0700, m2 = (original & ~0777u) | 0711;
    // A free run of one inode extent's blocks after the root's inode page.
    const uint32_t y = FreeRun(clean, Root(clean).page, bpe);
    ASSERT_NE(y, 0u) << volume;
    const auto mode_is = [](uint32_t mode) {
      return [mode](const std::string& replayed, const std::string&) { EXPECT_EQ(ModeOf(replayed), mode); };
    };
    const auto free_run = [=](uint32_t count) {
      return [=](const std::string& replayed) {
        for (uint32_t b = y; b < y + count; ++b) EXPECT_FALSE(BlockInUse(replayed, b)) << "block " << b;
      };
    };
    std::vector<uint8_t> data_lines(64, 0xAB);
    data_lines.insert(data_lines.end(), {0, 0, 4, 0});  // lines 0-3 of 16 bytes
    const auto redo_data_page = [=](const Log& log) {
      log.Append(data_lines, Descriptor(5, 0, kLogRedoPage, uint16_t(data_lines.size()), kFileset, 5, kKindData, 4,
                                        bpp, y));
      log.Append({}, Descriptor(5, 0, kLogCommit, 0));
    };
    const std::vector<Edge> edges = {
        {"a sync point of address 0 ends the walk: older records are not redone",
         [=](const std::string& i) {
           RedoRootMode(i, 7, m1, true);
           Log(i).Append({}, Descriptor(0, 0, kLogSyncPoint, 0, 0));
         },
         mode_is(original)},
        {"a sync point naming an older record: the walk ends after that record",
         [=](const std::string& i) {
           const int32_t redo = RedoRootMode(i, 7, m1, true);
           Log(i).Append({}, Descriptor(0, 0, kLogSyncPoint, 0, static_cast<uint32_t>(redo)));
         },
         mode_is(m1)},
        {"a transaction's first record closes it: an older record of the same id is skipped",
         [=](const std::string& i) {
           Log(i).Append({}, Descriptor(7, 0, kLogUpdateMap, 0, kFileset, 5, kLogAllocPxd, 1, bpe, y));
           RedoRootMode(i, 7, m2, true);
         },
         [=](const std::string& r, const std::string& c) {
           mode_is(m2)(r, c);
           free_run(bpe)(r);
         }},
        {"the newest decision about a block wins: a newer free over an older allocation",
         [=](const std::string& i) {
           MarkBlocksInUse(i, y, bpe);
           const Log log(i);
           log.Append({}, Descriptor(5, 0, kLogUpdateMap, 0, kFileset, 5, kLogAllocPxd, 1, bpe, y));
           log.Append({}, Descriptor(5, 0, kLogCommit, 0));
           log.Append({}, Descriptor(6, 0, kLogUpdateMap, 0, kFileset, 5, kLogFreePxd, 1, bpe, y));
           log.Append({}, Descriptor(6, 0, kLogCommit, 0));
         },
         [=](const std::string& r, const std::string&) { free_run(bpe)(r); }},
        {"a directory page redone by two records: the older one only where the newer did not reach",
         [=](const std::string& i) {
           const Log log(i);
           std::vector<uint8_t> older(4 * 32, 0xBB), newer(3 * 32, 0xAA);
           older.insert(older.end(), {11, 0, 4, 0});  // slots 11-14
           newer.insert(newer.end(), {10, 0, 3, 0});  // slots 10-12
           log.Append(older, Descriptor(5, 0, kLogRedoPage, uint16_t(older.size()), kFileset, 5, kKindDtree, 5, bpp, y));
           log.Append({}, Descriptor(5, 0, kLogCommit, 0));
           log.Append(newer, Descriptor(6, 0, kLogRedoPage, uint16_t(newer.size()), kFileset, 5, kKindDtree, 5, bpp, y));
           log.Append({}, Descriptor(6, 0, kLogCommit, 0));
         },
         [=](const std::string& r, const std::string&) {
           std::vector<uint8_t> expected(96, 0xAA);
           expected.insert(expected.end(), 64, 0xBB);
           EXPECT_EQ(ReadBytes(r, uint64_t{y} * v.block_size + 10 * 32, 160), expected);
         }},
        {"an xtree page: each entry from its newest record, older headers skipped",
         [=](const std::string& i) {
           const Log log(i);
           // Oldest first: a header, entry 7, entries 2-11, entries 6-7, a header.
           const std::vector<std::pair<uint16_t, std::vector<uint8_t>>> records = {
               {0, std::vector<uint8_t>(32, 0x11)}, {7, Xads(0xCC, 1)}, {2, Xads(0xBB, 10)},
               {6, Xads(0xAA, 2)}, {0, std::vector<uint8_t>(32, 0xEE)}};
           uint32_t tid = 20;
           for (const auto& [offset, lines] : records) {
             std::vector<uint8_t> data = lines;
             const uint16_t count = uint16_t(lines.size() / 16);
             data.insert(data.end(), {uint8_t(offset), 0, uint8_t(count), 0});
             log.Append(data, Descriptor(tid, 0, kLogRedoPage, uint16_t(data.size()), kFileset, 5, kKindXtree, 4,
                                         bpp, y));
             log.Append({}, Descriptor(tid++, 0, kLogCommit, 0));
           }
         },
         [=](const std::string& r, const std::string&) {
           // Header from the newest record; entries 2-5 from the record of
           // 2-11 (the newer one had redone 6-7), 6-7 from the newest, with
           // their new and extending flags cleared; 8-11 as they were.
           std::vector<uint8_t> expected(32, 0xEE);
           for (const std::vector<uint8_t>& part : {Xads(0xBB, 4), Xads(0xAA, 2), std::vector<uint8_t>(64, 0)})
             expected.insert(expected.end(), part.begin(), part.end());
           for (uint32_t e = 2; e < 8; ++e) expected[e * 16] = 0;
           EXPECT_EQ(ReadBytes(r, uint64_t{y} * v.block_size, 12 * 16), expected);
         }},
        {"an xtree page's last entry redone by a newer record bounds an older one",
         [=](const std::string& i) {
           const Log log(i);
           uint32_t tid = 30;
           for (const auto& [offset, lines] : std::vector<std::pair<uint16_t, std::vector<uint8_t>>>{
                    {250, Xads(0xBB, 6)}, {255, Xads(0xAA, 1)}}) {
             std::vector<uint8_t> data = lines;
             data.insert(data.end(), {uint8_t(offset), 0, uint8_t(lines.size() / 16), 0});
             log.Append(data, Descriptor(tid, 0, kLogRedoPage, uint16_t(data.size()), kFileset, 5, kKindXtree, 4,
                                         bpp, y));
             log.Append({}, Descriptor(tid++, 0, kLogCommit, 0));
           }
         },
         [=](const std::string& r, const std::string&) {
           std::vector<uint8_t> expected = Xads(0xBB, 5), last = Xads(0xAA, 1);
           expected.insert(expected.end(), last.begin(), last.end());
           for (uint32_t e = 0; e < 6; ++e) expected[e * 16] = 0;
           EXPECT_EQ(ReadBytes(r, uint64_t{y} * v.block_size + 250 * 16, 6 * 16), expected);
         }},
        {"an older record of an inode's first two lines after a newer base: only bytes 128-223 come from it",
         [=](const std::string& i) {
           const Root root(i);
           std::vector<uint8_t> lines = ReadBytes(i, root.byte, 256);
           PutLe32(lines.data() + ino::kMode, m2);
           std::fill(lines.begin() + 224, lines.end(), 0xEE);  // the root header, left alone
           lines.insert(lines.end(), {8, 0, 2, 0});
           Log(i).Append(lines, Descriptor(50, 0, kLogRedoPage, uint16_t(lines.size()), kFileset,
                                           kFilesetInodeMapInode, kKindInode, 7, 4, root.page));
           Log(i).Append({}, Descriptor(50, 0, kLogCommit, 0));
           RedoRootMode(i, 51, m1, true);
         },
         [=](const std::string& r, const std::string& c) {
           mode_is(m1)(r, c);
           EXPECT_EQ(ReadBytes(r, Root(r).byte + 128, 128), ReadBytes(c, Root(c).byte + 128, 128));
         }},
        {"an inode freed by a committed transaction: older records of its pages are not redone",
         [=](const std::string& i) {
           const Log log(i);
           const Root root(i);
           redo_data_page(log);  // of inode 5's page
           const int32_t first = log.Append({}, Descriptor(41, 0, kLogUpdateMap, 0, kFileset, 5, 0x0080, 0, 0, 0));
           std::vector<uint8_t> base(128, 0);
           PutLe32(base.data() + ino::kNumber, 5);  // links 0
           base.insert(base.end(), {20, 0, 1, 0});  // line 20: inode 5's base
           log.Append(base, Descriptor(41, static_cast<uint32_t>(first), kLogRedoPage, uint16_t(base.size()), kFileset,
                                       kFilesetInodeMapInode, kKindInode, 7, 4, root.page));
           log.Append({}, Descriptor(41, 0, kLogCommit, 0));
         },
         [=](const std::string& r, const std::string& c) {
           EXPECT_EQ(ReadBytes(r, uint64_t{y} * v.block_size, kPageSize),
                     ReadBytes(c, uint64_t{y} * v.block_size, kPageSize));
           EXPECT_EQ(Get32(r, Root(r).byte + 3 * kInodeSize + ino::kNumber), 5u);
         }},
        {"a free across a dmap boundary is split between the two dmaps",
         [=](const std::string& i) {
           ASSERT_EQ(FreeRun(i, kBlocksPerDmap - 2, 2), kBlocksPerDmap - 2);
           ASSERT_EQ(FreeRun(i, kBlocksPerDmap, 2), kBlocksPerDmap);
           MarkBlocksInUse(i, kBlocksPerDmap - 2, 4);
           Log(i).Append({}, Descriptor(5, 0, kLogUpdateMap, 0, kFileset, 5, kLogFreePxd, 1, 4, kBlocksPerDmap - 2));
           Log(i).Append({}, Descriptor(5, 0, kLogCommit, 0));
         },
         [=](const std::string& r, const std::string&) {
           for (uint32_t b = kBlocksPerDmap - 2; b < kBlocksPerDmap + 2; ++b)
             EXPECT_FALSE(BlockInUse(r, b)) << "block " << b;
         }},
        {"a data page is redone line by line",
         [=](const std::string& i) { redo_data_page(Log(i)); },
         [=](const std::string& r, const std::string&) {
           EXPECT_EQ(ReadBytes(r, uint64_t{y} * v.block_size, 64), std::vector<uint8_t>(64, 0xAB));
         }},
        {"no-redo of a data page: its older images are not redone",
         [=](const std::string& i) {
           const Log log(i);
           redo_data_page(log);
           log.Append({}, Descriptor(6, 0, kLogNoRedoPage, 0, kFileset, 5, kKindData, 0, bpp, y));
           log.Append({}, Descriptor(6, 0, kLogCommit, 0));
         },
         [=](const std::string& r, const std::string& c) {
           EXPECT_EQ(ReadBytes(r, uint64_t{y} * v.block_size, kPageSize),
                     ReadBytes(c, uint64_t{y} * v.block_size, kPageSize));
         }},
        {"no-redo of a directory's root: older root slots and inode bytes 256-383 are not redone",
         [=](const std::string& i) {
           const Log log(i);
           const Root root(i);
           std::vector<uint8_t> slots(64, 0xEE);
           slots.insert(slots.end(), {1, 0, 2, 0});  // root slots 1 and 2
           log.Append(slots, Descriptor(5, 0, kLogRedoPage, uint16_t(slots.size()), kFileset, kRootDirectoryInode,
                                        kKindBtreeRoot | kKindDtree, 5, bpp, root.page));
           std::vector<uint8_t> quarter(128, 0xEE);
           quarter.insert(quarter.end(), {10, 0, 1, 0});  // line 10: inode 2's bytes 256-383
           log.Append(quarter, Descriptor(5, 0, kLogRedoPage, uint16_t(quarter.size()), kFileset,
                                          kFilesetInodeMapInode, kKindInode, 7, bpp, root.page));
           log.Append({}, Descriptor(5, 0, kLogCommit, 0));
           log.Append({}, Descriptor(6, 0, kLogNoRedoPage, 0, kFileset, kRootDirectoryInode,
                                     kKindBtreeRoot | kKindDtree, 0, bpp, root.page));
           log.Append({}, Descriptor(6, 0, kLogCommit, 0));
         },
         [=](const std::string& r, const std::string& c) {
           EXPECT_EQ(ReadBytes(r, Root(r).byte + 128, 384), ReadBytes(c, Root(c).byte + 128, 384));
         }},
        {"no-redo of a directory page frees its blocks",
         [=](const std::string& i) {
           MarkBlocksInUse(i, y, bpp);
           Log(i).Append({}, Descriptor(5, 0, kLogNoRedoPage, 0, kFileset, 5, kKindDtree, 0, bpp, y));
           Log(i).Append({}, Descriptor(5, 0, kLogCommit, 0));
         },
         [=](const std::string& r, const std::string&) { free_run(bpp)(r); }},
        {"an inode extent a newer inode record decided: the IAG is left alone, the record's blocks freed",
         [=](const std::string& i) {
           MarkBlocksInUse(i, y, bpe);
           const Log log(i);
           log.Append({}, Descriptor(9, 0, kLogNoRedoInodeExtent, 0, kFileset, 0, 0, 0, bpe, y));
           log.Append({}, Descriptor(9, 0, kLogCommit, 0));
           RedoRootMode(i, 8, m1, true);
         },
         [=](const std::string& r, const std::string& c) {
           mode_is(m1)(r, c);
           free_run(bpe)(r);
           EXPECT_EQ(ReadBytes(r, IagExtentByte(r, 0), kPxdSize), ReadBytes(c, IagExtentByte(c, 0), kPxdSize));
         }},
        {"a record whose descriptor opens page 2 and whose data ends the last page: read across the wrap",
         [=](const std::string& i) {
           const Log log(i);
           const Root root(i);
           const uint32_t last = log.pages - 1;
           std::vector<uint8_t> data = ReadBytes(i, root.byte, 128);
           PutLe32(data.data() + ino::kMode, m1);
           data.insert(data.end(), {8, 0, 1, 0});
           const uint32_t data_at = logpage::kDataEnd - uint32_t(data.size()), sync_at = data_at - 36;
           WriteBytes(i, log.page(last) + data_at, data);
           WriteBytes(i, log.page(last) + sync_at, Descriptor(0, 0, kLogSyncPoint, 0, 0));
           const int32_t last_sequence = static_cast<int32_t>(Get32(i, log.page(last)));
           log.PutHeader(last, last_sequence, uint16_t(data_at), last_sequence, uint16_t(data_at));
           // Page 2 follows the last page: it holds the descriptor and the commit.
           const int32_t sequence = static_cast<int32_t>(Get32(i, log.page2()));
           ASSERT_GT(sequence, last_sequence);
           log.PutHeader(2, sequence, logpage::kDataStart, sequence, logpage::kDataStart);
           log.Append({}, Descriptor(7, 0, kLogRedoPage, uint16_t(data.size()), kFileset, kFilesetInodeMapInode,
                                     kKindInode, 7, 4, root.page));
           log.Append({}, Descriptor(7, 0, kLogCommit, 0));
         },
         mode_is(m1)},
        {"a torn page after the newest: read as empty, written back repaired",
         [=](const std::string& i) {
           RedoRootMode(i, 7, m1, true);
           const Log log(i);
           const int32_t sequence = static_cast<int32_t>(Get32(i, log.page2()));
           log.PutHeader(3, sequence + 1, 600, sequence, 700);
         },
         [=](const std::string& r, const std::string& c) {
           mode_is(m1)(r, c);
           const Log log(r);
           const uint32_t sequence = Get32(r, log.page2());
           EXPECT_EQ(Get32(r, log.page(3)), sequence);
           EXPECT_EQ(Get32(r, log.page(3) + logpage::kTrailerPage), sequence);
           EXPECT_EQ(ReadBytes(r, log.page(3) + logpage::kHeaderEor, 2), std::vector<uint8_t>({8, 0}));
           EXPECT_EQ(ReadBytes(r, log.page(3) + logpage::kTrailerEor, 2), std::vector<uint8_t>({8, 0}));
         }},
    };
    for (const Edge& e : edges) {
      SCOPED_TRACE(std::string(volume) + ": " + e.name);
      CopyImage(clean, copy_);
      e.write(copy_);
      Crash(copy_);
      CopyImage(copy_, twin_);
      const std::string before = orvik_test::Md5OfFile(twin_);
      ::Bitmap seen, replayed;
      EXPECT_EQ(orvik_test::CodeOf([&] { seen = BitmapOf(twin_); }), 0);
      EXPECT_EQ(orvik_test::Md5OfFile(twin_), before);
      ASSERT_EQ(Replay(copy_), 0);
      EXPECT_EQ(Get32(copy_, kPrimarySuperblockOffset + sb::kState), 0u);
      EXPECT_EQ(Get32(copy_, kSecondarySuperblockOffset + sb::kState), 0u);
      EXPECT_EQ(Get32(copy_, Log(copy_).super() + logsb::kState), kLogStateRedone);
      EXPECT_TRUE(FsckClean(copy_));
      EXPECT_EQ(orvik_test::CodeOf([&] { replayed = BitmapOf(copy_); }), 0);
      EXPECT_TRUE(SameBits(seen, replayed));
      e.expect(copy_, clean);
    }
  }
}

// Pages cached in the order 7, 3, 5, 4 (in pages) are written as two runs in
// block order, 3-5 and 7, each page with what the cache held.
TEST_F(JfsLogReplayEdges, CachedPagesAreWrittenInRunsOfBlockOrder) {
  for (const auto& [volume, clean] : Volumes(16 << 20, 16 << 20)) {
    SCOPED_TRACE(volume);
    CopyImage(clean, copy_);
    Common::Error error;
    std::unique_ptr<resizer::FileDisk> file(resizer::FileDisk::Open(copy_, true, 512, error));
    ASSERT_NE(file, nullptr);
    orvik_test::FaultInjectingDisk recorded(*file);
    std::unique_ptr<resizer::FSProcessor> p = resizer::CreateProcessor(resizer::kFSJFS);
    p->SetPlacement(&recorded, 512, 0, file->GetSectorCount(), nullptr, nullptr, nullptr, nullptr);
    p->ReadSuperblock();
    auto& jfs = dynamic_cast<resizer::JFSProcessor&>(*p);
    const uint32_t bpp = kPageSize / jfs.geometry().block_size;
    {
      resizer::JFSLogReplay replay(jfs, jfs.geometry());
      for (uint32_t page : {7u, 3u, 5u, 4u}) std::memset(replay.GetPage(page * bpp) + 100, int(0x50 + page), 16);
      replay.Commit();
    }
    using W = orvik_test::FaultInjectingDisk::WriteRecord;
    EXPECT_EQ(recorded.writes(), (std::vector<W>{{3 * 8, 3 * 8}, {7 * 8, 8}}));
    for (uint32_t page : {3u, 4u, 5u, 7u})
      EXPECT_EQ(ReadBytes(copy_, uint64_t{page} * kPageSize + 100, 16), std::vector<uint8_t>(16, uint8_t(0x50 + page)));
    EXPECT_EQ(ReadBytes(copy_, 6 * kPageSize, kPageSize), ReadBytes(clean, 6 * kPageSize, kPageSize));
  }
}

// The inode-map rebuild frees the blocks of every extent whose inodes are
// all free but whose descriptor still names blocks, while it holds that
// IAG's page: one dmap page after another enters the cache meanwhile, far
// more pages than the block map and inode map hold together. Run under the
// sanitizer, a page that moved or was freed under the rebuild is an error;
// the result shows every write reached the page the rebuild held.
TEST_F(JfsLogReplayEdges, MapRebuildHoldsAnInodeMapPageWhileTheCacheGrows) {
  for (const auto& [volume, clean] : Volumes(1ull << 30, 256 << 20)) {
    SCOPED_TRACE(volume);
    const VolumeFigures v(clean);
    const uint32_t bpe = kInodeExtentBytes / v.block_size, dmaps = DmapCount(v.blocks);
    ASSERT_GE(dmaps, 30u);
    CopyImage(clean, copy_);
    std::vector<std::pair<uint32_t, uint32_t>> runs;  // extent, its first block
    for (uint32_t e = 1; e < dmaps; ++e) {
      const uint32_t run = FreeRun(copy_, e * kBlocksPerDmap, bpe);
      if (run == 0 || run + bpe > v.blocks) continue;
      MarkBlocksInUse(copy_, run, bpe);
      WriteBytes(copy_, IagExtentByte(copy_, e), Pxd(bpe, run));
      runs.emplace_back(e, run);
    }
    ASSERT_GE(runs.size(), 28u);
    Crash(copy_);
    CopyImage(copy_, twin_);
    const std::string before = orvik_test::Md5OfFile(twin_);
    const ::Bitmap expected = BitmapOf(clean);
    EXPECT_TRUE(SameBits(BitmapOf(twin_), expected));
    EXPECT_EQ(orvik_test::Md5OfFile(twin_), before);
    ASSERT_EQ(Replay(copy_), 0);
    EXPECT_TRUE(FsckClean(copy_));
    EXPECT_TRUE(SameBits(BitmapOf(copy_), expected));
    for (const auto& [e, run] : runs) {
      EXPECT_EQ(Get32(copy_, IagExtentByte(copy_, e) + 4), 0u) << "extent " << e;
      EXPECT_FALSE(BlockInUse(copy_, run)) << "extent " << e;
    }
  }
}

// The maps rebuilt from mkfs.jfs's own log are mkfs.jfs's maps byte for byte
// at sizes of one and several dmaps, a last allocation group cut short, and
// more than 2^23 blocks (a level-1 dmap control page over two level-0 pages).
TEST_F(JfsLogReplayEdges, FormattersMapsAreRebuiltByteForByteAtEverySize) {
  for (const uint64_t mib : {40ull, 100ull, 1100ull, 33000ull}) {
    SCOPED_TRACE(std::to_string(mib) + " MiB");
    const std::string clean = dir_.Join("clean.img");
    jfs_test::MakeJfs(clean, mib << 20, "SIZES");
    CopyImage(clean, copy_);
    Crash(copy_);
    ASSERT_EQ(Replay(copy_), 0);
    // The secondary superblock becomes the primary's copy.
    WriteBytes(clean, kSecondarySuperblockOffset, ReadBytes(clean, kPrimarySuperblockOffset, kPageSize));
    // Every map lies in the first 8 MiB; then the inline log. (Whole-file
    // digests of the largest image would read 32 GiB.)
    const VolumeFigures v(clean);
    EXPECT_TRUE(ReadBytes(copy_, 0, 8 << 20) == ReadBytes(clean, 0, 8 << 20));
    EXPECT_TRUE(ReadBytes(copy_, v.log_start, uint64_t{v.log_pages} * kPageSize) ==
                ReadBytes(clean, v.log_start, uint64_t{v.log_pages} * kPageSize));
    if (mib == 33000) {
      EXPECT_GT(v.blocks, 0x800000u);
    } else {
      EXPECT_EQ(orvik_test::Md5OfFile(copy_), orvik_test::Md5OfFile(clean));
    }
  }
}

}  // namespace
