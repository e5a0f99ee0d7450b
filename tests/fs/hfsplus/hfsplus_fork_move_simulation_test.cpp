// HFS+ fork moves on a memory disk: forks moved to places that overlap their old ones (old extents in any disk order, in one numbering and across two) keep every block, each copied once; with the search that continues after each piece found, a fork whose old extents lie in the opposite disk order under one new extent loses data.
#include "fs/hfsplus/volume/hfsplus_area_pairing.h"

#include "tests/fs/hfsplus/hfsplus_error_text.h"
#include "tests/fs/hfsplus/hfsplus_fork_lists.h"
#include "tests/support/memory_disk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace resizer::hfsplus;
using resizer::AreaIntersectionArray;
using resizer::AreaPartsIterator;
using hfsplus_test::ErrorTextOf;
using hfsplus_test::ForkList;
using Extents = std::vector<std::pair<uint32_t, uint32_t>>;

constexpr uint32_t kSectorSize = 512;
constexpr uint32_t kSectorsPerBlock = 2;
constexpr uint32_t kBlockBytes = kSectorSize * kSectorsPerBlock;
constexpr uint32_t kVolumeBlocks = 600;
constexpr uint64_t kDiskSectors = 2048;
constexpr uint64_t kSourceStart = 256;
const std::string kCannotMove = "Internal error: Cannot move file on a new location";

// One fork move: the old extents (source numbering) and the new ones, in the
// source numbering or in that of a destination starting elsewhere on the disk.
struct Move {
  uint64_t destination_start = kSourceStart;
  Extents from;
  Extents to;
  uint32_t to_volume = kSourceVolume;

  BlockNumbering Numbering() const {
    return hfsplus_test::Numbering(kSourceStart, destination_start, kVolumeBlocks, kSectorsPerBlock, true);
  }
  uint64_t Start(uint32_t volume) const { return volume == kSourceVolume ? kSourceStart : destination_start; }
  // The disk block (sector / sectors per block) of each fork block, old and new.
  std::vector<uint64_t> DiskBlocks(const Extents& list, uint32_t volume) const {
    std::vector<uint64_t> out;
    for (const auto& e : list)
      for (uint32_t i = 0; i < e.second; ++i) out.push_back(Start(volume) / kSectorsPerBlock + e.first + i);
    return out;
  }
};

// Whether some fork block's new place lies, through a chain of new places
// over old ones, on its own old place: then the pieces trade places.
bool TradesPlaces(const Move& m) {
  const std::vector<uint64_t> old_at = m.DiskBlocks(m.from, kSourceVolume);
  const std::vector<uint64_t> new_at = m.DiskBlocks(m.to, m.to_volume);
  std::map<uint64_t, size_t> holder;
  for (size_t f = 0; f < old_at.size(); ++f) holder[old_at[f]] = f;
  std::vector<int> state(old_at.size(), 0);  // 0 unseen, 1 on the current chain, 2 done
  for (size_t start = 0; start < old_at.size(); ++start) {
    std::vector<size_t> chain;
    size_t f = start;
    for (;;) {
      if (state[f] == 1) return true;
      if (state[f] == 2) break;
      state[f] = 1;
      chain.push_back(f);
      const auto next = holder.find(new_at[f]);
      if (next == holder.end() || next->second == f) break;
      f = next->second;
    }
    for (size_t c : chain) state[c] = 2;
  }
  return false;
}

// The search that continues after each piece it finds (in fork order), so
// pieces before it under the same new extent are never looked at again.
void SearchContinuingAfterEachPiece(const BlockNumbering& n, const ExtentsDescriptorArray& a,
                                    const ExtentsDescriptorArray& b, AreaWithOffsetArray (&maps)[2]) {
  maps[0].Clear();
  maps[1].Clear();
  uint32_t b_file_block = 0;
  for (uint32_t i = 0; i < b.GetCount(); ++i) {
    const BlockArea current = b.GetExtentArea(i);
    BlockArea converted = n.ConvertArea(current, b.GetVolumeIndex(), a.GetVolumeIndex());
    for (;;) {
      const AreaWithOffset piece = a.FindFirstOverlap(converted, a.GetVolumeIndex());
      if (piece.IsEmpty()) break;
      const BlockArea twin = n.ConvertArea(piece.area, a.GetVolumeIndex(), b.GetVolumeIndex());
      maps[0].AddPart(piece);
      maps[1].AddPart({twin, b_file_block + (twin.first - current.first)});
    }
    b_file_block += b.GetExtent(i).block_count;
  }
}

uint8_t Pattern(size_t fork_block, size_t byte) { return static_cast<uint8_t>((fork_block * 131 + byte * 7 + 3) & 0xFF); }

struct Outcome {
  bool copied_once = true;  // every fork block read exactly once, no copy larger than the step
  bool intact = true;       // every fork block's new place holds its old content
};

// Writes each fork block's content at its old place, makes the copies one
// after the other (each read whole into a buffer, then written), and compares.
// One disk serves every move: the blocks a move reads or writes are cleared first.
Outcome Execute(const Move& m, const std::vector<BlockAreaPair>& order, uint32_t step) {
  static orvik_test::MemoryDisk disk(kSectorSize, kDiskSectors);
  const std::vector<uint64_t> old_at = m.DiskBlocks(m.from, kSourceVolume);
  const std::vector<uint64_t> new_at = m.DiskBlocks(m.to, m.to_volume);
  for (const std::vector<uint64_t>* blocks : {&old_at, &new_at})
    for (uint64_t b : *blocks) std::memset(disk.SectorData(b * kSectorsPerBlock), 0xEE, kBlockBytes);
  std::map<uint64_t, size_t> holder;
  for (size_t f = 0; f < old_at.size(); ++f) {
    holder[old_at[f]] = f;
    uint8_t* block = disk.SectorData(old_at[f] * kSectorsPerBlock);
    for (size_t i = 0; i < kBlockBytes; ++i) block[i] = Pattern(f, i);
  }
  Outcome out;
  std::vector<int> reads(old_at.size(), 0);
  std::vector<uint8_t> buffer;
  for (const BlockAreaPair& pair : order) {
    const uint32_t n = pair.GetFirstArea().GetLength();
    if (n > step) out.copied_once = false;
    const uint64_t from = (kSourceStart / kSectorsPerBlock + pair.GetFirstArea().first) * kSectorsPerBlock;
    const uint64_t to = (m.Start(m.to_volume) / kSectorsPerBlock + pair.GetSecondArea().first) * kSectorsPerBlock;
    for (uint32_t i = 0; i < n; ++i) {
      const auto h = holder.find(from / kSectorsPerBlock + i);
      if (h == holder.end())
        out.copied_once = false;
      else
        ++reads[h->second];
    }
    buffer.assign(uint64_t{n} * kBlockBytes, 0);
    EXPECT_TRUE(disk.Op(Fdisk::DiskOp::Read, from, buffer.data(), uint64_t{n} * kSectorsPerBlock).IsEmpty());
    EXPECT_TRUE(disk.Op(Fdisk::DiskOp::Write, to, buffer.data(), uint64_t{n} * kSectorsPerBlock).IsEmpty());
  }
  for (int r : reads)
    if (r != 1) out.copied_once = false;
  for (size_t f = 0; f < new_at.size(); ++f) {
    const uint8_t* block = disk.SectorData(new_at[f] * kSectorsPerBlock);
    for (size_t i = 0; i < kBlockBytes && out.intact; ++i)
      if (block[i] != Pattern(f, i)) out.intact = false;
  }
  return out;
}

// The copies the walker hands out.
std::vector<BlockAreaPair> Walk(AreaPartsIterator& it) {
  std::vector<BlockAreaPair> out;
  for (; !it.IsAtEnd(); it.Next()) out.push_back(it.GetPair());
  return out;
}

// Splits n blocks into `pieces` extents of random lengths and lays them out
// from `base` in a shuffled disk order with random gaps (`slack` blocks in all).
Extents Scatter(std::mt19937& rng, uint32_t n, uint32_t pieces, uint32_t base, uint32_t slack) {
  std::vector<uint32_t> cuts;
  for (uint32_t i = 1; i < n; ++i) cuts.push_back(i);
  std::shuffle(cuts.begin(), cuts.end(), rng);
  cuts.resize(std::min<size_t>(cuts.size(), pieces - 1));
  cuts.push_back(0);
  cuts.push_back(n);
  std::sort(cuts.begin(), cuts.end());
  std::vector<uint32_t> lengths;
  for (size_t i = 1; i < cuts.size(); ++i) lengths.push_back(cuts[i] - cuts[i - 1]);
  std::vector<size_t> disk_order(lengths.size());
  for (size_t i = 0; i < disk_order.size(); ++i) disk_order[i] = i;
  std::shuffle(disk_order.begin(), disk_order.end(), rng);
  std::vector<uint32_t> gaps(lengths.size(), 0);
  for (uint32_t s = 0; s < slack; ++s) ++gaps[rng() % gaps.size()];
  Extents out(lengths.size());
  uint32_t at = base;
  for (size_t k = 0; k < disk_order.size(); ++k) {
    at += gaps[k];
    out[disk_order[k]] = {at, lengths[disk_order[k]]};
    at += lengths[disk_order[k]];
  }
  return out;
}

Move RandomMove(std::mt19937& rng) {
  Move m;
  const uint32_t n = 1 + rng() % 96;
  const uint32_t source_base = 50 + rng() % 200;
  const uint32_t slack = rng() % (n + 1);
  m.from = Scatter(rng, n, 1 + rng() % 8, source_base, slack);
  const int64_t span = n + slack;
  int64_t target_disk = int64_t{kSourceStart / kSectorsPerBlock} + source_base +
                        static_cast<int64_t>(rng() % (2 * span + 1)) - span;
  if (rng() % 2 == 0) {
    m.to_volume = kDestinationVolume;
    const int64_t shift = static_cast<int64_t>(rng() % 121) - 60;
    m.destination_start = static_cast<uint64_t>(int64_t{kSourceStart} + shift * kSectorsPerBlock);
  }
  const int64_t volume_base = static_cast<int64_t>(m.Start(m.to_volume) / kSectorsPerBlock);
  target_disk = std::max<int64_t>(target_disk, volume_base + 10);
  m.to = Scatter(rng, n, 1 + rng() % 8, static_cast<uint32_t>(target_disk - volume_base), rng() % (n + 1));
  return m;
}

TEST(HfsPlusForkMoveSimulation, OldExtentsInReverseDiskOrderUnderOneNewExtent) {
  // Fork blocks 0-9 at [110, 119] and 10-19 at [100, 109]; the new place [105, 124] lies over both.
  // A buffer of 8 sectors holds 4 blocks.
  Move m;
  m.from = {{110, 10}, {100, 10}};
  m.to = {{105, 20}};
  const BlockNumbering n = m.Numbering();
  const ExtentsDescriptorArray from = ForkList(m.from, kSourceVolume);
  const ExtentsDescriptorArray to = ForkList(m.to, m.to_volume);
  AreaPartsIterator it(n, 8, from, to);
  const Outcome mended = Execute(m, Walk(it), 4);
  EXPECT_TRUE(mended.copied_once);
  EXPECT_TRUE(mended.intact);

  // The search that continues after each piece finds [110, 119] and never looks back at [105, 109]
  // (fork blocks 15-19): the first copy writes over them before they are read.
  AreaWithOffsetArray maps[2];
  SearchContinuingAfterEachPiece(n, from, to, maps);
  EXPECT_EQ(maps[0].GetPieces().size(), 1u);
  const std::vector<BlockAreaPair> unsafe = PlanForkCopies(n, 4, from, to, maps[0]);
  const Outcome broken = Execute(m, unsafe, 4);
  EXPECT_TRUE(broken.copied_once);
  EXPECT_FALSE(broken.intact);
  // Such an order never leaves the walker: the check refuses it.
  EXPECT_EQ(ErrorTextOf([&] { CheckForkCopies(n, 4, from, to, unsafe); }), kCannotMove);
}

TEST(HfsPlusForkMoveSimulation, RandomOverlappingMovesKeepEveryBlock) {
  std::mt19937 rng(20261228);
  int moved = 0, refused = 0, missed_by_old_search = 0, broken_by_old_search = 0;
  for (int round = 0; round < 1500; ++round) {
    const Move m = RandomMove(rng);
    const uint32_t sectors_per_buffer = kSectorsPerBlock * (1 + rng() % 16);
    const uint32_t step = sectors_per_buffer / kSectorsPerBlock;
    const BlockNumbering n = m.Numbering();
    const ExtentsDescriptorArray from = ForkList(m.from, kSourceVolume);
    const ExtentsDescriptorArray to = ForkList(m.to, m.to_volume);
    const bool trades = TradesPlaces(m);
    std::vector<BlockAreaPair> order;
    const std::string error = ErrorTextOf([&] {
      AreaPartsIterator it(n, sectors_per_buffer, from, to);
      order = Walk(it);
    });
    if (!error.empty()) {
      // Only a fork whose pieces trade places may be refused, and only with this error.
      EXPECT_EQ(error, kCannotMove) << "round " << round;
      EXPECT_TRUE(trades) << "round " << round;
      ++refused;
      continue;
    }
    ++moved;
    const Outcome o = Execute(m, order, step);
    EXPECT_TRUE(o.copied_once) << "round " << round;
    EXPECT_TRUE(o.intact) << "round " << round;

    if (trades) continue;
    AreaWithOffsetArray maps[2];
    SearchContinuingAfterEachPiece(n, from, to, maps);
    AreaWithOffsetArray full[2];
    AreaIntersectionArray(n, from, to, full);
    if (maps[0].GetPieces().size() != full[0].GetPieces().size()) ++missed_by_old_search;
    std::vector<BlockAreaPair> unsafe;
    if (!ErrorTextOf([&] { unsafe = PlanForkCopies(n, step, from, to, maps[0]); }).empty()) continue;
    if (!Execute(m, unsafe, step).intact) ++broken_by_old_search;
  }
  // The table is not vacuous: most moves are made, and the old search loses data in some.
  EXPECT_GT(moved, 1000);
  EXPECT_GT(missed_by_old_search, 0);
  EXPECT_GT(broken_by_old_search, 0);
  std::printf("moved %d, refused %d (pieces trading places), old search: %d missed pieces, %d lost data\n", moved,
              refused, missed_by_old_search, broken_by_old_search);
}

}  // namespace
