// Reiser4 wandered logs written into mkfs.reiser4 images: replay home checked by fsck.reiser4, marking for a copy that leaves the source unchanged, and damaged, looping and misplaced logs.
#include "fs/reiser4/reiser4_processor.h"

#include "engine/engine_errors.h"
#include "foundation/common/byte_order.h"
#include "support/build_paths.h"
#include "support/image_files.h"
#include "support/memory_disk.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

using orvik_test::RunTool;
using orvik_test::RunToolOk;
using orvik_test::ScratchDir;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kB = 4096;
constexpr uint64_t kImageBytes = uint64_t{64} << 20;

std::string Orvik() { return orvik_test::BuildPath("orvik"); }
std::string Sha(const std::string& path) { return RunToolOk({"sha256sum", path}).substr(0, 64); }

struct Pair {
  uint32_t home, wandered;
};
struct Record {
  uint32_t block;
  std::vector<Pair> pairs;
  bool damaged = false;  // no record magic
};
struct Transaction {
  uint32_t head;
  std::vector<Record> records;
  uint32_t previous = 0xFFFFFFFFu;  // default: the transaction before it in the list
};

// Writes the transactions (oldest first) as the log holds them after a
// crash: heads, records and wandered blocks written, the header naming the
// newest head, the footer left at the last flushed. The on-disk bitmaps are
// the ones before the transactions (their new contents travel in the log),
// so they mark none of the log's blocks used: only the marking keeps them.
void WriteLog(Bytes& b, const std::vector<Transaction>& log) {
  const uint8_t* format = b.data() + 17 * kB;
  const uint64_t free = Common::Le64(format + 8), oid = Common::Le64(format + 24), files = Common::Le64(format + 32);
  uint64_t previous = Common::Le64(b.data() + 20 * kB);
  for (size_t t = 0; t < log.size(); ++t) {
    const Transaction& tx = log[t];
    uint8_t* head = b.data() + tx.head * kB;
    std::memset(head, 0, kB);
    std::memcpy(head, "TxMagic4", 8);
    Common::PutLe64(head + 8, t + 1);
    Common::PutLe32(head + 16, static_cast<uint32_t>(tx.records.size()));
    Common::PutLe64(head + 24, tx.previous != 0xFFFFFFFFu ? tx.previous : previous);
    Common::PutLe64(head + 32, tx.records.empty() ? tx.head : tx.records[0].block);
    Common::PutLe64(head + 40, free);
    Common::PutLe64(head + 48, files);
    Common::PutLe64(head + 56, oid);
    for (size_t r = 0; r < tx.records.size(); ++r) {
      uint8_t* rec = b.data() + tx.records[r].block * kB;
      std::memset(rec, 0, kB);
      std::memcpy(rec, tx.records[r].damaged ? "LogMagcX" : "LogMagc4", 8);
      Common::PutLe32(rec + 8, static_cast<uint32_t>(t + 1));
      Common::PutLe32(rec + 12, static_cast<uint32_t>(tx.records.size()));
      Common::PutLe32(rec + 16, static_cast<uint32_t>(r));
      Common::PutLe64(rec + 24, r + 1 < tx.records.size() ? tx.records[r + 1].block : tx.head);
      for (size_t i = 0; i < tx.records[r].pairs.size(); ++i) {
        Common::PutLe64(rec + 32 + 16 * i, tx.records[r].pairs[i].home);
        Common::PutLe64(rec + 40 + 16 * i, tx.records[r].pairs[i].wandered);
      }
    }
    previous = tx.head;
  }
  Common::PutLe64(b.data() + 19 * kB, previous);
}

// New contents the checker accepts, in the wandered blocks the log names:
// the master superblock and its backup with another label, the root node
// with a pattern in its free middle.
void WriteWandered(Bytes& b, const std::vector<Transaction>& log) {
  std::memcpy(b.data() + 1002 * kB, b.data() + 16 * kB, kB);
  std::memcpy(b.data() + 1003 * kB, b.data() + 22 * kB, kB);
  std::memcpy(b.data() + 1002 * kB + 36, "replayed\0\0\0\0\0\0\0\0", 16);
  std::memcpy(b.data() + 1003 * kB + 37, "replayed\0\0\0\0\0\0\0\0", 16);
  for (uint32_t w : {1104u, 1204u}) {
    std::memcpy(b.data() + w * kB, b.data() + 23 * kB, kB);
    std::memset(b.data() + w * kB + 2000, static_cast<int>(w & 0xFF), 16);
  }
  for (uint32_t w : {1002u, 1003u, 1104u, 1204u}) {
    bool named = false;
    for (const Transaction& tx : log)
      for (const Record& r : tx.records)
        for (const Pair& pair : r.pairs) named = named || pair.wandered == w;
    if (!named) std::memset(b.data() + w * kB, 0, kB);
  }
}

const Record kLabelRecord{1001, {{16, 1002}, {22, 1003}}};

struct LogCase {
  const char* name;
  std::vector<Transaction> log;
  int replay_status;                // orvik replay's exit status
  std::vector<uint32_t> kept;       // log blocks a copy keeps
  std::vector<uint32_t> homes;      // home blocks written (the wandered partner follows)
  std::vector<uint32_t> untouched;  // home blocks the replay must leave
  uint32_t footer;                  // the footer after the replay
};

// A transaction of `n` records that name no pair, from block `first` on.
Transaction EmptyRecords(uint32_t head, uint32_t first, uint32_t n) {
  Transaction tx{head, {}};
  for (uint32_t i = 0; i < n; ++i) tx.records.push_back(Record{first + i, {}});
  return tx;
}

const LogCase kCases[] = {
    {"one transaction",
     {{1000, {{1001, {{16, 1002}, {22, 1003}, {23, 1104}}}}}},
     0, {1000, 1001, 1002, 1003, 1104}, {16, 1002, 22, 1003, 23, 1104}, {}, 1000},
    {"two transactions",
     {{1000, {kLabelRecord}}, {1100, {{1101, {{23, 1104}}}}}},
     0, {1000, 1001, 1002, 1003, 1100, 1101, 1104}, {16, 1002, 22, 1003, 23, 1104}, {}, 1100},
    {"a damaged middle transaction",
     {{1000, {kLabelRecord}}, {1100, {{1101, {{23, 1104}}, true}}}, {1200, {{1201, {{23, 1204}}}}}},
     1, {1000, 1001, 1002, 1003}, {16, 1002, 22, 1003}, {23}, 1000},
    // The older transaction fails (one home block, two wandered copies), and
    // with it everything newer: nothing is written.
    {"one home block with two wandered copies",
     {{1000, {{1001, {{23, 1104}}}}}, {1100, {{1101, {{23, 1204}}}}}},
     1, {}, {}, {23}, 0},
    {"one home block with the same wandered copy twice",
     {{1000, {{1001, {{23, 1104}}}}}, {1100, {{1101, {{23, 1104}, {16, 1002}, {22, 1003}}}}}},
     0, {1000, 1001, 1100, 1101, 1104}, {16, 1002, 22, 1003, 23, 1104}, {}, 1100},
    // More log blocks than the cache holds: marking still writes nothing.
    {"a transaction of 140 records", {EmptyRecords(1000, 2000, 140), {1100, {kLabelRecord}}},
     0, {1000, 2000, 2139, 1100}, {16, 1002, 22, 1003}, {23}, 1100},
    {"a wandered block in the fixed area",
     {{1000, {{1001, {{23, 21}}}}}}, 1, {}, {}, {23}, 0},
};

TEST(Reiser4LogReplay, ReplayAndMarkedCopyGiveTheSameVolume) {
  ScratchDir dir;
  const std::string pristine_path = dir.Join("p.img");
  orvik_test::MakeImage(pristine_path, kImageBytes);
  ASSERT_EQ(RunTool({"mkfs.reiser4", "-y", "-f", "-L", "before", pristine_path}).status, 0);
  const Bytes pristine = orvik_test::ReadBytes(pristine_path, 0, kImageBytes);
  for (const LogCase& c : kCases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = pristine;
    WriteWandered(bytes, c.log);
    WriteLog(bytes, c.log);
    const std::string source = dir.Join("s.img"), copy = dir.Join("c.img");
    orvik_test::WriteFile(source, bytes);

    // Marking: heads, records and wandered blocks used, home blocks free,
    // nothing written.
    orvik_test::MemoryDisk disk(512, bytes);
    resizer::Reiser4Processor p;
    p.SetPlacement(&disk, 0, 0, disk.GetSectorCount(), nullptr, nullptr, nullptr, nullptr);
    p.ReadSuperblock();
    p.ReadControlStructures(0, nullptr);
    Bitmap used;
    p.GetBitmap(used);
    EXPECT_EQ(disk.writes(), 0u);
    for (uint32_t b : c.kept) EXPECT_TRUE(used.Test(b)) << b;
    for (size_t i = 0; i < c.homes.size(); i += 2) {
      if (c.homes[i] >= 22) {
        EXPECT_FALSE(used.Test(c.homes[i])) << c.homes[i];
      }
    }

    // A check names dropped transactions as damage.
    EXPECT_EQ(RunTool({Orvik(), "check", source}).status, c.replay_status == 0 ? 8 : 4);
    const std::string before = Sha(source);
    orvik_test::MakeImage(copy, kImageBytes);
    RunToolOk({Orvik(), "copy", source, copy});
    const std::string image = dir.Join("i.img");
    RunToolOk({Orvik(), "image", source, image});
    EXPECT_EQ(Sha(source), before);
    EXPECT_EQ(Sha(image), Sha(copy));
    // The copy holds only the kept history, and its journal header names no
    // more: its newest kept transaction (the one the source's replay ends
    // with), or the last flushed one. Its check then finds nothing dropped.
    EXPECT_EQ(Common::Le64(orvik_test::ReadBytes(copy, 19 * kB, 8).data()), c.footer);
    EXPECT_EQ(RunTool({Orvik(), "check", copy}).status, 8);

    EXPECT_EQ(RunTool({Orvik(), "replay", source}).status, c.replay_status);
    EXPECT_EQ(RunTool({Orvik(), "replay", copy}).status, 0);
    // The replayed copy equals the replayed source but for the journal
    // header and the blocks of the dropped transactions, which it never held.
    const Bytes replayed = orvik_test::ReadBytes(source, 0, kImageBytes);
    const Bytes replayed_copy = orvik_test::ReadBytes(copy, 0, kImageBytes);
    std::vector<bool> skip(kImageBytes / kB, false);
    skip[19] = true;
    for (const Transaction& tx : c.log) {
      if (std::find(c.kept.begin(), c.kept.end(), tx.head) != c.kept.end()) continue;
      skip[tx.head] = true;
      for (const Record& r : tx.records) {
        skip[r.block] = true;
        for (const Pair& pair : r.pairs) skip[pair.wandered] = pair.wandered >= 22 || skip[pair.wandered];
      }
    }
    for (uint64_t b = 0; b < kImageBytes / kB; ++b) {
      if (skip[b]) continue;
      EXPECT_TRUE(std::equal(replayed.begin() + b * kB, replayed.begin() + (b + 1) * kB, replayed_copy.begin() + b * kB))
          << "the copy replays to other bytes in block " << b;
    }
    // fsck.reiser4 writes the journal blocks it checks: it runs last.
    const orvik_test::ToolResult copy_fsck = RunTool({"fsck.reiser4", "--check", "--yes", copy});
    EXPECT_EQ(copy_fsck.status, 0) << copy_fsck.out << copy_fsck.err;
    for (size_t i = 0; i < c.homes.size(); i += 2)
      EXPECT_TRUE(std::equal(replayed.begin() + c.homes[i] * kB, replayed.begin() + (c.homes[i] + 1) * kB,
                             bytes.begin() + c.homes[i + 1] * kB))
          << c.homes[i];
    for (uint32_t home : c.untouched)
      EXPECT_TRUE(std::equal(replayed.begin() + home * kB, replayed.begin() + (home + 1) * kB,
                             bytes.begin() + home * kB))
          << home;
    EXPECT_EQ(Common::Le64(replayed.data() + 20 * kB), c.footer);
    if (c.replay_status != 0) continue;
    EXPECT_EQ(Common::Le64(replayed.data() + 20 * kB), Common::Le64(replayed.data() + 19 * kB));
    const orvik_test::ToolResult fsck = RunTool({"fsck.reiser4", "--check", "--yes", source});
    EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
    if (c.homes[0] == 16) {
      EXPECT_NE(RunToolOk({"debugfs.reiser4", source}).find("label:\t\treplayed"), std::string::npos);
    }
    // A replayed log is clean: a second replay writes nothing.
    const std::string done = Sha(source);
    RunToolOk({Orvik(), "replay", source});
    EXPECT_EQ(Sha(source), done);
  }
}

// A previous-transaction chain that loops, or a head that is not one, is
// refused before anything is written, by the replay and by the marking.
TEST(Reiser4LogReplay, LoopingOrMisplacedChainWritesNothing) {
  ScratchDir dir;
  const std::string image = dir.Join("v.img");
  orvik_test::MakeImage(image, kImageBytes);
  ASSERT_EQ(RunTool({"mkfs.reiser4", "-y", "-f", image}).status, 0);
  const Bytes pristine = orvik_test::ReadBytes(image, 0, kImageBytes);
  struct Chain {
    const char* name;
    std::vector<Transaction> log;
    uint64_t header;  // 0: the newest head
  };
  const Chain chains[] = {
      {"a loop of two heads", {{1000, {kLabelRecord}, 1100}, {1100, {{1101, {{23, 1104}}}}}}, 0},
      {"a head that points to itself", {{1000, {kLabelRecord}, 1000}}, 0},
      {"a head in the fixed area", {{1000, {kLabelRecord}}}, 21},
      {"a head beyond the volume", {{1000, {kLabelRecord}}}, 1u << 20},
  };
  for (const Chain& c : chains) {
    SCOPED_TRACE(c.name);
    Bytes bytes = pristine;
    WriteWandered(bytes, c.log);
    WriteLog(bytes, c.log);
    if (c.header != 0) Common::PutLe64(bytes.data() + 19 * kB, c.header);
    orvik_test::WriteFile(image, bytes);
    const std::string before = Sha(image);
    const orvik_test::ToolResult r = RunTool({Orvik(), "replay", image});
    EXPECT_EQ(Sha(image), before);
    EXPECT_NE(r.status, 0);
    EXPECT_NE((r.out + r.err).find("Log replay: invalid log format"), std::string::npos) << r.out << r.err;
    EXPECT_NE(RunTool({Orvik(), "bitmap", image}).status, 0);
    EXPECT_EQ(Sha(image), before);
  }
}

}  // namespace
