// Group order and block map of an NTFS resize to larger clusters.
#include "fs/ntfs/ntfs_cluster_groups_order.h"

#include "engine/engine_errors.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace resizer {

namespace {
constexpr unsigned kSiteFile = 0x60100043;
}  // namespace

GroupPlacement::GroupPlacement(ClusterGroups& groups, const GroupPlacementInput& input)
    : groups_(groups), input_(input) {
  data_clusters_ = groups_.Groups();
  if (input_.gap_end < input_.gap_start || input_.gap_end > input_.destination_clusters ||
      data_clusters_ > input_.destination_clusters) {
    ThrowInternalError(1, kSiteFile, "Internal error: not enough blocks while filling block map");
  }
  gap_from_ = HasStays() ? input_.stays->gap_from : input_.gap_start;
  if (gap_from_ > input_.gap_start) ThrowInternalError(14, kSiteFile, "Internal error: block is in bitmap area");
  gap_high_ = gap_from_ + (input_.gap_end - input_.gap_start);
}

uint32_t GroupPlacement::LeaderRank(uint32_t g) const {
  const uint32_t r = groups_.Geometry().ratio;
  for (uint32_t k = 0; k < r; ++k) {
    uint32_t v = groups_.Slot(g * r + k);
    if (ClusterSlotArray::IsRank(v)) return v;
  }
  ThrowInternalError(2, kSiteFile, "Internal error: empty destination block");
}

bool GroupPlacement::SpanContinues(uint32_t g) const {
  return groups_.HasDecompressionMap() && groups_.MethodTable()[2] == 2 && groups_.MethodCode(g) == 2;
}

void GroupPlacement::FillReaderTable(NumberArray& reader, uint32_t rank_lo, uint32_t rank_hi, uint32_t a,
                                     uint32_t b) {
  const uint32_t r = groups_.Geometry().ratio;
  const uint32_t sspc = groups_.Geometry().source_sectors_per_cluster;
  reader.Init(b - a, data_clusters_);
  for (uint32_t s = 0; s < data_clusters_ * r; ++s) {
    uint32_t v = groups_.Slot(s);
    if (!ClusterSlotArray::IsRank(v) || v < rank_lo || v >= rank_hi) continue;
    uint32_t d = groups_.GetDestinationGridCluster(v, 0);
    if (HasStays()) {
      // The destination's grid is the source's: one cluster each.
      if (IsStay(d)) continue;
      uint32_t x = d - StaysBelow(d);
      if (x >= a && x < b) reader.Set(x - a, s / r);
      continue;
    }
    uint32_t e = groups_.GetDestinationGridCluster(v, sspc - 1);
    for (uint32_t x = d; x <= e; ++x) {
      if (x >= a && x < b) reader.Set(x - a, s / r);  // later readers overwrite earlier ones
    }
  }
  for (uint32_t p = std::max(gap_from_, a); p < std::min(gap_high_, b); ++p) reader.Set(p - a, data_clusters_);
}

void GroupPlacement::OrderGroups(uint32_t rank_lo, uint32_t rank_hi) {
  const uint32_t r = groups_.Geometry().ratio;
  const uint32_t n = data_clusters_;
  std::vector<uint32_t> keys(n);
  uint32_t front = 0, back = 0;
  for (uint32_t g = 0; g < n;) {
    uint32_t e = g + 1;
    while (e < n && SpanContinues(e)) ++e;
    uint32_t special = ClusterSlotArray::kEmpty, any = ClusterSlotArray::kEmpty;
    for (uint32_t s = g * r; s < e * r; ++s) {
      uint32_t v = groups_.Slot(s);
      if (!ClusterSlotArray::IsRank(v)) continue;
      if (any == ClusterSlotArray::kEmpty || v < groups_.Slot(any)) any = s;
      bool is_special = v < input_.source_boot_clusters ||
                        (v >= rank_lo && v < rank_hi && !IsStay(groups_.GetDestinationGridCluster(v, 0)));
      if (is_special && (special == ClusterSlotArray::kEmpty || v < groups_.Slot(special))) special = s;
    }
    if (any == ClusterSlotArray::kEmpty) ThrowInternalError(3, kSiteFile, "Internal error: empty destination block");
    if (special != ClusterSlotArray::kEmpty) {
      keys[front++] = special;
    } else {
      keys[n - 1 - back++] = any;
    }
    g = e;
  }
  auto less = [this](uint32_t x, uint32_t y) { return groups_.Slot(x) < groups_.Slot(y); };
  std::sort(keys.begin(), keys.begin() + front, less);
  std::sort(keys.begin() + (n - back), keys.end(), less);

  std::vector<uint32_t> order(n);
  uint32_t k = 0;
  auto expand = [&](uint32_t key) {
    uint32_t grp = key / r;
    while (grp > 0 && SpanContinues(grp)) --grp;
    do {
      if (k >= n) ThrowInternalError(4, kSiteFile, "Internal error: failed to init index table");
      order[k++] = grp++;
    } while (grp < n && SpanContinues(grp));
  };
  for (uint32_t i = 0; i < front; ++i) expand(keys[i]);
  for (uint32_t i = n - back; i < n; ++i) expand(keys[i]);
  if (k != n) ThrowInternalError(5, kSiteFile, "Internal error: failed to init index table");

  // New group i = old group order[i], cycle by cycle, one group held aside.
  ClusterSlotArray& slots = groups_.Slots();
  const bool codes = groups_.HasDecompressionMap();
  std::vector<uint32_t> held(r);
  Bitmap done(n);
  for (uint32_t i = 0; i < n; ++i) {
    if (done.Test(i)) continue;
    if (order[i] == i) {
      done.Set(i);
      continue;
    }
    for (uint32_t q = 0; q < r; ++q) held[q] = slots.Get(i * r + q);
    uint32_t held_code = codes ? groups_.Methods().Get(i) : 0;
    uint32_t j = i;
    for (;;) {
      uint32_t from = order[j];
      done.Set(j);
      if (from == i) {
        for (uint32_t q = 0; q < r; ++q) slots.Set(j * r + q, held[q]);
        if (codes) groups_.Methods().Set(j, held_code);
        break;
      }
      for (uint32_t q = 0; q < r; ++q) slots.Set(j * r + q, slots.Get(from * r + q));
      if (codes) groups_.Methods().Set(j, groups_.Methods().Get(from));
      j = from;
    }
  }
}

void GroupPlacement::BuildBlockMap() {
  const ClusterGroupGeometry& geo = groups_.Geometry();
  const CountedBitmap<Bitmap>& used = groups_.UsedIndex();
  const uint32_t dc = data_clusters_;
  const uint32_t gap_from = gap_from_;

  // 1. The overlap of the two volumes on one disk, in ranks and destination clusters.
  uint32_t a = 0, b = 0, rank_lo = 0, rank_hi = 0;
  if (input_.same_disk) {
    uint64_t lo = std::max(geo.source_start, geo.destination_start);
    uint64_t hi = std::min(geo.source_start + uint64_t{geo.source_sectors_per_cluster} * input_.source_clusters,
                           geo.destination_start + uint64_t{geo.destination_sectors_per_cluster} *
                                                       input_.destination_clusters);
    if (lo < hi) {
      uint64_t c0 = (lo - geo.source_start) / geo.source_sectors_per_cluster;
      uint64_t c1 = std::min<uint64_t>((hi - geo.source_start - 1) / geo.source_sectors_per_cluster + 1, used.End());
      if (c0 < c1) {
        rank_lo = used.CountSet(0, static_cast<uint32_t>(c0));
        rank_hi = used.CountSet(0, static_cast<uint32_t>(c1));
        if (rank_lo < rank_hi) {
          a = groups_.GetDestinationGridCluster(rank_lo, 0);
          b = groups_.GetDestinationGridCluster(rank_hi - 1, geo.source_sectors_per_cluster - 1) + 1;
        }
      }
    }
    if (rank_lo >= rank_hi) a = b = rank_lo = rank_hi = 0;
  }

  // 2. The first zone: the data, grown by the overlap and the gap that lie in it.
  uint64_t end = dc;
  uint64_t i1s = a, i1e = b, i2s = input_.gap_start, i2e = input_.gap_end;
  if (i2s < i1s) {
    std::swap(i1s, i2s);
    std::swap(i1e, i2e);
  }
  if (i2s <= i1e) {
    i2e = std::max(i1e, i2e);
    i2s = i1s;
    i1s = i1e = 0;
  }
  for (auto [s, e] : {std::pair<uint64_t, uint64_t>{i1s, i1e}, {i2s, i2e}}) {
    if (s < end) end += std::min<uint64_t>(e - s, input_.destination_clusters - end);
  }
  if (HasStays()) {
    // From here on positions: clusters that do not stay.
    a -= StaysBelow(a);
    b -= StaysBelow(b);
    end -= StaysBelow(static_cast<uint32_t>(end));
  }
  if (end <= a || b <= a) a = b = 0;
  if (gap_from < end && end <= gap_high_) end = gap_from;

  OrderGroups(rank_lo, rank_hi);

  leader_ranks_.Reset(groups_.UsedCount());
  for (uint32_t g = 0; g < dc; ++g) leader_ranks_.Set(LeaderRank(g));
  leader_index_ = std::make_unique<CountedBitmap<Bitmap>>(&leader_ranks_);

  if (rank_hi == 0) {
    spare_next_ = dc == 0 ? 0 : MapRank(dc - 1) + 1;
    BuildTranslation();
    return;
  }

  uint32_t b_end = (gap_from < b && b <= gap_high_) ? gap_from : b;
  block_map_.Init(dc, static_cast<uint32_t>(std::max<uint64_t>(end, 1) - 1));
  NumberArray reader;
  auto read = [&](uint32_t pos) { return pos >= a && pos < b ? reader.Get(pos - a) : dc; };
  auto in_gap = [&](uint32_t pos) { return pos >= gap_from && pos < gap_high_; };
  uint32_t pos = 0;
  for (;;) {
    spare_next_ = 0;
    if (a < b) FillReaderTable(reader, rank_lo, rank_hi, a, b);
    uint32_t G = read_ahead_;
    uint32_t next = std::max(a, input_.destination_boot_clusters);
    if (in_gap(next)) next = gap_high_;
    uint32_t zone_end = static_cast<uint32_t>(end);
    pos = 0;
    for (uint32_t g = 0; g < dc; ++g) {
      if (in_gap(pos)) pos = gap_high_;
      if (pos >= zone_end) {
        zone_end = b_end;
        if (spare_next_ == 0) spare_next_ = pos;
        pos = next;
        if (b_end <= next) ThrowInternalError(6, kSiteFile, "Internal error: not enough blocks while filling block map");
      }
      if (pos < next) {
        if (pos >= a && pos < b && read(pos) > uint64_t{g} + G) {
          G = read(pos) - g;
          read_ahead_ = G;
        }
      } else if (pos < b_end) {
        uint64_t lim = std::min<uint64_t>(uint64_t{g} + G, dc - 1);
        if (lim < read(pos)) {
          if (b_end < zone_end) {
            pos = b_end == gap_from ? gap_high_ : b_end;  // past the overlap
          } else {
            uint32_t start = pos;
            do {
              ++pos;
              if (pos >= b_end) {
                if (spare_next_ == 0) spare_next_ = pos;
                pos = next;
              }
              if (pos == start) {
                ++G;
                ++lim;
                if (G > dc) {
                  ThrowInternalError(7, kSiteFile, "Internal error: not enough blocks while filling block map");
                }
              }
            } while (lim < read(pos));
          }
        }
      }
      if (pos >= a && pos < b) reader.Set(pos - a, dc);
      if (pos == next) {
        ++next;
        if (next == gap_from) next = gap_high_;
      }
      if (in_gap(pos)) ThrowInternalError(8, kSiteFile, "Internal error: block is in bitmap area");
      uint32_t x = pos >= gap_high_ ? pos - (gap_high_ - gap_from) : pos;
      if (x >= end) {
        ThrowInternalError(9, kSiteFile, "Internal error: not enough blocks while filling block map");
      }
      block_map_.Set(leader_index_->CountSet(0, LeaderRank(g)), x);
      ++pos;
    }
    if (spare_next_ == 0) spare_next_ = pos;
    if (read_ahead_ == G) break;
    read_ahead_ = G;
  }

  spare_from_ = a;
  spare_to_ = std::min(spare_next_, b_end);
  while (spare_from_ < spare_to_ && read(spare_from_) == dc) ++spare_from_;
  while (spare_to_ > spare_from_ && read(spare_to_ - 1) == dc) --spare_to_;
  if (spare_from_ < spare_to_) {
    spare_used_.Reset(spare_to_ - spare_from_);
    for (uint32_t i = 0; i < spare_to_ - spare_from_; ++i) {
      if (read(spare_from_ + i) == dc) spare_used_.Set(i);
    }
    if (HasStays()) {
      spare_from_ = input_.stays->PositionCluster(spare_from_);
      spare_to_ = input_.stays->PositionCluster(spare_to_ - 1) + 1;
    }
  } else {
    spare_from_ = spare_to_ = 0;
  }
  if (HasStays() && spare_next_ != 0) spare_next_ = input_.stays->PositionCluster(spare_next_ - 1) + 1;
  block_map_used_ = true;
  BuildTranslation();
}

void GroupPlacement::BuildTranslation() {
  // The runs in table order (a run: consecutive source clusters in
  // consecutive slots), then into the table in source order.
  // The rank after the last one seen is mostly the next used cluster: one
  // bit test in place of a rank search.
  const uint32_t r = groups_.Geometry().ratio;
  const CountedBitmap<Bitmap>& used = groups_.UsedIndex();
  std::vector<TranslationRun> runs;
  uint32_t last_rank = kNoBlock32, last_cluster = kNoBlock32;
  for (uint32_t g = 0; g < data_clusters_; ++g) {
    const uint64_t unit = uint64_t{GroupDestination(g)} * r;
    for (uint32_t k = 0; k < r; ++k) {
      const uint32_t v = groups_.Slot(g * r + k);
      if (!ClusterSlotArray::IsRank(v)) continue;
      const bool next = last_rank != kNoBlock32 && v == last_rank + 1 && last_cluster + 1 < used.End() &&
                        used.Test(last_cluster + 1);
      last_cluster = next ? last_cluster + 1 : groups_.GetClusterOfRank(v);
      last_rank = v;
      const BlockIndex old_cluster(last_cluster), new_unit(unit + k);
      if (!runs.empty() && runs.back().old_end() == old_cluster && runs.back().new_end() == new_unit)
        ++runs.back().length;
      else
        runs.push_back({old_cluster, new_unit, 1});
    }
  }
  std::sort(runs.begin(), runs.end(),
            [](const TranslationRun& a, const TranslationRun& b) { return a.old_first < b.old_first; });
  last_run_.reset();
  moves_.AssignSorted(std::move(runs));
}

uint32_t GroupPlacement::MapRank(uint32_t rank) const {
  uint32_t v;
  if (rank < data_clusters_) {
    v = block_map_used_ ? block_map_.Get(rank) : rank;
    if (v >= gap_from_) v += input_.gap_end - input_.gap_start;
    if (HasStays()) v = input_.stays->PositionCluster(v);
  } else {
    v = rank - data_clusters_ + input_.gap_start;
    if (v >= input_.gap_end) ThrowInternalError(10, kSiteFile, "Internal error: invalid block after remap #3");
  }
  if (v >= input_.destination_clusters) ThrowInternalError(11, kSiteFile, "Internal error: invalid block after remap #1");
  return v;
}

uint32_t GroupPlacement::RemapBlock(uint32_t cluster) const {
  const CountedBitmap<Bitmap>& used = groups_.UsedIndex();
  if (!used.Test(cluster)) {
    ThrowInternalError(12, kSiteFile,
                       cluster < input_.source_clusters ? "Internal error: free block in NTFSProcessor::RemapBlock"
                                                        : "Internal error: invalid block in NTFSProcessor::RemapBlock");
  }
  if (!leader_ranks_.Test(used.CountSet(0, cluster))) {
    if (HasStays()) {
      const ClusterGroupGeometry& geo = groups_.Geometry();
      return input_.stays->StayCluster(cluster, geo.source_start, geo.source_sectors_per_cluster, geo.ratio);
    }
    ThrowInternalError(13, kSiteFile, "Internal error: non-first block in NTFSProcessor::RemapBlock #1");
  }
  // The record passes ask for the leaders of a run one after the other: the
  // run of the last answer is tried first.
  const BlockIndex old_cluster(cluster);
  if (!last_run_ || old_cluster < last_run_->old_first || old_cluster >= last_run_->old_end()) {
    last_run_ = moves_.RunHolding(old_cluster);
    if (!last_run_) ThrowInternalError(15, kSiteFile, "Internal error: group leader not in the translation table");
  }
  const uint64_t unit = last_run_->new_first.value() + (old_cluster - last_run_->old_first);
  const uint32_t v = static_cast<uint32_t>(unit / groups_.Geometry().ratio);
  if (v >= input_.destination_clusters) ThrowInternalError(11, kSiteFile, "Internal error: invalid block after remap #1");
  return v;
}

uint32_t GroupPlacement::GroupDestination(uint32_t g) const {
  return MapRank(leader_index_->CountSet(0, LeaderRank(g)));
}

}  // namespace resizer
