// The remap table's merge, the remapping disk's reads and replay, and the block cache's write-back rules.
#include "engine/block_writer.h"
#include "engine/engine_errors.h"
#include "engine/fs_processor.h"
#include "engine/remap_table.h"
#include "plain_processor.h"
#include "support/memory_disk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace {

using namespace resizer;

TEST(RemapTableTest, MergeKeepsTheNewestMappingAndHonoursRemovals) {
  const struct {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> adds;  // (home, mapped) in order, mapped all ones = removal
    std::vector<std::pair<uint32_t, uint32_t>> expected;
  } cases[] = {
      {"newest wins", {{5, 100}, {5, 200}}, {{5, 200}}},
      {"removal", {{5, 100}, {5, RemapTable::kNone}}, {}},
      {"removal of unmapped block", {{7, 70}, {9, RemapTable::kNone}}, {{7, 70}}},
      {"sorted", {{9, 1}, {3, 2}, {6, 3}}, {{3, 2}, {6, 3}, {9, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemapTable t;
    for (const auto& a : c.adds) t.AddPending(a.first, a.second, 0);
    t.Merge();
    ASSERT_EQ(t.GetSortedCount(), c.expected.size());
    for (size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(t.GetKey(static_cast<uint32_t>(i)), c.expected[i].first);
      EXPECT_EQ(t.GetMapped(static_cast<uint32_t>(i)), c.expected[i].second);
    }
  }
  RemapTable t;
  t.AddPending(5, 100, 0);
  t.Merge();
  t.AddPending(5, RemapTable::kNone, 0);  // a later merge removes an older mapping
  t.Merge();
  uint32_t mapped = 0;
  uint8_t flag = 1;
  EXPECT_EQ(t.Find(6, mapped, flag), RemapTable::kNone);
  EXPECT_EQ(mapped, RemapTable::kNone);
  EXPECT_EQ(flag, 0);
  EXPECT_THROW(t.GetKey(0), Common::Error);
}

// Many merges of random records (repeats, removals, records below, between
// and above the sorted ones) against a std::map model of the same rules.
TEST(RemapTableTest, RepeatedMergesAgreeWithAModelAndCopiesAreIndependent) {
  std::mt19937 random(15);
  RemapTable t;
  std::map<uint32_t, std::pair<uint32_t, uint8_t>> model;
  for (int commit = 0; commit < 300; ++commit) {
    std::map<uint32_t, std::pair<uint32_t, uint8_t>> latest;
    std::set<uint32_t> removed;
    const int n = static_cast<int>(random() % 12);
    for (int k = 0; k < n; ++k) {
      const uint32_t home = random() % 500;
      if (random() % 5 == 0) {
        t.AddPending(home, RemapTable::kNone, 0);
        removed.insert(home);
      } else {
        const uint32_t mapped = random() % 100000;
        const uint8_t flag = static_cast<uint8_t>(random() % 2);
        t.AddPending(home, mapped, flag);
        latest[home] = {mapped, flag};
      }
    }
    t.AddPending(RemapTable::kNone, 7, 0);  // a record without a home block is never kept
    t.Merge();
    for (const auto& l : latest) model[l.first] = l.second;
    for (uint32_t r : removed) model.erase(r);  // a removal wins within its merge
    ASSERT_EQ(t.GetSortedCount(), model.size()) << commit;
    ASSERT_EQ(t.GetPendingCount(), 0u);
    uint32_t i = 0;
    for (const auto& m : model) {
      ASSERT_EQ(t.GetKey(i), m.first) << commit;
      ASSERT_EQ(t.GetMapped(i), m.second.first) << commit;
      ASSERT_EQ(t.GetFlag(i), m.second.second) << commit;
      ++i;
    }
  }
  // A copy holds its own records: the original keeps its table when the copy
  // is taken over by a remapping disk, and changes to either stay apart.
  orvik_test::MemoryDisk disk(512, 64);
  RemapTable copy(t);
  copy.AddPending(499, 1, 0);
  t.AddPending(0, 2, 0);  // pending records are copied too
  RemapTable second;
  second = t;
  BlockRemapDisk remap(&disk, 0, 1, copy);
  EXPECT_EQ(copy.GetSortedCount(), 0u);
  EXPECT_EQ(remap.table().GetSortedCount(), model.size());
  EXPECT_EQ(remap.table().GetPendingCount(), 1u);
  EXPECT_EQ(t.GetSortedCount(), model.size());
  EXPECT_EQ(second.GetPendingCount(), 1u);
  second.Merge();
  uint32_t mapped = 0;
  uint8_t flag = 0;
  EXPECT_EQ(second.Find(0, mapped, flag), 0u);
  EXPECT_EQ(mapped, 2u);
  EXPECT_EQ(t.GetPendingCount(), 1u);
}

// A read that ends inside the block just before a remapped block returns
// exactly the sectors asked for, from the volume, and never writes past the
// caller's buffer.
TEST(BlockRemapDiskTest, ReadEndingJustBeforeARemappedBlockStaysInItsBuffer) {
  orvik_test::MemoryDisk disk(512, 400);
  for (uint64_t s = 0; s < 400; ++s) std::memset(disk.SectorData(s), static_cast<int>(s & 0xFF), 512);
  const struct {
    uint64_t first;  // sector relative to the volume at 100, blocks of 8 sectors
    uint64_t count;
  } cases[] = {{8, 7}, {14, 1}, {9, 6}, {0, 15}, {15, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first * 100 + c.count);
    RemapTable table;
    table.AddPending(2, 30, 0);  // block 2 = volume sectors 16..23
    table.Merge();
    BlockRemapDisk remap(&disk, 100, 8, table);
    std::vector<uint8_t> buffer((c.count + 16) * 512, 0xA5);
    ASSERT_EQ(remap.Op(Fdisk::DiskOp::Read, 100 + c.first, buffer.data(), c.count).GetCode(), 0);
    for (uint64_t i = 0; i < c.count; ++i)
      EXPECT_EQ(buffer[i * 512], static_cast<uint8_t>(100 + c.first + i)) << i;
    for (size_t i = c.count * 512; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xA5) << "written past the end at " << i;
  }
}

TEST(BlockRemapDiskTest, ReadsJournalCopiesAndReplaysThemHome) {
  orvik_test::MemoryDisk disk(512, 400);
  for (uint64_t s = 0; s < 400; ++s) std::memset(disk.SectorData(s), static_cast<int>(s & 0xFF), 512);
  RemapTable table;
  table.AddPending(2, 30, 0);  // block 2 (sectors 116..123 of the volume at 100) <- block 30
  table.AddPending(3, 31, 1);  // escaped
  table.Merge();
  BlockRemapDisk remap(&disk, 100, 8, table);
  EXPECT_EQ(table.GetSortedCount(), 0u);  // taken over
  AlignedBuffer buffer(512 * 16, 512);
  // 3 sectors from 2 sectors into block 2: sectors 2..4 of the journal copy.
  ASSERT_EQ(remap.Op(Fdisk::DiskOp::Read, 100 + 16 + 2, buffer.Get(), 3).GetCode(), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(buffer.Get()[i * 512], static_cast<uint8_t>(100 + 240 + 2 + i)) << i;
  // A read across an unmapped and the mapped block.
  ASSERT_EQ(remap.Op(Fdisk::DiskOp::Read, 100 + 14, buffer.Get(), 4).GetCode(), 0);
  EXPECT_EQ(buffer.Get()[0], 114);
  EXPECT_EQ(buffer.Get()[2 * 512], static_cast<uint8_t>(340));
  // The escaped copy cannot be read on the plain disk; errors come back as values.
  EXPECT_EQ(remap.Op(Fdisk::DiskOp::Read, 100 + 24, buffer.Get(), 8).GetCode(), kInternalError);
  EXPECT_EQ(remap.Op(Fdisk::DiskOp::Read, 50, buffer.Get(), 1).GetCode(), kInternalError);
  EXPECT_EQ(remap.Op(Fdisk::DiskOp::Write, 100, buffer.Get(), 1).GetCode(), kInternalError);

  RemapTable plain;
  plain.AddPending(2, 30, 0);
  plain.AddPending(4, 31, 0);
  plain.Merge();
  BlockRemapDisk replayer(&disk, 100, 8, plain);
  ASSERT_EQ(replayer.Replay().GetCode(), 0);
  EXPECT_EQ(disk.SectorData(116)[0], static_cast<uint8_t>(340));
  EXPECT_EQ(disk.SectorData(132)[0], static_cast<uint8_t>(348));
  EXPECT_EQ(replayer.table().GetSortedCount(), 0u);
}

using CacheProcessor = engine_test::PlainProcessor;

// A memory disk that notes the first sector of every write, in order.
class WriteLog final : public orvik_test::MemoryDisk {
 public:
  using MemoryDisk::MemoryDisk;
  Common::Error Op(Fdisk::DiskOp op, uint64_t sector, void* buffer, uint64_t count) override {
    if (op == Fdisk::DiskOp::Write) written.push_back(sector);
    return MemoryDisk::Op(op, sector, buffer, count);
  }
  std::vector<uint64_t> written;
};

TEST(BlockCacheTest, WritesBackInKeyOrderAndNeverLosesAWrite) {
  orvik_test::MemoryDisk disk(512, 64);
  CacheProcessor p;
  p.SetPlacement(&disk, 0, 0, 64, nullptr, nullptr, nullptr, nullptr);
  {
    BlockCache cache(p, 4);
    // Dirtied again after a wrap: must reach the disk before its record is reused.
    cache.Get(0, 1)[0] = 'a';
    for (uint32_t b = 1; b < 4; ++b) cache.Get(b, BlockCache::kCleanKey);  // wraps: block 0 written
    cache.Get(0, 2)[0] = 'b';  // a hit, dirty again
    cache.Get(0, BlockCache::kCleanKey);  // a clean fetch does not make it clean
    for (uint32_t b = 10; b < 14; ++b) cache.Get(b, BlockCache::kCleanKey);  // reuses every record
    EXPECT_EQ(disk.SectorData(0)[0], 'b');
  }
  {
    BlockCache cache(p, 4);
    for (uint32_t b = 0; b < 3; ++b) cache.Lock(cache.Get(b, BlockCache::kCleanKey) ? b : b, true);
    cache.Get(5, BlockCache::kCleanKey);
    EXPECT_THROW(cache.Lock(5, true), Common::Error);  // a fourth lock of four
    // Locked records are never reused.
    std::memcpy(cache.Get(0, BlockCache::kCleanKey), "keep", 4);
    cache.Get(6, BlockCache::kCleanKey);
    cache.Get(7, BlockCache::kCleanKey);
    EXPECT_EQ(0, memcmp(cache.Get(0, BlockCache::kCleanKey), "keep", 4));
  }
  {
    // Keys 7, 3, 5 are written in the order 3, 5, 7; the clean block never.
    WriteLog log(512, 64);
    CacheProcessor q;
    q.SetPlacement(&log, 0, 0, 64, nullptr, nullptr, nullptr, nullptr);
    BlockCache cache(q, 4);
    cache.Get(20, 7);
    cache.Get(21, 3);
    cache.Get(22, 5);
    cache.Get(23, BlockCache::kCleanKey);  // the wrap flushes
    EXPECT_EQ(log.written, (std::vector<uint64_t>{21, 22, 20}));
    log.written.clear();
    cache.Flush();  // keys stay: the same blocks again, in the same order
    EXPECT_EQ(log.written, (std::vector<uint64_t>{21, 22, 20}));
  }
}

}  // namespace
