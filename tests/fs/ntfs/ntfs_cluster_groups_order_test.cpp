// Group order and block map: a replay of the planned copy on an in-memory disk over randomised layouts (no group overwritten before its last reader), boot groups first, whole decompression spans, the different-disk order, and the move's translation table.
#include "fs/ntfs/ntfs_cluster_groups_order.h"

#include "fs/ntfs/ntfs_group_move.h"

#include "engine/engine_errors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <vector>

namespace {

using resizer::ClusterGroupGeometry;
using resizer::ClusterGroups;
using resizer::ClusterSlotArray;
using resizer::GroupPlacement;
using resizer::GroupPlacementInput;
using resizer::RelocationRun;
using resizer::TranslationRun;

constexpr uint32_t S = RelocationRun::kSparseRun;

struct Layout {
  uint32_t ratio = 4;
  uint32_t source_spc = 1;
  uint32_t source_clusters = 0;
  uint32_t boot_clusters = 8;
  uint64_t source_start = 4096;
  int64_t destination_shift = 0;  // destination start - source start, in sectors
  bool same_disk = true;
  bool compressed_files = false;
  uint32_t meta = 4;
};

// A random source volume laid into groups, its placement, and the replay.
class Replay {
 public:
  Replay(const Layout& layout, uint32_t seed) : layout_(layout), rng_(seed) {
    const uint32_t n = layout.source_clusters;
    used_.Reset(n);
    used_.MarkRange(0, layout.boot_clusters, true);
    for (uint32_t c = layout.boot_clusters; c < n; ++c) used_.Set(c, rng_() % 5 < 3);
    index_ = std::make_unique<CountedBitmap<Bitmap>>(&used_);
    ClusterGroupGeometry g;
    g.ratio = layout.ratio;
    g.source_sectors_per_cluster = layout.source_spc;
    g.destination_sectors_per_cluster = layout.source_spc * layout.ratio;
    g.capacity_groups = n;
    g.source_start = layout.source_start;
    g.destination_start = static_cast<uint64_t>(static_cast<int64_t>(layout.source_start) + layout.destination_shift);
    groups_ = std::make_unique<ClusterGroups>(*index_, g);
    Gather();
  }

  void Gather() {
    // The boot file first, then the other used clusters cut into pieces,
    // shuffled and dealt to files.
    AddAttribute({{0, layout_.boot_clusters}}, 1);
    std::vector<std::pair<uint32_t, uint32_t>> pieces;
    for (uint32_t c = layout_.boot_clusters; c < layout_.source_clusters;) {
      if (!used_.Test(c)) {
        ++c;
        continue;
      }
      uint32_t len = 1 + rng_() % 6;
      uint32_t e = c;
      while (e < layout_.source_clusters && e - c < len && used_.Test(e)) ++e;
      pieces.push_back({c, e - c});
      c = e;
    }
    std::shuffle(pieces.begin(), pieces.end(), rng_);
    std::vector<uint32_t> stream;
    for (auto [c, len] : pieces)
      for (uint32_t i = 0; i < len; ++i) stream.push_back(c + i);
    size_t at = 0;
    while (at < stream.size()) {
      std::vector<RelocationRun> runs;
      auto take = [&](uint32_t count) {
        for (uint32_t i = 0; i < count && at < stream.size(); ++i, ++at) {
          uint32_t c = stream[at];
          if (!runs.empty() && runs.back().lcn != S && runs.back().lcn + runs.back().length == c) {
            ++runs.back().length;
          } else {
            runs.push_back({c, 1});
          }
        }
      };
      bool compressed = layout_.compressed_files && rng_() % 2 == 0;
      if (compressed) {
        for (int u = 0, units = 1 + rng_() % 4; u < units && at < stream.size(); ++u) {
          uint32_t data = std::min<uint32_t>(1 + rng_() % 16, static_cast<uint32_t>(stream.size() - at));
          if (rng_() % 2 == 0) data = std::min<uint32_t>(13 + rng_() % 3, static_cast<uint32_t>(stream.size() - at));
          take(data);
          if (data < 16) runs.push_back({S, 16 - data});
        }
        AddAttribute(runs, groups_->GetRelocationUnit(0x0001, 4));
      } else {
        for (int p = 0, parts = 1 + rng_() % 4; p < parts && at < stream.size(); ++p) {
          if (rng_() % 3 == 0) runs.push_back({S, 1 + static_cast<uint32_t>(rng_() % 9)});
          take(1 + rng_() % 12);
        }
        AddAttribute(runs, 1);
      }
    }
    groups_->Finish();
  }

  void AddAttribute(const std::vector<RelocationRun>& runs, uint32_t unit) {
    auto cursor = groups_->BeginAttribute(unit);
    uint64_t vcns = 0;
    for (const auto& r : runs) vcns += r.length;
    groups_->AddExtentToSlots(cursor, 0, vcns - 1, runs);
    groups_->CloseAttributeSlots(cursor);
  }

  void Plan() {
    const uint32_t r = layout_.ratio;
    GroupPlacementInput in;
    in.same_disk = layout_.same_disk;
    in.source_clusters = layout_.source_clusters;
    in.source_boot_clusters = layout_.boot_clusters;
    in.destination_boot_clusters = (layout_.boot_clusters + r - 1) / r;
    in.gap_start = in.destination_boot_clusters;
    in.gap_end = in.gap_start + layout_.meta;
    in.destination_clusters = groups_->Groups() + layout_.meta + in.destination_boot_clusters + 3;
    input_ = in;
    placement_ = std::make_unique<GroupPlacement>(*groups_, in);
    placement_->BuildBlockMap();
  }

  // Expected content of group g: the tag of every sector its slots name.
  std::vector<uint32_t> Expected(uint32_t g) {
    const uint32_t r = layout_.ratio, spc = layout_.source_spc;
    std::vector<uint32_t> out(r * spc, 0);
    for (uint32_t k = 0; k < r; ++k) {
      uint32_t v = groups_->Slot(g * r + k);
      if (!ClusterSlotArray::IsRank(v)) continue;
      uint32_t c = groups_->GetClusterOfRank(v);
      for (uint32_t j = 0; j < spc; ++j) out[k * spc + j] = c * spc + j + 1;
    }
    return out;
  }

  // Copies the groups in table order through batches that keep the last
  // ReadAhead() groups read but unwritten, on one disk of tagged sectors.
  void Run(uint32_t max_extra_batch) {
    const uint32_t r = layout_.ratio, spc = layout_.source_spc, dspc = r * spc;
    const uint64_t src = layout_.source_start;
    const uint64_t dst = groups_->Geometry().destination_start;
    uint64_t sectors = std::max(src + uint64_t{spc} * layout_.source_clusters,
                                dst + uint64_t{dspc} * input_.destination_clusters);
    std::vector<uint32_t> disk(sectors, 0);
    for (uint32_t s = 0; s < spc * layout_.source_clusters; ++s) disk[src + s] = s + 1;
    std::vector<uint32_t> other_disk(dst + uint64_t{dspc} * input_.destination_clusters, 0);
    std::vector<uint32_t>& target = layout_.same_disk ? disk : other_disk;

    const uint32_t n = groups_->Groups();
    const uint32_t ahead = placement_->ReadAhead();
    struct Read {
      uint32_t group;
      std::vector<uint32_t> data;
    };
    std::vector<Read> carry;
    uint32_t done = 0;
    while (done < n) {
      uint32_t batch = ahead + 1 + static_cast<uint32_t>(rng_() % (max_extra_batch + 1));
      uint32_t count = std::min<uint32_t>(batch - static_cast<uint32_t>(carry.size()), n - done);
      for (uint32_t i = 0; i < count; ++i) {
        uint32_t g = done + i;
        std::vector<uint32_t> data(dspc, 0);
        for (uint32_t k = 0; k < r; ++k) {
          uint32_t v = groups_->Slot(g * r + k);
          if (!ClusterSlotArray::IsRank(v)) continue;
          uint32_t c = groups_->GetClusterOfRank(v);
          for (uint32_t j = 0; j < spc; ++j) data[k * spc + j] = disk[src + uint64_t{c} * spc + j];
        }
        carry.push_back({g, std::move(data)});
      }
      done += count;
      size_t keep = done < n ? ahead : 0;
      ASSERT_GE(carry.size(), keep);
      size_t write = carry.size() - keep;
      for (size_t i = 0; i < write; ++i) {
        uint32_t d = placement_->GroupDestination(carry[i].group);
        std::copy(carry[i].data.begin(), carry[i].data.end(), target.begin() + dst + uint64_t{d} * dspc);
      }
      carry.erase(carry.begin(), carry.begin() + static_cast<long>(write));
    }

    std::set<uint32_t> seen;
    for (uint32_t g = 0; g < n; ++g) {
      uint32_t d = placement_->GroupDestination(g);
      ASSERT_LT(d, input_.destination_clusters);
      ASSERT_TRUE(d < input_.gap_start || d >= input_.gap_end) << "group " << g << " in the metadata gap";
      ASSERT_TRUE(seen.insert(d).second) << "two groups on cluster " << d;
      std::vector<uint32_t> got(target.begin() + dst + uint64_t{d} * dspc, target.begin() + dst + uint64_t{d + 1} * dspc);
      ASSERT_EQ(got, Expected(g)) << "group " << g << " at " << d << " read overwritten data (read-ahead "
                                  << ahead << ")";
      uint32_t leader = groups_->GetClusterOfRank(LeaderRank(g));
      ASSERT_EQ(placement_->RemapBlock(leader), d);
    }
  }

  // The same copy through MoveClusterGroups, on a disk of 512-byte sectors
  // each filled with its own number.
  void RunThroughMove(size_t buffer_bytes) {
    const uint32_t r = layout_.ratio, spc = layout_.source_spc, dspc = r * spc;
    const uint64_t src = layout_.source_start;
    const uint64_t dst = groups_->Geometry().destination_start;
    struct Disk : resizer::GroupMoveIo {
      std::vector<uint32_t> words;  // 128 per sector
      std::vector<uint32_t>* target = nullptr;
      uint64_t src = 0, dst = 0;
      uint32_t spc = 1, dspc = 1;
      uint64_t reads = 0;
      void ReadClusters(const uint32_t* clusters, uint32_t count, uint8_t* data) override {
        for (uint32_t i = 0; i < count; ++i, data += spc * 512) {
          if (clusters[i] == 0xFFFFFFFFu) {
            std::fill(data, data + spc * 512, 0);
          } else {
            std::memcpy(data, words.data() + (src + uint64_t{clusters[i]} * spc) * 128, spc * 512);
          }
        }
      }
      void WriteGroups(const uint32_t* destinations, uint32_t count, const uint8_t* data) override {
        for (uint32_t i = 0; i < count; ++i, data += dspc * 512) {
          std::memcpy(target->data() + (dst + uint64_t{destinations[i]} * dspc) * 128, data, dspc * 512);
        }
      }
    } disk;
    uint64_t sectors = std::max(src + uint64_t{spc} * layout_.source_clusters,
                                dst + uint64_t{dspc} * input_.destination_clusters);
    disk.words.assign(sectors * 128, 0);
    for (uint64_t s = src; s < src + uint64_t{spc} * layout_.source_clusters; ++s)
      std::fill(disk.words.begin() + s * 128, disk.words.begin() + (s + 1) * 128, static_cast<uint32_t>(s - src + 1));
    std::vector<uint32_t> other(disk.words.size(), 0);
    disk.target = layout_.same_disk ? &disk.words : &other;
    disk.src = src;
    disk.dst = dst;
    disk.spc = spc;
    disk.dspc = dspc;
    uint64_t written = resizer::MoveClusterGroups(*groups_, *placement_, disk, resizer::BootCodeChoice{}, buffer_bytes, 512);
    EXPECT_EQ(written, uint64_t{groups_->Groups()} * dspc);  // announced = written
    for (uint32_t g = 0; g < groups_->Groups(); ++g) {
      uint32_t d = placement_->GroupDestination(g);
      std::vector<uint32_t> want = Expected(g);
      for (uint32_t s = 0; s < dspc; ++s) {
        const uint32_t* sector = disk.target->data() + (dst + uint64_t{d} * dspc + s) * 128;
        ASSERT_TRUE(std::all_of(sector, sector + 128, [&](uint32_t w) { return w == want[s]; }))
            << "group " << g << " sector " << s << " read overwritten data";
      }
    }
  }

  uint32_t LeaderRank(uint32_t g) const {
    for (uint32_t k = 0; k < layout_.ratio; ++k) {
      uint32_t v = groups_->Slot(g * layout_.ratio + k);
      if (ClusterSlotArray::IsRank(v)) return v;
    }
    return ClusterSlotArray::kEmpty;
  }

  Layout layout_;
  std::mt19937 rng_;
  Bitmap used_;
  std::unique_ptr<CountedBitmap<Bitmap>> index_;
  std::unique_ptr<ClusterGroups> groups_;
  GroupPlacementInput input_;
  std::unique_ptr<GroupPlacement> placement_;
};

TEST(NtfsGroupOrderTest, ReplayOnOneDiskNeverOverwritesDataBeforeItsLastReader) {
  uint32_t seed = 1;
  uint32_t with_read_ahead = 0;
  for (uint32_t ratio : {2u, 4u, 8u, 16u}) {
    for (uint32_t spc : {1u, 2u}) {
      for (int64_t shift : {0, 3, 64, -8, -40}) {
        for (int round = 0; round < 3; ++round, ++seed) {
          Layout layout;
          layout.ratio = ratio;
          layout.source_spc = spc;
          layout.source_clusters = 300 + seed * 37 % 900;
          layout.destination_shift = shift * static_cast<int64_t>(spc);
          layout.meta = 1 + seed % 9;
          layout.compressed_files = spc == 1 && ratio <= 8 && round == 2;
          SCOPED_TRACE(testing::Message() << "ratio " << ratio << " spc " << spc << " shift " << shift << " seed " << seed);
          Replay replay(layout, seed);
          replay.Plan();
          if (replay.placement_->ReadAhead() > 0) ++with_read_ahead;
          // The boot file's groups come first, on clusters 0, 1, ...
          uint32_t boot_groups = (layout.boot_clusters + ratio - 1) / ratio;
          for (uint32_t g = 0; g < boot_groups; ++g) ASSERT_EQ(replay.placement_->GroupDestination(g), g);
          replay.Run(seed % 7);
          if (HasFatalFailure()) return;
          // The copy itself, with buffers from its 64-group floor upwards
          // (the sectors' tags are no compressed data: plain layouts only).
          if (!layout.compressed_files) replay.RunThroughMove(seed % 2 == 0 ? 0 : 200 * 1024);
          if (HasFatalFailure()) return;
        }
      }
    }
  }
  // The layouts exercise the read-ahead, not only the plain order.
  EXPECT_GT(with_read_ahead, 0u);
}

TEST(NtfsGroupOrderTest, DecompressionSpansStayWholeAndInOrder) {
  size_t long_spans = 0;
  for (uint32_t seed = 100; seed < 110; ++seed) {
    Layout layout;
    layout.ratio = 2;
    layout.source_clusters = 600;
    layout.compressed_files = true;
    Replay replay(layout, seed);
    ClusterGroups& g = *replay.groups_;
    ASSERT_TRUE(g.HasDecompressionMap());
    // Each span as the leader ranks of its groups, keyed by its first leader.
    auto spans = [&] {
      std::vector<std::vector<uint32_t>> out;
      for (uint32_t i = 0; i < g.Groups(); ++i) {
        if (g.MethodCode(i) != 1) continue;
        std::vector<uint32_t> span{replay.LeaderRank(i)};
        for (uint32_t e = i + 1; e < g.Groups() && g.MethodCode(e) == 2; ++e) span.push_back(replay.LeaderRank(e));
        out.push_back(span);
      }
      std::sort(out.begin(), out.end());
      return out;
    };
    auto before = spans();
    long_spans += std::count_if(before.begin(), before.end(), [](const auto& s) { return s.size() == 8; });
    for (const auto& span : before) ASSERT_TRUE(span.size() == 1 || span.size() == 8);  // unit 16 over r = 2
    replay.Plan();
    EXPECT_EQ(spans(), before);
    replay.Run(5);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(long_spans, 10u);
}

TEST(NtfsGroupOrderTest, OnTwoDisksGroupsGoToDataIndexesInLeaderOrder) {
  Layout layout;
  layout.ratio = 8;
  layout.source_clusters = 700;
  layout.same_disk = false;
  layout.meta = 5;
  Replay replay(layout, 7);
  replay.Plan();
  EXPECT_FALSE(replay.placement_->BlockMapUsed());
  EXPECT_EQ(replay.placement_->ReadAhead(), 0u);
  uint32_t n = replay.groups_->Groups();
  const uint32_t r = layout.ratio;
  // Table order: groups by their smallest source rank.
  auto smallest = [&](uint32_t g) {
    uint32_t m = ClusterSlotArray::kEmpty;
    for (uint32_t k = 0; k < r; ++k) m = std::min(m, replay.groups_->Slot(g * r + k));
    return m;
  };
  for (uint32_t g = 1; g < n; ++g) ASSERT_LT(smallest(g - 1), smallest(g));
  // Destinations: the i-th leader in rank order gets data index i, which is
  // cluster i below the gap and i + gap length above it.
  std::vector<std::pair<uint32_t, uint32_t>> leaders;
  for (uint32_t g = 0; g < n; ++g) leaders.push_back({replay.LeaderRank(g), g});
  std::sort(leaders.begin(), leaders.end());
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t expected = i < replay.input_.gap_start ? i : i + layout.meta;
    ASSERT_EQ(replay.placement_->GroupDestination(leaders[i].second), expected);
  }
  EXPECT_EQ(replay.placement_->SpareNext(), n + layout.meta);
  EXPECT_EQ(replay.placement_->MapRank(n), replay.input_.gap_start);
  replay.Run(3);
}

TEST(NtfsGroupOrderTest, TheTranslationTableTakesEveryMovingClusterToItsSlotOnce) {
  // On one disk with shifts (a block map) and on two disks, plain and
  // compressed: each used source cluster maps to unit destination x r + slot
  // of the group that holds it, its runs are sorted and disjoint, and
  // consecutive clusters in consecutive slots are one run.
  uint32_t seed = 40;
  for (bool same_disk : {true, false}) {
    for (uint32_t ratio : {2u, 8u}) {
      for (int64_t shift : {0, -8, 64}) {
        for (bool compressed : {false, true}) {
          Layout layout;
          layout.ratio = ratio;
          layout.source_clusters = 500 + seed * 13 % 400;
          layout.destination_shift = shift;
          layout.same_disk = same_disk;
          layout.compressed_files = compressed;
          SCOPED_TRACE(testing::Message() << "ratio " << ratio << " shift " << shift << " seed " << seed
                                          << (same_disk ? " one disk" : " two disks"));
          Replay replay(layout, seed++);
          replay.Plan();
          const resizer::TranslationTable& moves = replay.placement_->Moves();
          ClusterGroups& groups = *replay.groups_;
          EXPECT_EQ(moves.BlockCount(), groups.UsedCount());
          for (uint32_t g = 0; g < groups.Groups(); ++g) {
            const uint64_t unit = uint64_t{replay.placement_->GroupDestination(g)} * ratio;
            for (uint32_t k = 0; k < ratio; ++k) {
              const uint32_t v = groups.Slot(g * ratio + k);
              if (!ClusterSlotArray::IsRank(v)) continue;
              const uint32_t cluster = groups.GetClusterOfRank(v);
              const auto found = moves.Lookup(resizer::BlockIndex(cluster));
              ASSERT_TRUE(found.has_value()) << "cluster " << cluster;
              ASSERT_EQ(found->value(), unit + k) << "cluster " << cluster << " of group " << g;
            }
          }
          const std::vector<TranslationRun> runs = moves.Runs();
          for (size_t i = 1; i < runs.size(); ++i) {
            ASSERT_LE(runs[i - 1].old_end(), runs[i].old_first);
            ASSERT_FALSE(runs[i - 1].old_end() == runs[i].old_first && runs[i - 1].new_end() == runs[i].new_first)
                << "run " << i << " continues the one before";
          }
          // Free source clusters are in no run.
          for (uint32_t c = 0; c < layout.source_clusters; ++c) {
            if (replay.used_.Test(c)) continue;
            ASSERT_FALSE(moves.Lookup(resizer::BlockIndex(c)).has_value()) << c;
          }
        }
      }
    }
  }
}

}  // namespace
