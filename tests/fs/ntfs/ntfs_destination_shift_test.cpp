// Destination shift and stay-in-place groups: a table of shifts, stay groups and gaps on small layouts, and a replay of the whole copy (move, then hole zeroing) on one in-memory disk over randomised layouts where stay groups are never written, their holes end up zero and no group reads data after it was overwritten.
#include "fs/ntfs/ntfs_destination_shift.h"

#include "fs/ntfs/ntfs_cluster_groups_order.h"
#include "fs/ntfs/ntfs_group_move.h"

#include "engine/engine_errors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using resizer::ClusterGroupGeometry;
using resizer::ClusterGroups;
using resizer::ClusterSlotArray;
using resizer::DestinationShiftInput;
using resizer::GroupPlacement;
using resizer::GroupPlacementInput;
using resizer::RelocationRun;
using resizer::StayPlan;

constexpr uint32_t S = RelocationRun::kSparseRun;

struct File {
  std::vector<RelocationRun> runs;
  bool compressed = false;  // one LZNT1 attribute of 16-cluster units
};

// Source volume of `clusters` clusters of `spc` sectors at sector `start`,
// its files laid into groups for a destination of r times the cluster.
class Volume {
 public:
  Volume(uint32_t ratio, uint32_t spc, uint32_t clusters, uint32_t boot_clusters, uint64_t start)
      : ratio_(ratio), spc_(spc), clusters_(clusters), boot_(boot_clusters), start_(start) {
    used_.Reset(clusters);
    used_.MarkRange(0, boot_clusters, true);
  }

  void Add(const File& f) {
    for (const auto& run : f.runs)
      if (run.lcn != S) used_.MarkRange(run.lcn, run.lcn + run.length, true);
    files_.push_back(f);
  }

  // Gathers the boot file and every file in order for a destination at
  // `destination_start`.
  void Gather(uint64_t destination_start) {
    index_ = std::make_unique<CountedBitmap<Bitmap>>(&used_);
    ClusterGroupGeometry g;
    g.ratio = ratio_;
    g.source_sectors_per_cluster = spc_;
    g.destination_sectors_per_cluster = spc_ * ratio_;
    g.capacity_groups = clusters_;
    g.source_start = start_;
    g.destination_start = destination_start;
    groups_ = std::make_unique<ClusterGroups>(*index_, g);
    AddAttribute({{0, boot_}}, 1);
    for (const File& f : files_) AddAttribute(f.runs, f.compressed ? groups_->GetRelocationUnit(0x0001, 4) : 1);
    groups_->Finish();
  }

  // The destination's plan as the resize parameters give it: `size`
  // sectors, the data groups, `meta` clusters of rebuilt metadata (one
  // $LogFile cluster, one cluster for each bitmap, the rest $LogFile).
  DestinationShiftInput Input(uint64_t destination_start, uint64_t size, uint32_t meta, bool same_disk = true,
                              bool keep_alignment = false) const {
    DestinationShiftInput in;
    in.same_disk = same_disk;
    in.keep_alignment = keep_alignment;
    in.source_start = start_;
    in.source_clusters = clusters_;
    in.destination_start = destination_start;
    in.destination_size = size;
    in.destination_clusters = static_cast<uint32_t>((size - 1) / (uint64_t{spc_} * ratio_));
    in.data_groups = groups_->Groups();
    in.destination_free = in.destination_clusters - in.data_groups - meta;
    in.destination_boot_clusters = (boot_ + ratio_ - 1) / ratio_;
    in.log_file_clusters = meta - 2;
    in.record_count = 16;
    in.bytes_per_sector = 512;
    return in;
  }

  GroupPlacementInput Placement(const StayPlan& plan, const DestinationShiftInput& in) const {
    GroupPlacementInput p;
    p.same_disk = in.same_disk;
    p.source_clusters = clusters_;
    p.destination_clusters = plan.destination_clusters;
    p.source_boot_clusters = boot_;
    p.destination_boot_clusters = in.destination_boot_clusters;
    p.gap_start = plan.gap_start;
    p.gap_end = plan.gap_end;
    p.stays = &plan;
    return p;
  }

  // Each group's leader cluster and its expected content: one tag per
  // source sector (0 for a hole, kEmpty for a slot past the file's end).
  struct Expected {
    uint32_t leader;
    std::vector<uint32_t> tags;
  };
  std::vector<Expected> ExpectedGroups() {
    std::vector<Expected> out;
    for (uint32_t g = 0; g < groups_->Groups(); ++g) {
      Expected e{ClusterSlotArray::kEmpty, std::vector<uint32_t>(size_t{ratio_} * spc_, 0)};
      for (uint32_t k = 0; k < ratio_; ++k) {
        uint32_t v = groups_->Slot(g * ratio_ + k);
        for (uint32_t j = 0; j < spc_; ++j)
          if (v == ClusterSlotArray::kEmpty) e.tags[k * spc_ + j] = ClusterSlotArray::kEmpty;
        if (!ClusterSlotArray::IsRank(v)) continue;
        uint32_t c = groups_->GetClusterOfRank(v);
        if (e.leader == ClusterSlotArray::kEmpty) e.leader = c;
        for (uint32_t j = 0; j < spc_; ++j) e.tags[k * spc_ + j] = c * spc_ + j + 1;
      }
      out.push_back(e);
    }
    return out;
  }

  uint32_t ratio_, spc_, clusters_, boot_;
  uint64_t start_;
  Bitmap used_;
  std::vector<File> files_;
  std::unique_ptr<CountedBitmap<Bitmap>> index_;
  std::unique_ptr<ClusterGroups> groups_;

 private:
  void AddAttribute(const std::vector<RelocationRun>& runs, uint32_t unit) {
    auto cursor = groups_->BeginAttribute(unit);
    uint64_t vcns = 0;
    for (const auto& r : runs) vcns += r.length;
    groups_->AddExtentToSlots(cursor, 0, vcns - 1, runs);
    groups_->CloseAttributeSlots(cursor);
  }
};

std::vector<uint32_t> StayClusters(const StayPlan& plan, uint32_t clusters) {
  std::vector<uint32_t> out;
  for (uint32_t c = 0; c < clusters; ++c)
    if (plan.IsStay(c)) out.push_back(c);
  return out;
}

std::vector<uint32_t> Range(uint32_t from, uint32_t to) {
  std::vector<uint32_t> out;
  for (uint32_t c = from; c < to; ++c) out.push_back(c);
  return out;
}

std::vector<uint32_t> Join(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(NtfsDestinationShiftTest, ShiftsStayGroupsAndGapFollowTheLayout) {
  // r = 4, source clusters of one sector at sector 64, 256 clusters, 8 boot
  // clusters (2 destination clusters); a destination of 256 sectors with 3
  // clusters of metadata unless said otherwise.
  struct Case {
    std::string name;
    std::vector<File> files;
    int64_t delta = 0;  // destination start - source start
    uint32_t spc = 1;
    bool same_disk = true;
    bool keep_alignment = false;
    uint64_t shift;
    std::vector<uint32_t> stays;
    uint32_t gap_start;
  };
  const File a{{{16, 8}}}, b{{{30, 12}}};
  const std::vector<Case> cases = {
      // Residue 0 holds 8 slots of a, residue 2 the 12 of b: b stays after a move of 2 sectors.
      {"more data wins", {a, b}, 0, 1, true, false, 2, Range(7, 10), 2},
      {"the grid as it is", {a, File{{{30, 4}}}}, 0, 1, true, false, 0, {4, 5}, 6},
      // 4 slots at residue 1 and 4 at residue 2: the smaller move.
      {"ties keep the smaller move", {File{{{17, 4}}}, File{{{34, 4}}}}, 0, 1, true, false, 1, {4}, 5},
      {"other disk", {a, b}, 0, 1, false, false, 0, {}, 2},
      // Keeping the alignment: a destination start off the source grid keeps everything moving.
      {"keep alignment off the grid", {File{{{16, 16}}}}, 1, 2, true, true, 0, {}, 1},
      {"keep alignment on the grid", {a}, 0, 1, true, true, 0, {4, 5}, 6},
      // Clusters 20 and 21 at slots 1 and 2: they stay with slot 0 on cluster
      // 19, only when cluster 19 starts a destination cluster.
      {"ranks past a leading hole, grid", {File{{{S, 1}, {20, 2}}}}, 3, 1, true, true, 0, {4}, 5},
      {"ranks past a leading hole, off grid", {File{{{S, 1}, {20, 2}}}}, 0, 1, true, true, 0, {}, 2},
      // Two files claim cluster 4 (each one's holes at the other's clusters):
      // the first stays, the second moves.
      {"one cluster claimed twice", {File{{{16, 2}, {S, 2}}}, File{{{S, 2}, {18, 2}}}}, 0, 1, true, false, 0, {4}, 5},
      // A unit of 15 data clusters is decompressed: its groups never stay;
      // the 16 raw clusters after it stay.
      {"decompressed units move", {File{{{16, 15}, {S, 1}, {32, 16}}, true}}, 0, 1, true, false, 0, Range(8, 12), 2},
      // No room behind the zone: the gap takes the window with no stay cluster.
      {"gap between stays", {File{{{16, 16}}}, File{{{48, 200}}}}, 0, 1, true, false, 0, Join(Range(4, 8), Range(12, 62)), 8},
      // No window without stays: the earliest of the windows with the fewest,
      // whose group moves after all.
      {"gap over a stay", {File{{{16, 232}}}}, 0, 1, true, false, 0, Range(5, 62), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t clusters = 256 / c.spc;
    Volume v(4, c.spc, clusters, c.spc == 1 ? 8 : 4, 64);
    for (const File& f : c.files) v.Add(f);
    const uint64_t dstart = static_cast<uint64_t>(64 + c.delta);
    v.Gather(dstart);
    const uint32_t all = v.groups_->Groups();
    const DestinationShiftInput in = v.Input(dstart, 256, 3, c.same_disk, c.keep_alignment);
    StayPlan plan;
    resizer::ShiftDestination(plan, *v.groups_, in);
    EXPECT_EQ(plan.shift, c.shift);
    EXPECT_EQ(plan.destination_start, dstart + c.shift);
    EXPECT_EQ(plan.destination_size, 256 - c.shift);
    EXPECT_EQ(plan.destination_clusters, (256 - c.shift - 1) / (4 * c.spc));
    EXPECT_EQ(v.groups_->Geometry().destination_start, dstart + c.shift);
    const std::vector<uint32_t> stays = StayClusters(plan, plan.destination_clusters);
    EXPECT_EQ(stays, c.stays);
    EXPECT_EQ(plan.stay_groups, c.stays.size());
    EXPECT_EQ(plan.gap_start, c.gap_start);
    EXPECT_EQ(plan.gap_end, c.gap_start + 3);
    EXPECT_EQ(plan.gap_from, c.gap_start - static_cast<uint32_t>(std::count_if(stays.begin(), stays.end(), [&](uint32_t s) {
                               return s < c.gap_start;
                             })));
    // The table keeps only the moving groups; the free count follows the new cluster count.
    EXPECT_EQ(v.groups_->Groups(), all - c.stays.size());
    EXPECT_EQ(plan.data_clusters, v.groups_->Groups());
    EXPECT_EQ(plan.destination_free, plan.destination_clusters - all - 3);
    for (uint32_t s : stays) EXPECT_FALSE(s >= plan.gap_start && s < plan.gap_end);
  }
}

TEST(NtfsDestinationShiftTest, StayGroupsMapToThemselvesAndHolesAreZeroedInShortRuns) {
  // r = 4: a file whose groups hold holes at their ends and starts stays in
  // place; the holes are written as zeros, each run at most 2r - 2 clusters.
  Volume v(4, 1, 256, 8, 64);
  v.Add(File{{{16, 3}, {S, 1}, {20, 4}, {S, 2}, {26, 2}}});  // holes at cluster 19, 24, 25
  v.Add(File{{{40, 2}}});                                      // two slots and two empty ones
  v.Gather(64);
  const DestinationShiftInput in = v.Input(64, 256, 3);
  StayPlan plan;
  resizer::ShiftDestination(plan, *v.groups_, in);
  ASSERT_EQ(StayClusters(plan, plan.destination_clusters), (std::vector<uint32_t>{4, 5, 6, 10}));
  EXPECT_EQ(plan.HoleCount(), 3u);
  GroupPlacement placement(*v.groups_, v.Placement(plan, in));
  placement.BuildBlockMap();
  EXPECT_EQ(placement.RemapBlock(16), 4u);
  EXPECT_EQ(placement.RemapBlock(20), 5u);
  EXPECT_EQ(placement.RemapBlock(26), 6u);  // slots 0, 1 of its group are holes
  EXPECT_EQ(placement.RemapBlock(40), 10u);
  // A cluster inside a stay group has no destination of its own.
  EXPECT_THROW(placement.RemapBlock(17), Common::Error);
  EXPECT_THROW(placement.RemapBlock(27), Common::Error);
  std::vector<std::pair<uint64_t, uint32_t>> writes;
  const uint64_t zeroed = resizer::ZeroStayHoles(plan, 4, 1, 512, [&](uint64_t sector, uint32_t count, const uint8_t* z) {
    EXPECT_TRUE(std::all_of(z, z + count * 512, [](uint8_t b) { return b == 0; }));
    writes.push_back({sector, count});
  });
  EXPECT_EQ(zeroed, 3u);
  // Cluster 19 is slot 3 of destination cluster 4; 24, 25 slots 0, 1 of cluster 6.
  EXPECT_EQ(writes, (std::vector<std::pair<uint64_t, uint32_t>>{{19, 1}, {24, 2}}));
}

// The whole copy on one disk: MoveClusterGroups over the shifted plan, then
// the stay holes zeroed; every group, moved or staying, must hold its file's
// sectors in order and zeros at its holes.
class OneDisk : public resizer::GroupMoveIo {
 public:
  static constexpr uint32_t kSector = 16;  // bytes per sector of this disk
  OneDisk(uint64_t sectors, uint64_t source_start, uint32_t source_clusters, uint32_t spc, uint64_t destination_start,
          uint32_t dspc)
      : words_(sectors * 4, 0), src_(source_start), dst_(destination_start), spc_(spc), dspc_(dspc) {
    for (uint64_t s = 0; s < uint64_t{spc} * source_clusters; ++s)
      std::fill(words_.begin() + (src_ + s) * 4, words_.begin() + (src_ + s + 1) * 4, static_cast<uint32_t>(s + 1));
  }
  void ReadClusters(const uint32_t* clusters, uint32_t count, uint8_t* data) override {
    for (uint32_t i = 0; i < count; ++i, data += spc_ * kSector) {
      if (clusters[i] == 0xFFFFFFFFu)
        std::memset(data, 0, spc_ * kSector);
      else
        std::memcpy(data, words_.data() + (src_ + uint64_t{clusters[i]} * spc_) * 4, spc_ * kSector);
    }
  }
  void WriteGroups(const uint32_t* destinations, uint32_t count, const uint8_t* data) override {
    for (uint32_t i = 0; i < count; ++i, data += dspc_ * kSector) {
      written_.push_back(destinations[i]);
      std::memcpy(words_.data() + (dst_ + uint64_t{destinations[i]} * dspc_) * 4, data, dspc_ * kSector);
    }
  }
  void WriteSectors(uint64_t sector, uint32_t count, const uint8_t* data) {
    std::memcpy(words_.data() + (dst_ + sector) * 4, data, size_t{count} * kSector);
  }
  uint32_t Tag(uint32_t cluster, uint32_t sector) const {
    const uint32_t* w = words_.data() + (dst_ + uint64_t{cluster} * dspc_ + sector) * 4;
    return std::all_of(w, w + 4, [&](uint32_t x) { return x == w[0]; }) ? w[0] : 0xDEADBEEFu;
  }
  const std::vector<uint32_t>& Written() const { return written_; }

 private:
  std::vector<uint32_t> words_;  // 4 per sector, each the sector's tag
  uint64_t src_, dst_;
  uint32_t spc_, dspc_;
  std::vector<uint32_t> written_;
};

TEST(NtfsDestinationShiftTest, ReplayKeepsStayGroupsAndNeverReadsOverwrittenData) {
  uint32_t seed = 1;
  uint32_t runs = 0, with_stays = 0, with_holes = 0, with_read_ahead = 0;
  for (uint32_t ratio : {2u, 4u, 8u}) {
    for (uint32_t spc : {1u, 2u}) {
      for (int64_t delta : {0, 1, 5, -3, 40, -24}) {
        for (int round = 0; round < 4; ++round, ++seed) {
          std::mt19937 rng(seed);
          const uint32_t clusters = 400 + rng() % 600, boot = 16;
          const uint64_t start = 1024;
          Volume v(ratio, spc, clusters, boot, start);
          // Files mostly in one piece (candidates to stay), some fragmented
          // or with holes, some clusters left free; a few files at the end of
          // the volume are laid out of order to force moves across the overlap.
          uint32_t c = boot + rng() % 5;
          std::vector<File> files;
          while (c + 2 < clusters) {
            File f;
            const uint32_t pieces = rng() % 4 == 0 ? 2 + rng() % 3 : 1;
            for (uint32_t p = 0; p < pieces && c + 1 < clusters; ++p) {
              if (rng() % 5 == 0) f.runs.push_back({S, 1 + static_cast<uint32_t>(rng() % (2 * ratio))});
              const uint32_t len = std::min<uint32_t>(1 + rng() % (4 * ratio), clusters - c - 1);
              f.runs.push_back({c, len});
              c += len + (rng() % 3 == 0 ? rng() % 3 : 0);
            }
            if (f.runs.back().lcn == S) f.runs.pop_back();
            files.push_back(f);
          }
          std::shuffle(files.end() - std::min<size_t>(files.size(), 6), files.end(), rng);
          for (const File& f : files) v.Add(f);
          const uint64_t dstart = static_cast<uint64_t>(static_cast<int64_t>(start) + delta * spc);
          v.Gather(dstart);
          const uint32_t meta = 3 + rng() % 5;
          // Shrink (where the data fits), same size or grow.
          const uint64_t size = uint64_t{clusters} * spc * (3 + rng() % 4) / 4 + 1;
          const DestinationShiftInput in = v.Input(dstart, size, meta);
          SCOPED_TRACE(testing::Message() << "ratio " << ratio << " spc " << spc << " delta " << delta << " seed "
                                          << seed);
          if (uint64_t{in.data_groups} + meta + 4 > in.destination_clusters) continue;
          ++runs;
          const std::vector<Volume::Expected> expected = v.ExpectedGroups();
          StayPlan plan;
          resizer::ShiftDestination(plan, *v.groups_, in);
          GroupPlacement placement(*v.groups_, v.Placement(plan, in));
          placement.BuildBlockMap();
          if (plan.HasStays()) ++with_stays;
          if (plan.HoleCount() != 0) ++with_holes;
          if (placement.ReadAhead() != 0) ++with_read_ahead;

          const uint32_t dspc = spc * ratio;
          OneDisk disk(std::max(start + uint64_t{spc} * clusters, plan.destination_start + plan.destination_size) + dspc,
                       start, clusters, spc, plan.destination_start, dspc);
          const uint64_t moved = resizer::MoveClusterGroups(*v.groups_, placement, disk, resizer::BootCodeChoice{},
                                                           seed % 2 == 0 ? 0 : 64 * 1024, OneDisk::kSector);
          EXPECT_EQ(moved, uint64_t{plan.data_clusters} * dspc);
          for (uint32_t w : disk.Written()) ASSERT_FALSE(plan.IsStay(w)) << "a stay cluster was written: " << w;
          const uint64_t zeroed = resizer::ZeroStayHoles(plan, ratio, spc, OneDisk::kSector,
                                                         [&](uint64_t s, uint32_t n, const uint8_t* z) {
                                                           disk.WriteSectors(s, n, z);
                                                         });
          EXPECT_EQ(zeroed, uint64_t{plan.HoleCount()} * spc);

          std::set<uint32_t> seen;
          uint32_t staying = 0;
          for (const Volume::Expected& e : expected) {
            const uint32_t d = placement.RemapBlock(e.leader);
            ASSERT_LT(d, plan.destination_clusters);
            ASSERT_FALSE(d >= plan.gap_start && d < plan.gap_end) << "a group in the metadata gap";
            ASSERT_TRUE(seen.insert(d).second) << "two groups on cluster " << d;
            if (plan.IsStay(d)) ++staying;
            for (uint32_t s = 0; s < dspc; ++s) {
              if (e.tags[s] == ClusterSlotArray::kEmpty) continue;  // past the file's end: any content
              ASSERT_EQ(disk.Tag(d, s), e.tags[s]) << "group of cluster " << e.leader << " at " << d << " sector " << s
                                                    << (plan.IsStay(d) ? " (stays)" : " (moved)");
            }
          }
          EXPECT_EQ(staying, plan.stay_groups);
          // The boot groups land on clusters 0, 1, ...
          for (uint32_t g = 0; g < (boot + ratio - 1) / ratio; ++g) ASSERT_EQ(placement.GroupDestination(g), g);
        }
      }
    }
  }
  EXPECT_GT(runs, 40u);
  EXPECT_GT(with_stays, 20u);
  EXPECT_GT(with_holes, 10u);
  EXPECT_GT(with_read_ahead, 0u);
}

}  // namespace
