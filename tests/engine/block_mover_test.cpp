// The block mover on in-memory disks and image files: in-place moves up and down by whole and part blocks equal the expected layout and a copy to another disk, through buffers and inside the kernel; order, cancel and counting rules.
#include "engine/block_mover.h"

#include "engine/engine_errors.h"
#include "engine/file_disk.h"
#include "engine/progress.h"
#include "error_text.h"
#include "plain_processor.h"
#include "support/fault_injecting_disk.h"
#include "support/image_files.h"
#include "support/memory_disk.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace resizer;
using engine_test::ExpectInternalError;
using engine_test::PlainProcessor;

TranslationRun Moved(uint64_t old_first, uint64_t new_first, uint64_t length) {
  return {BlockIndex(old_first), BlockIndex(new_first), length};
}

void Fill(std::vector<uint8_t>& bytes, uint32_t seed) {
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((i * 2654435761u + seed) >> 13);
}

// Places `p` on `disk` from `start` to the disk's end, with `block_bytes` blocks.
void Place(PlainProcessor& p, Fdisk::SimpleDisk& disk, uint64_t start, uint32_t block_bytes,
           const std::atomic<bool>* cancel = nullptr) {
  const uint32_t ss = disk.GetSectorSize();
  p.SetPlacement(&disk, ss, start, disk.GetSectorCount() - start, cancel, nullptr, nullptr, nullptr);
  p.SetBlocks(block_bytes / ss);
}

TranslationTable TableOf(const std::vector<TranslationRun>& runs) {
  TranslationTable t;
  for (const TranslationRun& r : runs) t.Add(r.old_first, r.new_first, r.length);
  return t;
}

// The disk after the move, block for block from the bytes before it.
std::vector<uint8_t> Expected(const std::vector<uint8_t>& before, std::vector<uint8_t> after, uint32_t from_ss,
                              uint64_t from_start, uint32_t to_ss, uint64_t to_start, uint32_t block_bytes,
                              const std::vector<TranslationRun>& runs) {
  for (const TranslationRun& r : runs)
    for (uint64_t i = 0; i < r.length; ++i)
      std::memcpy(after.data() + to_start * to_ss + (r.new_first.value() + i) * block_bytes,
                  before.data() + from_start * from_ss + (r.old_first.value() + i) * block_bytes, block_bytes);
  return after;
}

struct MoveCase {
  const char* name;
  uint32_t block_bytes;
  uint64_t from_start, to_start;  // sectors of 512 bytes
  std::vector<TranslationRun> runs;
};

// NOTE: one batch is 4 MiB (1,024 blocks of 4 KiB, 8,192 of 512 bytes): the
// long runs cross several batches.
const std::vector<MoveCase>& InPlaceCases() {
  static const std::vector<MoveCase> cases = {
      {"whole blocks up", 4096, 100, 124, {Moved(0, 0, 2000)}},
      {"whole blocks down", 4096, 124, 100, {Moved(0, 0, 2000)}},
      {"part of a block up", 4096, 100, 103, {Moved(0, 0, 2000)}},
      {"part of a block down", 4096, 105, 100, {Moved(0, 0, 2000)}},
      {"sector blocks up by one", 512, 0, 1, {Moved(0, 0, 20000)}},
      {"sector blocks down by one", 512, 1, 0, {Moved(0, 0, 20000)}},
      {"used stretches up", 4096, 100, 110, {Moved(0, 0, 700), Moved(800, 800, 900), Moved(1800, 1800, 100)}},
      {"used stretches down", 4096, 110, 100, {Moved(0, 0, 700), Moved(800, 800, 900), Moved(1800, 1800, 100)}},
      {"a run over itself up", 4096, 100, 100, {Moved(10, 13, 1500)}},
      {"a run over itself down", 4096, 100, 100, {Moved(13, 10, 1500)}},
      {"rising before falling", 4096, 100, 100, {Moved(0, 2000, 600), Moved(1200, 300, 700)}},
      {"falling before rising", 4096, 100, 100, {Moved(600, 0, 500), Moved(1100, 1500, 1200)}},
  };
  return cases;
}

TEST(BlockMoverTest, InPlaceMovesEqualTheExpectedLayoutAndACopyToAnotherDisk) {
  for (const MoveCase& c : InPlaceCases()) {
    SCOPED_TRACE(c.name);
    orvik_test::MemoryDisk disk(512, 30000);
    Fill(disk.bytes(), 7);
    const std::vector<uint8_t> before = disk.bytes();
    const std::vector<uint8_t> expected =
        Expected(before, before, 512, c.from_start, 512, c.to_start, c.block_bytes, c.runs);
    const TranslationTable table = TableOf(c.runs);

    PlainProcessor source, destination;
    Place(source, disk, c.from_start, c.block_bytes);
    Place(destination, disk, c.to_start, c.block_bytes);
    BlockMover mover(source, destination, c.block_bytes);
    mover.MoveAll(table);
    EXPECT_TRUE(disk.bytes() == expected);
    EXPECT_EQ(destination.sectors_written(), table.BlockCount() * (c.block_bytes / 512));

    // The same table onto a second disk holding the same bytes.
    orvik_test::MemoryDisk source_disk(512, before), other(512, before);
    PlainProcessor from, to;
    Place(from, source_disk, c.from_start, c.block_bytes);
    Place(to, other, c.to_start, c.block_bytes);
    BlockMover(from, to, c.block_bytes).MoveAll(table);
    EXPECT_TRUE(other.bytes() == disk.bytes());
    EXPECT_TRUE(source_disk.bytes() == before);
  }
}

TEST(BlockMoverTest, ConcurrentCopyBetweenSectorSizesAndAWorkersWriteErrorComesBack) {
  const std::vector<TranslationRun> runs = {Moved(0, 0, 1500), Moved(3000, 1600, 500), Moved(4000, 1500, 90)};
  std::vector<uint8_t> bytes(512 * 40000);
  Fill(bytes, 3);
  orvik_test::MemoryDisk from(512, bytes);
  std::vector<uint8_t> empty(4096 * 2200, 0xEE);
  {
    orvik_test::MemoryDisk to(4096, empty);
    PlainProcessor source, destination;
    Place(source, from, 0, 4096);
    Place(destination, to, 2, 4096);
    BlockMover mover(source, destination, 4096);
    EXPECT_EQ(mover.source_sectors_per_block(), 8u);
    EXPECT_EQ(mover.destination_sectors_per_block(), 1u);
    mover.MoveAll(TableOf(runs));
    EXPECT_TRUE(to.bytes() == Expected(bytes, empty, 512, 0, 4096, 2, 4096, runs));
  }
  for (uint64_t failing : {1u, 3u}) {
    SCOPED_TRACE(failing);
    orvik_test::MemoryDisk to(4096, empty);
    orvik_test::FaultInjectingDisk faulty(to);
    faulty.FailWriteNumber(failing);
    PlainProcessor source, destination;
    Place(source, from, 0, 4096);
    Place(destination, faulty, 0, 4096);
    try {
      BlockMover(source, destination, 4096).MoveAll(TableOf(runs));
      ADD_FAILURE() << "no error";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), kWriteErrorCode);
    }
  }
  PlainProcessor source, destination;
  orvik_test::MemoryDisk to(4096, empty);
  Place(source, from, 0, 4096);
  Place(destination, to, 0, 4096);
  ExpectInternalError([&] { BlockMover(source, destination, 2048); }, "Internal error: invalid block size");
}

TEST(BlockMoverTest, CrossingRunsAreRefusedBeforeAnyWrite) {
  orvik_test::MemoryDisk disk(512, 1000);
  Fill(disk.bytes(), 5);
  const std::vector<uint8_t> before = disk.bytes();
  PlainProcessor source, destination;
  Place(source, disk, 0, 4096);
  Place(destination, disk, 0, 4096);
  ExpectInternalError([&] { BlockMover(source, destination, 4096).Move(TableOf({Moved(0, 10, 4), Moved(10, 0, 4)})); },
                      "Internal error: translation runs cross");
  EXPECT_EQ(disk.writes(), 0u);
  EXPECT_TRUE(disk.bytes() == before);
}

// Runs that exchange places, moved together: every block read before any is
// written, so both sides arrive whole; a table larger than one batch is
// refused before any write.
TEST(BlockMoverTest, ExchangingRunsMovedTogetherAndTooManyRefused) {
  orvik_test::MemoryDisk disk(512, 1000);
  Fill(disk.bytes(), 6);
  const std::vector<uint8_t> before = disk.bytes();
  PlainProcessor source, destination;
  Place(source, disk, 0, 4096);
  Place(destination, disk, 0, 4096);
  BlockMover mover(source, destination, 4096);
  mover.SetBatchBytes(12 * 4096);
  EXPECT_EQ(mover.BlocksPerBatch(), 12u);
  const std::vector<TranslationRun> runs = {Moved(0, 10, 4), Moved(10, 0, 4), Moved(20, 21, 3), Moved(24, 20, 1)};
  const std::vector<TranslationRun> too_many = {Moved(40, 60, 7), Moved(60, 40, 7)};
  ExpectInternalError([&] { mover.MoveTogether(TableOf(too_many)); },
                      "Internal error: exchanged runs exceed one batch");
  EXPECT_EQ(disk.writes(), 0u);
  mover.MoveTogether(TableOf(runs));
  EXPECT_TRUE(disk.bytes() == Expected(before, before, 512, 0, 512, 0, 4096, runs));
}

TEST(BlockMoverTest, BatchesOfTheSetSizeAndBlocksFromTheSetOrigins) {
  orvik_test::MemoryDisk disk(512, 1000);
  Fill(disk.bytes(), 9);
  const std::vector<uint8_t> before = disk.bytes();
  PlainProcessor source, destination;
  Place(source, disk, 16, 4096);
  Place(destination, disk, 0, 4096);
  BlockMover mover(source, destination, 4096);
  mover.SetBatchBytes(8 * 4096);
  // Blocks counted from volume sector 5 of the source and 2 of the destination.
  mover.SetOrigins(5, 2);
  // Two runs of 20 and 3 blocks: batches of 8, 8, 4 + 3 (one request per piece).
  const std::vector<TranslationRun> runs = {Moved(0, 0, 20), Moved(30, 30, 3)};
  mover.MoveAll(TableOf(runs));
  EXPECT_EQ(disk.writes(), 4u);
  EXPECT_EQ(disk.reads(), 4u);
  EXPECT_TRUE(disk.bytes() == Expected(before, before, 512, 16 + 5, 512, 2, 4096, runs));
}

// A family reader and filter rewriting blocks in place on one disk: only the
// blocks the filter changes are written, every block is counted, and across
// disks the option is refused.
TEST(BlockMoverTest, ReaderAndFilterRewritingInPlaceWriteOnlyTheChangedBlocks) {
  constexpr uint32_t kBlock = 4096;
  orvik_test::MemoryDisk disk(512, 2000);
  Fill(disk.bytes(), 11);
  const std::vector<uint8_t> before = disk.bytes();
  PlainProcessor source, destination;
  Place(source, disk, 0, kBlock);
  Place(destination, disk, 0, kBlock);
  const std::vector<TranslationRun> runs = {Moved(2, 2, 40), Moved(60, 60, 3)};
  std::vector<uint64_t> read;
  BlockMover mover(source, destination, kBlock);
  mover.SetReader([&](BlockIndex first, uint32_t count, uint8_t* data) {
    for (uint32_t k = 0; k < count; ++k) read.push_back(first.value() + k);
    source.ReadSectors(first.value() * 8, count * 8, data);
  });
  // Every fifth block changes one byte; the others come back as they were.
  auto changed = [](uint64_t b) { return b % 5 == 0; };
  mover.SetFilter([&](BlockIndex old_first, BlockIndex, uint32_t count, uint8_t* data) {
    for (uint32_t k = 0; k < count; ++k)
      if (changed(old_first.value() + k)) data[size_t{k} * kBlock + 17] ^= 0xFF;
  });
  mover.SetWriteOnlyChanged(true);
  const uint64_t writes_before = disk.writes();
  mover.MoveAll(TableOf(runs));
  std::vector<uint8_t> expected = before;
  uint64_t changed_blocks = 0;
  for (const TranslationRun& r : runs)
    for (uint64_t b = r.old_first.value(); b < r.old_end().value(); ++b)
      if (changed(b)) {
        expected[b * kBlock + 17] ^= 0xFF;
        ++changed_blocks;
      }
  EXPECT_TRUE(disk.bytes() == expected);
  EXPECT_EQ(read.size(), 43u);
  EXPECT_EQ(disk.writes() - writes_before, changed_blocks);  // no two changed blocks adjoin
  EXPECT_EQ(destination.sectors_written(), 43u * 8);

  orvik_test::MemoryDisk other(512, before);
  PlainProcessor elsewhere;
  Place(elsewhere, other, 0, kBlock);
  BlockMover across(source, elsewhere, kBlock);
  across.SetWriteOnlyChanged(true);
  ExpectInternalError([&] { across.Move(TableOf(runs)); }, "Internal error: unchanged blocks compared across disks");
  EXPECT_TRUE(other.bytes() == before);
}

// Blocks assembled from halves of two source blocks (records packed into
// new tables): written where the assembler says, in batches, counted; on
// one disk only the blocks that change; an assembler that overfills its
// room is refused.
TEST(BlockMoverTest, AssembledBlocksFromPartsOfSourceBlocksAreWrittenInBatches) {
  constexpr uint32_t kBlock = 4096, kHalf = kBlock / 2;
  orvik_test::MemoryDisk from_disk(512, 800), to_disk(512, 800);
  Fill(from_disk.bytes(), 21);
  Fill(to_disk.bytes(), 22);
  const std::vector<uint8_t> source_bytes = from_disk.bytes(), destination_before = to_disk.bytes();
  PlainProcessor source, destination;
  Place(source, from_disk, 0, kBlock);
  Place(destination, to_disk, 0, kBlock);
  // Destination block -> the two source blocks whose first halves it takes.
  struct Packed {
    uint64_t block, first, second;
  };
  const std::vector<Packed> packed = {{5, 1, 2}, {6, 3, 4}, {7, 9, 8}, {20, 30, 31}, {3, 11, 12}, {4, 13, 14}, {50, 0, 60}};
  auto assembler = [&](FSProcessor& from, std::vector<uint32_t>& rooms) {
    size_t next = 0;
    return [&, next](uint32_t room, uint8_t* data, uint64_t* blocks) mutable {
      rooms.push_back(room);
      uint32_t n = 0;
      for (; n < room && next < packed.size(); ++n, ++next) {
        const Packed& p = packed[next];
        AlignedBuffer block(kBlock, 512);
        from.ReadSectors(p.first * 8, 8, block.Get());
        std::memcpy(data + size_t{n} * kBlock, block.Get(), kHalf);
        from.ReadSectors(p.second * 8, 8, block.Get());
        std::memcpy(data + size_t{n} * kBlock + kHalf, block.Get(), kHalf);
        blocks[n] = p.block;
      }
      return n;
    };
  };
  auto expected_of = [&](std::vector<uint8_t> bytes, const std::vector<uint8_t>& from) {
    for (const Packed& p : packed) {
      std::memcpy(bytes.data() + p.block * kBlock, from.data() + p.first * kBlock, kHalf);
      std::memcpy(bytes.data() + p.block * kBlock + kHalf, from.data() + p.second * kBlock, kHalf);
    }
    return bytes;
  };
  {
    BlockMover mover(source, destination, kBlock);
    mover.SetBatchBytes(8 * kBlock);  // four parts of two blocks across disks
    std::vector<uint32_t> rooms;
    EXPECT_EQ(mover.WriteAssembled(assembler(source, rooms)), packed.size());
    EXPECT_TRUE(to_disk.bytes() == expected_of(destination_before, source_bytes));
    EXPECT_EQ(destination.sectors_written(), packed.size() * 8);
    for (uint32_t room : rooms) EXPECT_LE(room, 2u);
  }
  {
    // One disk, the blocks of the first pass assembled again and two changed:
    // only those two are written, all seven counted.
    PlainProcessor again;
    Place(again, to_disk, 0, kBlock);
    const std::vector<uint8_t> now = to_disk.bytes();
    BlockMover mover(again, again, kBlock);
    mover.SetWriteOnlyChanged(true);
    const uint64_t writes_before = to_disk.writes();
    const uint64_t counted_before = again.sectors_written();
    mover.WriteAssembled([&, next = size_t{0}](uint32_t room, uint8_t* data, uint64_t* blocks) mutable {
      uint32_t n = 0;
      for (; n < room && next < packed.size(); ++n, ++next) {
        std::memcpy(data + size_t{n} * kBlock, now.data() + packed[next].block * kBlock, kBlock);
        if (next == 1 || next == 6) data[size_t{n} * kBlock + 100] ^= 0x5A;
        blocks[n] = packed[next].block;
      }
      return n;
    });
    EXPECT_EQ(to_disk.writes() - writes_before, 2u);
    EXPECT_EQ(again.sectors_written() - counted_before, packed.size() * 8);
    std::vector<uint8_t> expected = now;
    expected[6 * kBlock + 100] ^= 0x5A;
    expected[50 * kBlock + 100] ^= 0x5A;
    EXPECT_TRUE(to_disk.bytes() == expected);
  }
  {
    BlockMover mover(source, destination, kBlock);
    const std::vector<uint8_t> now = to_disk.bytes();
    ExpectInternalError([&] { mover.WriteAssembled([](uint32_t room, uint8_t*, uint64_t*) { return room + 1; }); },
                        "Internal error: assembled blocks exceed the batch");
    BlockMover across(source, destination, kBlock);
    across.SetWriteOnlyChanged(true);
    ExpectInternalError([&] { across.WriteAssembled([](uint32_t, uint8_t*, uint64_t*) { return 0u; }); },
                        "Internal error: unchanged blocks compared across disks");
    EXPECT_TRUE(to_disk.bytes() == now);
  }
}

// One batch per call of the assembler, on one disk: each call reads the
// block the call before wrote, so a chain of copies 0 -> 1 -> ... -> 6 takes
// block 0's bytes all the way; every call gets a whole batch's room. Without
// it the calls share one batch and the chain reads blocks not yet written.
TEST(BlockMoverTest, ABatchPerAssemblyLandsBeforeTheNextCallReads) {
  constexpr uint32_t kBlock = 4096, kLinks = 6;
  for (const bool per_call : {true, false}) {
    SCOPED_TRACE(per_call ? "a batch per call" : "calls share a batch");
    orvik_test::MemoryDisk disk(512, 100);
    Fill(disk.bytes(), 23);
    const std::vector<uint8_t> before = disk.bytes();
    PlainProcessor volume;
    Place(volume, disk, 0, kBlock);
    BlockMover mover(volume, volume, kBlock);
    mover.SetBatchBytes(8 * kBlock);
    mover.SetBatchPerAssembly(per_call);
    std::vector<uint32_t> rooms;
    uint32_t link = 0;
    EXPECT_EQ(mover.WriteAssembled([&](uint32_t room, uint8_t* data, uint64_t* blocks) {
      if (link == kLinks) return 0u;
      rooms.push_back(room);
      volume.ReadSectors(uint64_t{link} * 8, 8, data);
      blocks[0] = ++link;
      return 1u;
    }), kLinks);
    for (uint32_t b = 1; b <= kLinks; ++b) {
      const uint8_t* expected = before.data() + (per_call ? 0 : size_t{b - 1} * kBlock);
      EXPECT_EQ(std::memcmp(disk.bytes().data() + size_t{b} * kBlock, expected, kBlock), 0) << b;
    }
    if (per_call) {
      EXPECT_EQ(rooms, std::vector<uint32_t>(kLinks, 8u));
    }
    EXPECT_EQ(volume.sectors_written(), kLinks * 8u);
  }
}

// An assembler that holds blocks back: each call finds the blocks it held
// at the front of its data and they land later at their own places, on one
// disk (where the held blocks' places are the very blocks still unread) and
// between two disks (through the writer's worker); every call gets the room
// asked for. A call that holds blocks and writes none, or that exceeds its
// room, is refused before anything of it is written.
TEST(BlockMoverTest, HeldBlocksComeBackAtTheFrontOfTheNextCall) {
  constexpr uint32_t kBlock = 4096, kRoom = 4;
  for (const bool one_disk : {true, false}) {
    SCOPED_TRACE(one_disk ? "one disk" : "two disks");
    orvik_test::MemoryDisk from_disk(512, 100), other(512, 100);
    Fill(from_disk.bytes(), 31);
    Fill(other.bytes(), 32);
    const std::vector<uint8_t> source_bytes = from_disk.bytes();
    orvik_test::MemoryDisk& to_disk = one_disk ? from_disk : other;
    std::vector<uint8_t> expected = to_disk.bytes();
    PlainProcessor source, destination;
    Place(source, from_disk, 0, kBlock);
    Place(destination, to_disk, 0, kBlock);
    BlockMover mover(source, destination, kBlock);
    // Call 1 reads blocks 0, 1, 2 and writes block 0 to place 1 (block 1 is
    // read already); it holds 1 and 2, whose places 2 and 3 hold data not yet
    // read. Call 2 finds them, reads block 3, writes all three to 2, 3, 4.
    std::vector<uint32_t> rooms, held_on_entry;
    int call = 0;
    EXPECT_EQ(mover.WriteAssembledHolding(kRoom, [&](uint32_t room, uint8_t* data, uint64_t* blocks, uint32_t& held) {
      rooms.push_back(room);
      held_on_entry.push_back(held);
      ++call;
      if (call == 1) {
        source.ReadSectors(0, 3 * 8, data);
        blocks[0] = 1;
        held = 2;
        return 1u;
      }
      if (call == 2) {
        EXPECT_EQ(std::memcmp(data, source_bytes.data() + kBlock, 2 * kBlock), 0);
        source.ReadSectors(3 * 8, 8, data + 2 * kBlock);
        blocks[0] = 2;
        blocks[1] = 3;
        blocks[2] = 4;
        held = 0;
        return 3u;
      }
      return 0u;
    }), 4u);
    for (uint32_t b = 0; b < 4; ++b)
      std::memcpy(expected.data() + size_t{b + 1} * kBlock, source_bytes.data() + size_t{b} * kBlock, kBlock);
    EXPECT_TRUE(to_disk.bytes() == expected);
    EXPECT_EQ(rooms, std::vector<uint32_t>(3, kRoom));
    EXPECT_EQ(held_on_entry, (std::vector<uint32_t>{0, 2, 0}));
    EXPECT_EQ(destination.sectors_written(), 4u * 8);

    const std::vector<uint8_t> now = to_disk.bytes();
    ExpectInternalError([&] {
      mover.WriteAssembledHolding(kRoom, [](uint32_t, uint8_t*, uint64_t*, uint32_t& held) {
        held = 1;
        return 0u;
      });
    }, "Internal error: held blocks are never written");
    ExpectInternalError([&] {
      mover.WriteAssembledHolding(kRoom, [](uint32_t room, uint8_t*, uint64_t* blocks, uint32_t& held) {
        for (uint32_t i = 0; i < room; ++i) blocks[i] = i;
        held = 1;
        return room;
      });
    }, "Internal error: assembled blocks exceed the batch");
    EXPECT_TRUE(to_disk.bytes() == now);
  }
}

// An image file holding `bytes`, open for writing.
std::unique_ptr<FileDisk> FileOf(const std::string& path, const std::vector<uint8_t>& bytes) {
  orvik_test::WriteFile(path, bytes);
  Common::Error error;
  std::unique_ptr<FileDisk> disk(FileDisk::Open(path, true, 512, error));
  EXPECT_TRUE(disk != nullptr) << path;
  return disk;
}

std::vector<uint8_t> BytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// Between image files the kernel copies the pieces (those overlapping
// themselves on one file go through a buffer): the same bytes as the buffered
// moves on memory disks, in place and onto another file, with the same
// count; with the kernel's copy refused (the seam) the buffers do all of it.
TEST(BlockMoverTest, BetweenFilesTheKernelCopiesTheSameBytesAsTheBuffers) {
  orvik_test::ScratchDir dir;
  uint64_t in_kernel_in_place = 0;
  // Moves the case's table from `from` to `to`: the sectors the destination counted.
  auto move = [](const MoveCase& c, FileDisk& from, FileDisk& to, const TranslationTable& table) {
    PlainProcessor source, destination;
    Place(source, from, c.from_start, c.block_bytes);
    Place(destination, to, c.to_start, c.block_bytes);
    BlockMover(source, destination, c.block_bytes).MoveAll(table);
    return destination.sectors_written();
  };
  for (const MoveCase& c : InPlaceCases()) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> before(512 * 30000);
    Fill(before, 7);
    const std::vector<uint8_t> expected =
        Expected(before, before, 512, c.from_start, 512, c.to_start, c.block_bytes, c.runs);
    const TranslationTable table = TableOf(c.runs);
    for (bool refused : {false, true}) {
      SCOPED_TRACE(refused ? "kernel copy refused" : "kernel copy");
      const std::string path = dir.Join("one.img");
      std::unique_ptr<FileDisk> disk = FileOf(path, before);
      ASSERT_TRUE(disk);
      disk->SetInKernelCopy(!refused);
      EXPECT_EQ(move(c, *disk, *disk, table), table.BlockCount() * (c.block_bytes / 512));
      EXPECT_TRUE(BytesOf(path) == expected);
      if (refused) {
        EXPECT_EQ(disk->bytes_copied_in_kernel(), 0u);
      } else {
        in_kernel_in_place += disk->bytes_copied_in_kernel();
      }

      // Onto a second file: every piece in the kernel, the source unchanged.
      const std::string from_path = dir.Join("from.img"), to_path = dir.Join("to.img");
      std::unique_ptr<FileDisk> from_disk = FileOf(from_path, before), to_disk = FileOf(to_path, before);
      ASSERT_TRUE(from_disk && to_disk);
      to_disk->SetInKernelCopy(!refused);
      EXPECT_EQ(move(c, *from_disk, *to_disk, table), table.BlockCount() * (c.block_bytes / 512));
      EXPECT_TRUE(BytesOf(to_path) == expected);
      EXPECT_TRUE(BytesOf(from_path) == before);
      EXPECT_EQ(to_disk->bytes_copied_in_kernel(), refused ? 0u : table.BlockCount() * c.block_bytes);
    }
  }
  // The runs that do not overlap themselves were copied by the kernel in place too.
  EXPECT_GT(in_kernel_in_place, 0u);
}

// A filter that names the blocks it changes sees only pieces of them (whole
// ones, cut at their edges); the rest goes in the kernel; the bytes equal the
// buffered move with the filter seeing everything, in place and across files.
TEST(BlockMoverTest, BetweenFilesOnlyTheFilteredBlocksPassTheFilter) {
  orvik_test::ScratchDir dir;
  constexpr uint32_t kBlock = 4096;
  std::vector<uint8_t> before(512 * 40000);
  Fill(before, 19);
  const std::vector<TranslationRun> runs = {Moved(3000, 100, 1500), Moved(4600, 2000, 300)};
  const std::vector<std::pair<uint64_t, uint64_t>> changed = {
      {3990, 4010}, {3100, 3102}, {4650, 5000}, {4000, 4005}, {3000, 3005}};
  auto in_changed = [&](uint64_t b) {
    for (const auto& r : changed)
      if (b >= r.first && b < r.second) return true;
    return false;
  };
  auto filter_of = [&](std::vector<uint64_t>& seen) {
    return [&, in_changed](BlockIndex old_first, BlockIndex, uint32_t count, uint8_t* data) {
      for (uint32_t k = 0; k < count; ++k) {
        seen.push_back(old_first.value() + k);
        if (in_changed(old_first.value() + k)) data[size_t{k} * kBlock + 5] ^= 0x5A;
      }
    };
  };
  std::vector<uint8_t> expected = Expected(before, before, 512, 0, 512, 0, kBlock, runs);
  for (const TranslationRun& r : runs)
    for (uint64_t i = 0; i < r.length; ++i)
      if (in_changed(r.old_first.value() + i)) expected[(r.new_first.value() + i) * kBlock + 5] ^= 0x5A;
  // From a tmpfs file (when the machine has one) the kernel may refuse the
  // copy after the first filtered blocks: the rest of that piece goes
  // through a buffer and the batches take over from the next one.
  std::unique_ptr<orvik_test::ScratchDir> other_fs;
  if (access("/dev/shm", W_OK) == 0) {
    setenv("TMPDIR", "/dev/shm", 1);
    other_fs = std::make_unique<orvik_test::ScratchDir>();
    unsetenv("TMPDIR");
  }
  enum Variant { kInPlace, kOntoAnotherFile, kFromAnotherFileSystem };
  for (Variant variant : {kInPlace, kOntoAnotherFile, kFromAnotherFileSystem}) {
    if (variant == kFromAnotherFileSystem && !other_fs) continue;
    SCOPED_TRACE(variant == kInPlace ? "in place" : variant == kOntoAnotherFile ? "onto another file" : "from tmpfs");
    const std::string from_path = variant == kFromAnotherFileSystem ? other_fs->Join("from.img") : dir.Join("from.img");
    const std::string to_path = variant == kInPlace ? from_path : dir.Join("to.img");
    std::unique_ptr<FileDisk> from_disk = FileOf(from_path, before);
    std::unique_ptr<FileDisk> to_disk = variant == kInPlace ? nullptr : FileOf(to_path, before);
    ASSERT_TRUE(from_disk);
    FileDisk& target = variant == kInPlace ? *from_disk : *to_disk;
    PlainProcessor from, to;
    Place(from, *from_disk, 0, kBlock);
    Place(to, target, 0, kBlock);
    std::vector<uint64_t> seen;
    BlockMover mover(from, to, kBlock);
    mover.SetFilter(filter_of(seen));
    mover.SetFilterBlocks(changed);
    mover.MoveAll(TableOf(runs));
    EXPECT_TRUE(BytesOf(to_path) == expected);
    EXPECT_EQ(to.sectors_written(), 1800u * 8);
    if (variant == kFromAnotherFileSystem && target.bytes_copied_in_kernel() == 0) continue;  // refused
    for (uint64_t b : seen) EXPECT_TRUE(in_changed(b)) << b;
    EXPECT_EQ(seen.size(), 5u + 20u + 2u + 300u - 50u);  // 4000-4005 lies inside 3990-4010
    EXPECT_EQ(target.bytes_copied_in_kernel(), (1800u - seen.size()) * kBlock);
  }
}

// A source shorter than the last destination block reads as zeros past the
// set sector; a file on another file system (tmpfs, when the machine has
// one) is copied to whichever way the kernel allows.
TEST(BlockMoverTest, BetweenFilesTheZeroFilledEndAndAnotherFileSystem) {
  orvik_test::ScratchDir dir;
  std::vector<uint8_t> before(512 * 4000);
  Fill(before, 13);
  const std::vector<TranslationRun> runs = {Moved(0, 10, 300), Moved(400, 320, 99)};
  // Source sectors from 3,963 on read as zeros: the last 5 of block 495 and
  // the blocks after it.
  std::vector<uint8_t> zeroed = before;
  std::fill(zeroed.begin() + 3963 * 512, zeroed.end(), 0);
  const std::vector<uint8_t> expected = Expected(zeroed, before, 512, 0, 512, 0, 4096, runs);
  std::vector<std::string> places = {dir.Join("from.img")};
  orvik_test::ScratchDir shm_dir;
  std::unique_ptr<orvik_test::ScratchDir> other_fs;
  if (access("/dev/shm", W_OK) == 0) {
    setenv("TMPDIR", "/dev/shm", 1);
    other_fs = std::make_unique<orvik_test::ScratchDir>();
    unsetenv("TMPDIR");
    places.push_back(other_fs->Join("from.img"));
  }
  for (const std::string& from_path : places) {
    SCOPED_TRACE(from_path);
    std::unique_ptr<FileDisk> from_disk = FileOf(from_path, before), to_disk = FileOf(dir.Join("to.img"), before);
    ASSERT_TRUE(from_disk && to_disk);
    PlainProcessor from, to;
    Place(from, *from_disk, 0, 4096);
    Place(to, *to_disk, 0, 4096);
    BlockMover mover(from, to, 4096);
    mover.ZeroFillFromSourceSector(3963);
    mover.MoveAll(TableOf(runs));
    EXPECT_TRUE(BytesOf(dir.Join("to.img")) == expected);
    EXPECT_EQ(to.sectors_written(), 399u * 8);
  }
}

// Asks for cancellation at the first progress report after something was written.
class CancelAtFirstReport final : public ProgressSink {
 public:
  explicit CancelAtFirstReport(std::atomic<bool>& cancel) : cancel_(cancel) {}
  void Report(uint32_t, uint32_t, uint64_t bytes_done, uint64_t) override {
    if (bytes_done != 0) cancel_ = true;
  }

 private:
  std::atomic<bool>& cancel_;
};

// The cancel rule of the kernel's copies on one file: a flag up before the
// move stops it before any write, whether its first piece meets the old
// blocks or not; a flag raised once a write has met them is no longer heeded
// (the move then ends whole). (A flag raised part-way while no write has met
// them stops the move: the buffered case above shows it with a disk that
// raises the flag; a file disk has no such seam.)
TEST(BlockMoverTest, CancelBetweenKernelCopiesOnOneFileFollowsTheSameRule) {
  struct Case {
    const char* name;
    uint64_t to_start;
    std::vector<TranslationRun> runs;
    bool cancelled_before;
    bool canceled;
  } cases[] = {
      {"flag up before a piece apart: nothing is written", 8800, {Moved(0, 0, 3000)}, true, true},
      // The first run overlaps itself (a buffer, on old blocks), the second goes in the kernel.
      {"flag up before a piece on old blocks: nothing is written", 0, {Moved(3, 0, 100), Moved(3000, 1000, 1500)},
       true, true},
      {"raised after a piece on old blocks: not heeded", 0, {Moved(3, 0, 100), Moved(3000, 1000, 1500)}, false,
       false},
  };
  orvik_test::ScratchDir dir;
  std::vector<uint8_t> before(512 * 40000);
  Fill(before, 17);
  for (const Case& c : cases) {
    const std::vector<TranslationRun>& runs = c.runs;
    SCOPED_TRACE(c.name);
    const std::string path = dir.Join("one.img");
    std::unique_ptr<FileDisk> disk = FileOf(path, before);
    ASSERT_TRUE(disk);
    std::atomic<bool> cancel{c.cancelled_before};
    CancelAtFirstReport sink(cancel);
    uint64_t counter = 0;
    PlainProcessor source, destination;
    source.SetPlacement(disk.get(), 512, 0, 40000, &cancel, nullptr, nullptr, nullptr);
    source.SetBlocks(8);
    destination.SetPlacement(disk.get(), 512, c.to_start, 40000 - c.to_start, &cancel, &sink, &counter, nullptr);
    destination.SetBlocks(8);
    try {
      BlockMover(source, destination, 4096).MoveAll(TableOf(runs));
      EXPECT_FALSE(c.canceled);
      EXPECT_FALSE(destination.CancelEnabled());
      EXPECT_TRUE(BytesOf(path) == Expected(before, before, 512, 0, 512, c.to_start, 4096, runs));
      EXPECT_GT(disk->bytes_copied_in_kernel(), 0u);
    } catch (const Canceled&) {
      EXPECT_TRUE(c.canceled);
      // Nothing that was still to be read was overwritten.
      const std::vector<uint8_t> after = BytesOf(path);
      ASSERT_EQ(after.size(), before.size());
      EXPECT_TRUE(std::equal(before.begin(), before.begin() + 3000 * 4096, after.begin()));
      if (c.cancelled_before) {
        EXPECT_TRUE(after == before);
      }
    }
  }
}

// Forwards to a disk and raises a cancel flag at its first write.
class CancelAtFirstWrite final : public Fdisk::SimpleDisk {
 public:
  CancelAtFirstWrite(Fdisk::SimpleDisk& inner, std::atomic<bool>& cancel) : inner_(inner), cancel_(cancel) {}
  uint32_t GetSectorSize() const override { return inner_.GetSectorSize(); }
  uint64_t GetSectorCount() const override { return inner_.GetSectorCount(); }
  Common::Error Op(Fdisk::DiskOp op, uint64_t sector, void* buffer, uint64_t count) override {
    Common::Error e = inner_.Op(op, sector, buffer, count);
    if (op == Fdisk::DiskOp::Write) cancel_ = true;
    return e;
  }

 private:
  Fdisk::SimpleDisk& inner_;
  std::atomic<bool>& cancel_;
};

TEST(BlockMoverTest, CancelIsHonouredOnlyUntilTheSourceIsOverwritten) {
  struct Case {
    const char* name;
    uint64_t to_start;
    bool cancelled_before;  // the flag is up before the move starts
    bool canceled;          // the move ends with Canceled
  } cases[] = {
      {"apart: the flag raised by the first write cancels", 20000, false, true},
      {"overlapping: cancel is off before the first write", 8, false, false},
      {"overlapping, cancelled at once: nothing is written", 8, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orvik_test::MemoryDisk memory(512, 30000);
    Fill(memory.bytes(), 11);
    const std::vector<uint8_t> before = memory.bytes();
    std::atomic<bool> cancel{c.cancelled_before};
    CancelAtFirstWrite disk(memory, cancel);
    PlainProcessor source, destination;
    Place(source, disk, 0, 4096, &cancel);
    Place(destination, disk, c.to_start, 4096, &cancel);
    const std::vector<TranslationRun> runs = {Moved(0, 0, 1200)};
    try {
      BlockMover(source, destination, 4096).MoveAll(TableOf(runs));
      EXPECT_FALSE(c.canceled);
      EXPECT_FALSE(source.CancelEnabled());
      EXPECT_FALSE(destination.CancelEnabled());
      EXPECT_TRUE(memory.bytes() == Expected(before, before, 512, 0, 512, c.to_start, 4096, runs));
    } catch (const Canceled&) {
      EXPECT_TRUE(c.canceled);
      if (c.cancelled_before) {
        EXPECT_EQ(memory.writes(), 0u);
      }
    }
  }
}

}  // namespace
