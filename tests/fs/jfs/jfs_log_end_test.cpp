// The end of a JFS inline log as the log reader finds it equals the end jfs_logdump reports, on fresh logs of both formatters and on written logs: records over several pages, a newest page holding only a record's beginning, wraps, and a torn page.
#include "fs/jfs/jfs_log.h"
#include "fs/jfs/jfs_processor.h"
#include "fs/jfs/jfs_structures.h"
#include "tests/fs/jfs/jfs_log_end_support.h"
#include "tests/fs/jfs/jfs_test_support.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace resizer::jfs;
using jfs_test::Get32;
using orvik_test::ScratchDir;

// Writes log pages of a 4 KiB-block volume: header and trailer sequence
// numbers and eor, and a sync-point descriptor ending at the eor when one
// ends in the page.
struct LogPages {
  std::string image;
  uint64_t start = 0;
  uint32_t pages = 0;
  explicit LogPages(const std::string& i) : image(i) {
    start = uint64_t{Get32(i, kPrimarySuperblockOffset + sb::kLogExtent + 4)} * kPageSize;
    pages = Get32(i, start + kPageSize + logsb::kSize);
  }
  void Put(uint32_t page, int32_t sequence, uint16_t eor, int32_t trailer_sequence) const {
    std::vector<uint8_t> p(kPageSize, 0);
    PutLe32(p.data() + logpage::kHeaderPage, static_cast<uint32_t>(sequence));
    PutLe16(p.data() + logpage::kHeaderEor, eor);
    PutLe32(p.data() + logpage::kTrailerPage, static_cast<uint32_t>(trailer_sequence));
    PutLe16(p.data() + logpage::kTrailerEor, eor);
    if (eor >= logpage::kDataStart + kRecordDescriptorBytes) {
      uint8_t* d = p.data() + eor - kRecordDescriptorBytes;
      PutLe16(d + 8, kLogSyncPoint);
      PutLe32(d + 16, page * kPageSize + eor);
    }
    orvik_test::WriteBytes(image, start + uint64_t{page} * kPageSize, p);
  }
  void Put(uint32_t page, int32_t sequence, uint16_t eor) const { Put(page, sequence, eor, sequence); }
};

// A log written for the reader, and, where jfs_logdump cannot read that log
// without writing (it rewrites a torn page and gives up on a read-only
// image), the log as repaired for the peer.
struct EndCase {
  const char* name;
  std::function<void(const LogPages&)> write;
  std::function<void(const LogPages&)> peer_write = nullptr;
};

class JfsLogEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!orvik_test::HaveTool("mkfs.jfs") || !orvik_test::HaveTool("jfs_logdump")) GTEST_SKIP() << "jfsutils missing";
    jfs_test::MakeJfs(mkfs_, 64 << 20, "END");
    orvik_test::MakeImage(ours_, 64 << 20);
    orvik_test::RunToolOk({jfs_test::Orvik(), "format", "jfs", ours_});
  }
  ScratchDir dir_;
  const std::string mkfs_ = dir_.Join("mkfs.img"), ours_ = dir_.Join("ours.img"), copy_ = dir_.Join("copy.img");
};

TEST_F(JfsLogEnd, TheReaderFindsTheEndJfsLogdumpReports) {
  const std::vector<EndCase> cases = {
      {"fresh", [](const LogPages&) {}},
      {"records over three pages",
       [](const LogPages& l) {
         l.Put(3, 1001, 3000);
         l.Put(4, 1002, 100);
       }},
      {"newest page holds only a record's beginning",
       [](const LogPages& l) {
         l.Put(3, 1001, 2000);
         l.Put(4, 1002, logpage::kDataStart);
       }},
      {"wrapped, end in the middle",
       [](const LogPages& l) {
         for (uint32_t p = 2; p < l.pages; ++p)
           l.Put(p, p <= 100 ? int32_t(5000 + p) : int32_t(5000 + p - (l.pages - 2)), p == 100 ? 500 : 4000);
       }},
      {"wrapped, end on the last page",
       [](const LogPages& l) {
         for (uint32_t p = 2; p < l.pages; ++p) l.Put(p, int32_t(7000 + p), p + 1 == l.pages ? 1200 : 3000);
       }},
      {"wrapped, newest first page holds only a record's beginning",
       [](const LogPages& l) {
         for (uint32_t p = 3; p < l.pages; ++p) l.Put(p, int32_t(9000 + p), p + 1 == l.pages ? 700 : 3000);
         l.Put(2, int32_t(9000 + l.pages), logpage::kDataStart);
       }},
      {"torn newest page, read as its repair: the smaller number, no record end",
       [](const LogPages& l) {
         l.Put(3, 1001, 2000);
         l.Put(4, 1003, 900, 1002);
       },
       [](const LogPages& l) {
         l.Put(3, 1001, 2000);
         l.Put(4, 1002, logpage::kDataStart);
       }},
  };
  for (const std::string& made : {mkfs_, ours_}) {
    for (const EndCase& c : cases) {
      orvik_test::RunToolOk({"cp", "--sparse=always", made, copy_});
      if (c.peer_write) c.peer_write(LogPages(copy_));
      else c.write(LogPages(copy_));
      const int64_t peer = jfs_test::LogdumpLogEnd(dir_, copy_);
      if (c.peer_write) c.write(LogPages(copy_));
      ASSERT_GE(peer, 0) << c.name;
      EXPECT_EQ(jfs_test::ReaderLogEnd(copy_), peer) << c.name << (made == ours_ ? " (orvik format)" : " (mkfs.jfs)");
    }
  }
}

}  // namespace
