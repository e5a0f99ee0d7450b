// HFS+ journal: the opening edge table, the walk's bounds and stops, replay order, the read-through map's splitting and reads, and re-initialisation, on a sparse in-memory volume.
#include "fs/hfsplus/volume/hfsplus_journal.h"

#include "fs/hfsplus/structures/hfsplus_structures.h"
#include "support/hfsplus_journal_writer.h"
#include "tests/fs/hfsplus/hfsplus_error_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace {

using namespace resizer::hfsplus;
using hfsplus_test::ErrorTextOf;
using orvik_test::HfsPlusJournalWriter;
using orvik_test::JournalBlockSpec;
using orvik_test::JournalTransactionSpec;

constexpr uint32_t kSector = 512;
constexpr uint32_t kBlock = 4096;
constexpr uint32_t kBlocks = 1u << 18;  // a 1 GiB volume
constexpr uint32_t kInfoBlock = 2;
constexpr uint64_t kJournalOffset = 3 * kBlock;
// Eight MiB is the smallest size the opening table accepts. With 4096-byte blocks it takes 2048 of
// them, so the journal covers blocks 3 to 2050, which are sectors 24 to 16407 of the volume.
constexpr uint64_t kJournalSize = 8 << 20;

// A sparse volume of 4096-byte pages: unwritten bytes read as zero.
class SparseVolume : public orvik_test::JournalImage {
 public:
  // Copies page by page, so a range may start and end anywhere. For offset 4000 and n 200, the
  // first pass takes 96 bytes from page 0 and the second 104 bytes from page 1.
  void Read(uint64_t offset, void* out, size_t n) override {
    auto* o = static_cast<uint8_t*>(out);
    while (n > 0) {
      const uint64_t page = offset / kBlock, within = offset % kBlock;
      const size_t part = std::min<size_t>(n, kBlock - within);
      // A lookup with find leaves the map unchanged, where operator[] would add an empty vector,
      // and the copy below would then read past its end.
      auto it = pages_.find(page);
      if (it == pages_.end())
        std::memset(o, 0, part);
      else
        std::memcpy(o, it->second.data() + within, part);
      o += part, offset += part, n -= part;
    }
  }
  void Write(uint64_t offset, const void* in, size_t n) override {
    const auto* i = static_cast<const uint8_t*>(in);
    while (n > 0) {
      const uint64_t page = offset / kBlock, within = offset % kBlock;
      const size_t part = std::min<size_t>(n, kBlock - within);
      std::vector<uint8_t>& p = pages_[page];
      // A new page arrives as an empty vector and is grown to a full block of zeros, so the bytes
      // around a partial write read as zero. On a page already there the resize changes nothing.
      p.resize(kBlock);
      std::memcpy(p.data() + within, i, part);
      i += part, offset += part, n -= part;
    }
  }
  std::vector<uint8_t> Bytes(uint64_t offset, size_t n) {
    std::vector<uint8_t> out(n);
    Read(offset, out.data(), n);
    return out;
  }
  // Keyed by page number, which is the byte offset divided by 4096. Each stored vector holds a
  // whole page; Read relies on that and does not check the size.
  std::map<uint64_t, std::vector<uint8_t>> pages_;
};

// A journaled volume as our format lays it out: header, info block 2 (flags
// "needs initialisation"), an 8 MiB journal from block 3.
struct Fixture {
  // The callbacks made by Volume() hold a pointer to this fixture, so it must outlive each journal
  // built from it and must not be moved or copied in between.
  SparseVolume disk;
  // Copied into the volume when Volume() runs, as is the concurrent flag, so a test has to change
  // either one before it calls Journal().
  uint32_t attributes = kAttrUnmounted | kAttrJournaled;
  // Counts calls of the volume's write callback. The constructor and the journal writer put their
  // bytes straight on the disk, so setting up a test leaves the count at 0.
  uint64_t writes = 0;
  bool concurrent = false;  // the walk may read ahead on threads of its own
  // The default is the highest sector number, which no range used in these tests reaches, so reads
  // succeed until a test sets it.
  uint64_t unreadable = ~uint64_t{0};  // a sector whose read fails
  Fixture() {
    uint8_t vh[512] = {};
    MutableVolumeHeaderView h(vh);
    h.set16(vh::kSignature, kHfsPlusSignature);
    h.set32(vh::kBlockSize, kBlock);
    h.set32(vh::kTotalBlocks, kBlocks);
    h.set32(vh::kJournalInfoBlock, kInfoBlock);
    // The volume header sits 1024 bytes into the volume, which is sector 2 here. Fields not set
    // above stay zero.
    disk.Write(1024, vh, sizeof vh);
    uint8_t info[180] = {};
    Common::PutBe32(info, 5);
    // The info block is big-endian, with the journal's byte offset at 36 and its byte size at 44,
    // eight bytes each.
    Common::PutBe64(info + 36, kJournalOffset);
    Common::PutBe64(info + 44, kJournalSize);
    disk.Write(uint64_t{kInfoBlock} * kBlock, info, sizeof info);
  }
  JournalVolume Volume() {
    JournalVolume v;
    v.read = [this](uint64_t s, uint32_t c, void* b) {
      // True when the failing sector lies in s to s + c - 1, written as a subtraction so that s +
      // c cannot overflow. With s 8 and c 8, sector 15 gives 7 < 8 and fails the read, while
      // sector 16 gives 8 and lets it pass.
      if (s <= unreadable && unreadable - s < c)
        throw Common::Error(1, 1, 0x70003, "Read error [test]");
      disk.Read(s * kSector, b, size_t{c} * kSector);
    };
    v.write = [this](uint64_t s, uint32_t c, const void* b) {
      ++writes;
      disk.Write(s * kSector, b, size_t{c} * kSector);
    };
    v.sector_size = kSector;
    v.sectors_per_block = kBlock / kSector;
    v.total_blocks = kBlocks;
    v.attributes = attributes;
    v.journal_info_block = kInfoBlock;
    v.reads_concurrently = concurrent;
    return v;
  }
  // Each call gives a new journal object with no memory of an earlier walk, so a second open
  // depends on nothing but what is on the disk.
  std::unique_ptr<HFSPlusJournal> Journal() { return std::make_unique<HFSPlusJournal>(Volume()); }
};

// Byte i is seed + 7 i modulo 256, so seed 1 gives 1, 8, 15 and so on. The sequence repeats every
// 256 bytes, and two different seeds differ at every position, which is what tells one block's
// data from another's.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

JournalBlockSpec Block(uint64_t sector, size_t bytes, uint8_t seed) { return {sector, Pattern(bytes, seed)}; }

// What an open ended with: "walked", "nothing" or the error text.
std::string OpenResult(HFSPlusJournal& j, bool replay) {
  std::string text;
  bool walked = false;
  text = ErrorTextOf([&] { walked = replay ? j.Replay() : j.BuildReplayMap(); });
  // The error text comes first, because after a throw walked is still false and would otherwise be
  // reported as "nothing".
  return text.empty() ? (walked ? "walked" : "nothing") : text;
}

TEST(HfsPlusJournal, OpeningEdgeTable) {
  const uint64_t mib = 1 << 20;
  struct Case {
    const char* what;
    std::function<void(Fixture&, HfsPlusJournalWriter&)> setup;
    const char* result;
  };
  // The rows pin both ends of the size range: 8 MiB and 512 MiB open, one byte less or more does
  // not. For the place, a journal ending at the start of block 262141 opens, and one ending 512
  // bytes into block 262142 is refused.
  const Case cases[] = {
      {"an empty journal", [](Fixture&, HfsPlusJournalWriter&) {}, "nothing"},
      {"no journaled attribute", [](Fixture& f, HfsPlusJournalWriter&) { f.attributes = kAttrUnmounted; }, "nothing"},
      {"a 512 MiB journal", [&](Fixture&, HfsPlusJournalWriter& w) { w.SetPlacement(kJournalOffset, 512 * mib); },
       "nothing"},
      {"512 MiB + 1", [&](Fixture&, HfsPlusJournalWriter& w) { w.SetPlacement(kJournalOffset, 512 * mib + 1); },
       "Internal error: Journal size has invalid value"},
      {"512 MiB + 1 sector", [&](Fixture&, HfsPlusJournalWriter& w) { w.SetPlacement(kJournalOffset, 512 * mib + 512); },
       "Internal error: Journal size has invalid value"},
      {"8 MiB - 1", [&](Fixture&, HfsPlusJournalWriter& w) { w.SetPlacement(kJournalOffset, 8 * mib - 1); },
       "Internal error: Journal size has invalid value"},
      {"8 MiB - 1 sector", [&](Fixture&, HfsPlusJournalWriter& w) { w.SetPlacement(kJournalOffset, 8 * mib - 512); },
       "Internal error: Journal size has invalid value"},
      {"ending in the second-last block",
       [&](Fixture&, HfsPlusJournalWriter& w) { w.SetPlacement(uint64_t{kBlocks - 2} * kBlock - 8 * mib + 512, 8 * mib); },
       "Internal error: Journal size has invalid value"},
      {"ending just before the last two blocks",
       [&](Fixture&, HfsPlusJournalWriter& w) { w.SetPlacement(uint64_t{kBlocks - 2} * kBlock - 8 * mib - kBlock, 8 * mib); },
       "nothing"},
      {"offset in block 0", [&](Fixture&, HfsPlusJournalWriter& w) { w.SetPlacement(512, 8 * mib); },
       "Internal error: Journal header is out of the volume"},
      {"offset between sectors", [&](Fixture&, HfsPlusJournalWriter& w) { w.SetPlacement(kJournalOffset + 100, 8 * mib); },
       "Internal error: Journal header is out of the volume"},
      {"a big-endian header",
       [](Fixture&, HfsPlusJournalWriter& w) { Common::PutBe32(w.header().data() + 4, 0x12345678); },
       "Internal error: Journal header is corrupted"},
      {"a wrong magic", [](Fixture&, HfsPlusJournalWriter& w) { Common::PutLe32(w.header().data(), 0x4A4E4C79); },
       "Internal error: Journal header is corrupted"},
      {"header size other than the info block's",
       [](Fixture&, HfsPlusJournalWriter& w) { Common::PutLe64(w.header().data() + 24, kJournalSize - 512); },
       "Internal error: Journal header is corrupted"},
      {"blhdr_size 2048", [](Fixture&, HfsPlusJournalWriter& w) { Common::PutLe32(w.header().data() + 32, 2048); },
       "Internal error: Journal header is corrupted"},
      {"blhdr_size 16385", [](Fixture&, HfsPlusJournalWriter& w) { Common::PutLe32(w.header().data() + 32, 16385); },
       "Internal error: Journal header is corrupted"},
      {"jhdr_size 4096 on 512-byte sectors",
       [](Fixture&, HfsPlusJournalWriter& w) { Common::PutLe32(w.header().data() + 40, 4096); },
       "Internal error: Journal header is corrupted"},
      {"start at the journal's size",
       [](Fixture&, HfsPlusJournalWriter& w) { Common::PutLe64(w.header().data() + 8, kJournalSize); },
       "Internal error: Journal header is corrupted"},
      {"end inside the header area", [](Fixture&, HfsPlusJournalWriter& w) { Common::PutLe64(w.header().data() + 16, 100); },
       "Internal error: Journal header is corrupted"},
  };
  for (const Case& c : cases) {
    Fixture f;
    orvik_test::HfsPlusJournalWriter w(f.disk, kSector);
    // The order matters: the row edits the fixture or the writer's header in memory, Finish then
    // puts the journal on the disk, and Journal() copies the attributes last.
    c.setup(f, w);
    w.Finish();
    auto j = f.Journal();
    EXPECT_EQ(OpenResult(*j, true), c.result) << c.what;
    // Holds for the accepted rows as well as the refused ones: opening an empty journal for replay
    // must not touch the volume.
    EXPECT_EQ(f.writes, 0u) << c.what;
  }
  // A wrong header checksum.
  {
    Fixture f;
    HfsPlusJournalWriter w(f.disk, kSector);
    Common::PutLe32(w.header().data() + 36, 0x1234);
    // Passing false keeps the checksum set on the line before, so the checksum is the one thing
    // wrong with this header.
    w.Finish(false);
    EXPECT_EQ(OpenResult(*f.Journal(), true), "Internal error: Journal header is corrupted");
  }
  // The info block's flags.
  const struct {
    uint32_t flags;
    const char* result;
  } flags[] = {{5, "nothing"}, {7, "Internal error: Journal on other device is not supported"},
               {2, "Internal error: Journal on other device is not supported"},
               {0, "Internal error: Journal info block is corrupted"}};
  for (const auto& fl : flags) {
    Fixture f;
    HfsPlusJournalWriter w(f.disk, kSector);
    // A transaction is waiting in the ring, so "nothing" for flags 5 comes from the flags and not
    // from an empty journal.
    w.Add({{Block(5000, 4096, 1)}});
    w.Finish();
    uint8_t word[4];
    Common::PutBe32(word, fl.flags);
    // Must follow the writer's work. Other tests walk their transactions although the fixture
    // starts with flags 5, so the writer puts its own flags word here, and an earlier edit could
    // be lost.
    f.disk.Write(uint64_t{kInfoBlock} * kBlock, word, 4);
    EXPECT_EQ(OpenResult(*f.Journal(), true), fl.result) << fl.flags;
    EXPECT_EQ(f.writes, 0u);
  }
}

TEST(HfsPlusJournal, ReplayWritesInJournalOrderAndEmptiesTheJournal) {
  Fixture f;
  HfsPlusJournalWriter w(f.disk, kSector);
  // The first transaction starts 2 KiB before the area's end, so its block
  // list and its first block wrap to the area's start.
  w.SetStart(kJournalSize - 2048);
  JournalBlockSpec cancelled = Block(9000, 4096, 3);
  cancelled.cancelled = true;
  w.Add({{Block(8000, 8192, 1), Block(8100, 4096, 2)}});
  // The 2048 bytes cover sectors 8008 to 8011, inside the 8000 to 8015 written by the first
  // transaction. The result is right only if the later transaction is written later.
  w.Add({{Block(8008, 2048, 9), cancelled}});
  w.Finish();
  auto j = f.Journal();
  EXPECT_EQ(OpenResult(*j, true), "walked");
  std::vector<uint8_t> expected = Pattern(8192, 1);
  const std::vector<uint8_t> later = Pattern(2048, 9);
  // Sector 8008 is 8 sectors into the range, so bytes 4096 to 6143 take the second transaction's
  // data and the bytes on both sides keep the first's.
  std::copy(later.begin(), later.end(), expected.begin() + 8 * kSector);  // sectors 8008-8011 from the second
  EXPECT_EQ(f.disk.Bytes(8000 * kSector, 8192), expected);
  EXPECT_EQ(f.disk.Bytes(8100 * kSector, 4096), Pattern(4096, 2));
  EXPECT_EQ(f.disk.Bytes(9000 * kSector, 4096), std::vector<uint8_t>(4096, 0));  // cancelled: not written
  const std::vector<uint8_t> header = f.disk.Bytes(kJournalOffset, kJournalHeaderSize);
  const JournalHeaderView h(header.data());
  // Equal start and end mark an empty journal. Moving them changes the header, so its checksum has
  // to be renewed as well, or the next open would refuse it as corrupted.
  EXPECT_EQ(h.start(), h.end());
  EXPECT_TRUE(JournalHeaderChecksumMatches(header.data()));
  // The journal is empty now: a second replay does nothing and writes nothing.
  const uint64_t writes = f.writes;
  EXPECT_EQ(OpenResult(*f.Journal(), true), "nothing");
  EXPECT_EQ(f.writes, writes);
}

// Two kinds of ending are told apart here. A data checksum mismatch ends the walk quietly, and the
// transactions before it are replayed. A broken block list or an impossible block fails the whole
// replay, and even the sound transactions before it are not written.
TEST(HfsPlusJournal, WalkStopsAndBoundsTable) {
  struct Case {
    const char* what;
    std::function<void(HfsPlusJournalWriter&)> write;
    const char* result;
    bool first_written;  // with replay, the first transaction's block reaches the volume
  };
  const Case cases[] = {
      {"a data checksum stops the walk in the second transaction",
       [](HfsPlusJournalWriter& w) {
         w.Add({{Block(6000, 4096, 1)}});
         JournalBlockSpec bad = Block(6100, 4096, 2);
         bad.checksum_xor = 1;
         w.Add({{bad}});
         // This transaction is sound but must not be replayed: the walk stops at the bad one and
         // does not skip over it.
         w.Add({{Block(6200, 4096, 3)}});
       },
       "walked", true},
      {"a block list checksum",
       [](HfsPlusJournalWriter& w) {
         w.Add({{Block(6000, 4096, 1)}});
         JournalTransactionSpec t{{Block(6100, 4096, 2)}};
         t.list_checksum_xor = 1;
         w.Add(t);
       },
       "Internal error: Journal buffer is corrupted", false},
      {"a 4196-byte block on 512-byte sectors",
       [](HfsPlusJournalWriter& w) {
         w.Add({{Block(6000, 4096, 1)}});
         JournalTransactionSpec t{{Block(6100, 4196, 2)}};
         // 4196 bytes are 8 sectors and 100 bytes over. With checksums off for this transaction,
         // the refusal has to come from the length.
         t.checksums = false;
         w.Add(t);
       },
       "Internal error: Journal buffer is corrupted", false},
      {"a checksummed block above 32 KiB",
       [](HfsPlusJournalWriter& w) { w.Add({{Block(6000, 65536, 1)}}); }, "Internal error: Journal buffer is corrupted",
       false},
      {"a block past the volume",
       [](HfsPlusJournalWriter& w) {
         w.Add({{Block(6000, 4096, 1)}});
         // The volume has 2097152 sectors. The block starts at 2097148 and needs 8, so its last
         // four fall past the end.
         w.Add({{Block(uint64_t{kBlocks} * 8 - 4, 4096, 2)}});
       },
       "Internal error: Journal buffer is corrupted", false},
      {"a block size beyond the ring",
       [](HfsPlusJournalWriter& w) {
         JournalBlockSpec b = Block(6000, 4096, 1);
         // The list claims 2 GiB for a block whose data is 4096 bytes, in a ring of 8 MiB. The
         // size has to be checked before it is used to move on through the ring.
         b.bsize_override = 0x80000000;
         w.Add({{b}});
       },
       "Internal error: Journal buffer is corrupted", false},
  };
  for (const Case& c : cases)
    for (const bool concurrent : {false, true}) {
      SCOPED_TRACE(concurrent ? "pieces read ahead" : "pieces read in turn");
      Fixture f;
      f.concurrent = concurrent;
      HfsPlusJournalWriter w(f.disk, kSector);
      c.write(w);
      w.Finish();
      EXPECT_EQ(OpenResult(*f.Journal(), true), c.result) << c.what;
      // Compares two truths: whether sector 6000 holds the first block's data, and whether this
      // row says it should.
      EXPECT_EQ(f.disk.Bytes(6000 * kSector, 4096) == Pattern(4096, 1), c.first_written) << c.what;
      EXPECT_EQ(f.disk.Bytes(6100 * kSector, 4096), std::vector<uint8_t>(4096, 0)) << c.what;
      EXPECT_EQ(f.disk.Bytes(6200 * kSector, 4096), std::vector<uint8_t>(4096, 0)) << c.what;
      // A failure in the second transaction must be found before the first one is written home, so
      // the count stays at 0 and not merely the sectors looked at above.
      if (!c.first_written) {
        EXPECT_EQ(f.writes, 0u) << c.what;
      }
    }
}

// The map walk compares data checksums on worker threads while it reads on,
// and still ends where a walk in order ends: at the first mismatching
// transaction, unless a failure comes before it in walk order (a failure
// after it is never reached). 300 transactions of one 16 KiB block each
// (transaction k writes sector 20000 + 32 k, past the journal) span several read pieces and
// checksum batches of the 8 MiB ring. The same, with the ring's pieces read
// ahead on threads of the walk's own.
TEST(HfsPlusJournal, ConcurrentChecksumsEndTheWalkInWalkOrder) {
  for (const bool concurrent : {false, true}) {
    SCOPED_TRACE(concurrent ? "pieces read ahead" : "pieces read in turn");
    // Each transaction takes a 4096-byte block list and 16384 bytes of data, so 300 of them use
    // 6144000 bytes and fit the 8 MiB ring without wrapping.
    constexpr uint32_t kCount = 300;
    struct Edit {
      uint32_t transaction;
      enum { kMismatch, kListChecksum, kOversizeFirst, kOversizeSecond } what;
    };
    struct Case {
      const char* what;
      std::vector<Edit> edits;
      // The number of transactions taken before the walk ends. They count from 0, so a mismatch in
      // transaction 250 leaves 250 of them, 0 to 249. Since 300 is a valid result, 301 stands for
      // failure.
      uint32_t walked;  // kCount + 1: the walk fails
    };
    const Case cases[] = {
        {"every transaction sound", {}, kCount},
        {"a mismatch", {{250, Edit::kMismatch}}, 250},
        {"a mismatch, then a broken block list", {{250, Edit::kMismatch}, {260, Edit::kListChecksum}}, 250},
        {"a broken block list", {{260, Edit::kListChecksum}}, kCount + 1},
        {"two mismatches", {{120, Edit::kMismatch}, {60, Edit::kMismatch}}, 60},
        {"a mismatch before an oversized block of its transaction", {{100, Edit::kOversizeSecond}}, 100},
        {"an oversized block before a mismatch of its transaction", {{100, Edit::kOversizeFirst}}, kCount + 1},
        {"a mismatch in the first transaction", {{0, Edit::kMismatch}}, 0},
    };
    for (const Case& c : cases) {
      Fixture f;
      f.concurrent = concurrent;
      HfsPlusJournalWriter w(f.disk, kSector);
      for (uint32_t k = 0; k < kCount; ++k) {
        // 16384 bytes are 32 sectors, so neighbouring targets touch but do not overlap. The seed
        // wraps at 256, so transaction 299 has seed 43.
        JournalTransactionSpec t{{Block(20000 + 32 * k, 16384, static_cast<uint8_t>(k))}};
        for (const Edit& e : c.edits) {
          if (e.transaction != k) continue;
          if (e.what == Edit::kMismatch) t.blocks[0].checksum_xor = 1;
          if (e.what == Edit::kListChecksum) t.list_checksum_xor = 1;
          // Two blocks, one of them above the 32 KiB a checked block may hold
          // and one whose checksum does not match, in either order.
          JournalBlockSpec big = Block(40000, 65536, 9);
          // Inserting at the front moves the original block to index 1, and the mismatch is set
          // there afterwards. The walk then meets the oversized block first and fails.
          if (e.what == Edit::kOversizeFirst) t.blocks.insert(t.blocks.begin(), big), t.blocks[1].checksum_xor = 1;
          // Here the mismatch stays at index 0 and the oversized block follows it, so the walk
          // ends quietly before the size matters.
          if (e.what == Edit::kOversizeSecond) t.blocks[0].checksum_xor = 1, t.blocks.push_back(big);
        }
        w.Add(t);
      }
      w.Finish();
      auto j = f.Journal();
      const std::string result = OpenResult(*j, false);
      if (c.walked > kCount) {
        EXPECT_EQ(result, "Internal error: Journal buffer is corrupted") << c.what;
        // A failed walk leaves no partial map, so a caller that goes on reading cannot get a mix
        // of journal and volume data.
        EXPECT_TRUE(j->replay_map().IsEmpty()) << c.what;
        continue;
      }
      ASSERT_EQ(result, "walked") << c.what;
      // No two targets overlap, so each walked transaction accounts for one entry. A mismatch in
      // transaction 0 still reports "walked", with an empty map.
      EXPECT_EQ(j->replay_map().size(), c.walked) << c.what;
      std::vector<uint8_t> got(16384);
      if (c.walked > 0) {
        // Reads the last transaction that counts, and the read below takes the first that does
        // not. With 250 walked, sector 27968 gives the data of transaction 249 from the ring, and
        // sector 28000 gives the volume's zeros.
        j->ReadThrough(20000 + 32 * (c.walked - 1), 32, got.data());
        EXPECT_EQ(got, Pattern(16384, static_cast<uint8_t>(c.walked - 1))) << c.what;
      }
      if (c.walked < kCount) {
        j->ReadThrough(20000 + 32 * c.walked, 32, got.data());
        EXPECT_EQ(got, std::vector<uint8_t>(16384, 0)) << c.what;
      }
      EXPECT_EQ(f.writes, 0u) << c.what;
    }
  }
}

// A read that fails ahead of the walk fails the walk with its own error when
// the walk comes to it, and not before: transactions before it are proved.
TEST(HfsPlusJournal, AReadFailureAheadOfTheWalkEndsItThere) {
  for (const bool concurrent : {false, true}) {
    SCOPED_TRACE(concurrent ? "pieces read ahead" : "pieces read in turn");
    Fixture f;
    f.concurrent = concurrent;
    HfsPlusJournalWriter w(f.disk, kSector);
    // At 20480 bytes each, the transactions reach 6144000 bytes into the ring. The failing sector,
    // 10264 on the volume, lies 5242880 bytes in, near transaction 256, so the walk has to cross
    // it.
    for (uint32_t k = 0; k < 300; ++k) w.Add({{Block(20000 + 32 * k, 16384, static_cast<uint8_t>(k))}});
    w.Finish();
    // A sector 5 MiB into the ring, past several pieces.
    f.unreadable = (kJournalOffset + (5u << 20)) / kSector;
    auto j = f.Journal();
    EXPECT_EQ(OpenResult(*j, false), "Read error [test]");
    // The transactions proved before the failing read are dropped too: the map is kept whole or
    // not at all.
    EXPECT_TRUE(j->replay_map().IsEmpty());
    EXPECT_EQ(f.writes, 0u);
  }
}

TEST(HfsPlusJournal, AWalkThatNeverMeetsTheEndFails) {
  // Valid transactions fill the ring, and the header's end lies between two
  // transaction boundaries: the walk would go round forever.
  Fixture f;
  f.concurrent = true;
  HfsPlusJournalWriter w(f.disk, kSector);
  // One block list of 4096 bytes and one block of 32768, the largest that may carry a checksum.
  // 227 such transactions fit, 8368128 bytes in all.
  const uint64_t per = 4096 + 32768;
  for (uint64_t done = 0; done + per < kJournalSize; done += per) w.Add({{Block(7000, 32768, 4)}});
  // Puts the end 512 bytes past the last transaction's boundary, so the walk cannot find it by
  // landing on it.
  Common::PutLe64(w.header().data() + 16, w.end() + 512);
  w.Finish();
  EXPECT_EQ(OpenResult(*f.Journal(), true), "Internal error: Journal buffer is corrupted");
  EXPECT_EQ(f.writes, 0u);
  EXPECT_EQ(OpenResult(*f.Journal(), false), "Internal error: Journal buffer is corrupted");
}

TEST(HfsPlusJournal, ReplayMapSplitsOlderRuns) {
  struct Run {
    uint64_t volume, journal, count;
  };
  struct Case {
    const char* what;
    std::vector<Run> inserted;
    std::vector<Run> entries;
  };
  // A newer run takes its sectors from older ones, and what remains keeps its own journal
  // position. For 8-11 inside 0-15, the tail starts at sector 12, 12 into the old run, so its
  // journal sector is 1012. In the row over three runs, 11 to 18 trims the first to sector 10,
  // swallows 14-15 and leaves sector 19 at journal sector 301.
  const Case cases[] = {
      {"the same 16 sectors twice", {{0, 1000, 16}, {0, 2000, 16}}, {{0, 2000, 16}}},
      {"8-11 inside 0-15", {{0, 1000, 16}, {8, 2000, 4}}, {{0, 1000, 8}, {8, 2000, 4}, {12, 1012, 4}}},
      {"96-103 over 100-115", {{100, 1000, 16}, {96, 2000, 8}}, {{96, 2000, 8}, {104, 1004, 12}}},
      {"one run over three", {{10, 100, 2}, {14, 200, 2}, {18, 300, 2}, {11, 900, 8}},
       {{10, 100, 1}, {11, 900, 8}, {19, 301, 1}}},
      {"sector 0 alone", {{0, 5000, 1}}, {{0, 5000, 1}}},
      {"an empty run", {{5, 5000, 0}}, {}},
  };
  for (const Case& c : cases) {
    HFSPlusReplayItemsMap map;
    for (const Run& r : c.inserted) map.Insert({r.volume, r.journal, r.count});
    std::vector<Run> got;
    for (const auto& e : map.entries()) {
      // The map's key must equal the first sector of its run. A split that trims the front of a
      // run has to store it again under the new first sector.
      EXPECT_EQ(e.first, e.second.volume_first) << c.what;
      got.push_back({e.second.volume_first, e.second.journal_first, e.second.count});
    }
    ASSERT_EQ(got.size(), c.entries.size()) << c.what;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].volume, c.entries[i].volume) << c.what << " " << i;
      EXPECT_EQ(got[i].journal, c.entries[i].journal) << c.what << " " << i;
      EXPECT_EQ(got[i].count, c.entries[i].count) << c.what << " " << i;
    }
  }
}

TEST(HfsPlusJournal, ReadThroughSeesTheNewestCopyWithoutWriting) {
  Fixture f;
  const std::vector<uint8_t> on_disk = Pattern(16 * kSector, 50);
  f.disk.Write(4000 * kSector, on_disk.data(), on_disk.size());
  HfsPlusJournalWriter w(f.disk, kSector);
  w.Add({{Block(4000, 8192, 1)}});
  w.Add({{Block(4004, 1024, 2)}});
  w.Finish();
  auto j = f.Journal();
  std::vector<uint8_t> plain(4096);
  j->ReadThrough(4000, 8, plain.data());  // before the map: a plain read
  EXPECT_EQ(plain, std::vector<uint8_t>(on_disk.begin(), on_disk.begin() + 4096));
  EXPECT_EQ(OpenResult(*j, false), "walked");
  EXPECT_EQ(f.writes, 0u);
  // The second block covers sectors 4004 and 4005 inside the first's 4000 to 4015, which leaves
  // three runs: 4000-4003, 4004-4005 and 4006-4015.
  EXPECT_EQ(j->replay_map().size(), 3u);
  EXPECT_EQ(OpenResult(*j, false), "nothing");  // built once
  // Sectors 3998-4021: two from the volume, the journal's copies, the volume again.
  std::vector<uint8_t> got(24 * kSector);
  j->ReadThrough(3998, 24, got.data());
  // The zeros stand for sectors 3998, 3999 and 4016 to 4021, which nothing has written.
  std::vector<uint8_t> expected(24 * kSector, 0);
  std::copy(on_disk.begin(), on_disk.end(), expected.begin() + 2 * kSector);
  const std::vector<uint8_t> first = Pattern(8192, 1), second = Pattern(1024, 2);
  std::copy(first.begin(), first.end(), expected.begin() + 2 * kSector);
  // Laid on last because it is the newest copy. Sector 4004 is 6 sectors into a read that starts
  // at 3998.
  std::copy(second.begin(), second.end(), expected.begin() + 6 * kSector);
  EXPECT_EQ(got, expected);
  std::vector<uint8_t> two(2 * kSector);
  j->ReadThrough(4004, 2, two.data());
  EXPECT_EQ(two, second);
  EXPECT_EQ(f.writes, 0u);
}

TEST(HfsPlusJournal, ReinitializeAtANewPlace) {
  const uint32_t new_info = 100, new_start = 101;
  // Builds an 80-byte fork record whose blocks all lie in the first extent; the other extents stay
  // zero.
  auto forks = [](uint32_t start, uint64_t bytes, uint32_t blocks) {
    std::vector<uint8_t> fork(80, 0);
    MutableForkRecordView v(fork.data());
    v.set_logical_size(bytes);
    v.set_total_blocks(blocks);
    v.set_extent(0, {start, blocks});
    return fork;
  };
  const std::vector<uint8_t> info_fork = forks(new_info, kBlock, 1);
  const std::vector<uint8_t> journal_fork = forks(new_start, kJournalSize, kJournalSize / kBlock);
  struct Case {
    const char* what;
    bool valid_header;
    uint32_t flags;
  } cases[] = {{"a valid header at the new place", true, 1}, {"a damaged header there", false, 5}};
  for (const Case& c : cases) {
    Fixture f;
    {  // a journal with a transaction, moved block for block to block 101
      HfsPlusJournalWriter w(f.disk, kSector);
      w.Add({{Block(6000, 4096, 1)}});
      w.Finish();
      std::vector<uint8_t> first = f.disk.Bytes(kJournalOffset, kBlock);
      // One changed byte is enough for the header's checksum to fail, so Reinitialize cannot take
      // the header as valid.
      if (!c.valid_header) first[0] ^= 0xFF;
      f.disk.Write(uint64_t{new_start} * kBlock, first.data(), first.size());
    }
    // The volume still names info block 2 and the old journal. The new places reach the journal
    // object through the two forks alone.
    auto j = f.Journal();
    j->Reinitialize(info_fork.data(), journal_fork.data());
    const std::vector<uint8_t> info = f.disk.Bytes(uint64_t{new_info} * kBlock, kBlock);
    // A valid header is emptied in place, and the info block gets flags 1. With a damaged one the
    // flags are 5, "needs initialisation", and the header's checksum still fails afterwards.
    EXPECT_EQ(JournalInfoBlockView(info.data()).flags(), c.flags) << c.what;
    EXPECT_EQ(JournalInfoBlockView(info.data()).offset(), uint64_t{new_start} * kBlock);
    EXPECT_EQ(JournalInfoBlockView(info.data()).size(), kJournalSize);
    // The size field ends at byte 52, and bytes 52 to 179 must be zero. The other 3916 bytes of
    // the block are filled with 0xDB, so no old contents remain in it.
    EXPECT_EQ(std::vector<uint8_t>(info.begin() + 52, info.begin() + 180), std::vector<uint8_t>(128, 0));
    EXPECT_EQ(std::vector<uint8_t>(info.begin() + 180, info.end()), std::vector<uint8_t>(kBlock - 180, 0xDB));
    const std::vector<uint8_t> header = f.disk.Bytes(uint64_t{new_start} * kBlock, kJournalHeaderSize);
    if (c.valid_header) {
      EXPECT_TRUE(JournalHeaderChecksumMatches(header.data()));
      // Start and end both point just past the one-sector header. The transaction that came along
      // with the header no longer counts.
      EXPECT_EQ(JournalHeaderView(header.data()).start(), kSector);
      EXPECT_EQ(JournalHeaderView(header.data()).end(), kSector);
    } else {
      EXPECT_FALSE(JournalHeaderChecksumMatches(header.data()));
    }
  }
  // A journal that would reach into the last two blocks is refused before any write.
  Fixture f;
  auto j = f.Journal();
  // This gives block 260094. With 2048 blocks the journal ends right before block 262142, and that
  // is already refused; starting at 260093 it ends one block earlier and passes.
  const uint32_t late = kBlocks - 2 - kJournalSize / kBlock;
  const std::vector<uint8_t> late_fork = forks(late, kJournalSize, kJournalSize / kBlock);
  EXPECT_EQ(ErrorTextOf([&] { j->Reinitialize(info_fork.data(), late_fork.data()); }),
            "Internal error: Cannot initialize journal");
  // 2047 blocks, one short of 8 MiB, so the lower size limit of the opening applies here as well.
  const std::vector<uint8_t> small_fork = forks(new_start, kJournalSize - kBlock, kJournalSize / kBlock - 1);
  EXPECT_EQ(ErrorTextOf([&] { j->Reinitialize(info_fork.data(), small_fork.data()); }),
            "Internal error: Cannot initialize journal");
  // Covers both refusals above. The info fork was good each time, so the journal fork has to be
  // checked before the info block is written.
  EXPECT_EQ(f.writes, 0u);
  // One block earlier it fits.
  const std::vector<uint8_t> fits = forks(late - 1, kJournalSize, kJournalSize / kBlock);
  EXPECT_EQ(ErrorTextOf([&] { j->Reinitialize(info_fork.data(), fits.data()); }), "");
}

}  // namespace
