// HFS+ fork moves: planning the copies of a moved fork in an order that reads every block before anything is written over it, and checking an order.
#include "fs/hfsplus/structures/hfsplus_area_parts_iterator.h"

#include "engine/engine_errors.h"

#include <algorithm>

namespace resizer {
namespace hfsplus {

namespace {
constexpr unsigned kSiteFile = 0x70100092;

[[noreturn]] void CannotMove(unsigned site) {
  ThrowInternalError(site, kSiteFile, "Internal error: Cannot move file on a new location");
}

uint32_t Min3(uint32_t a, uint32_t b, uint32_t c) { return std::min(a, std::min(b, c)); }
}  // namespace

// ---- fork runs ----

ForkRuns::ForkRuns(const ExtentsDescriptorArray& list) : volume_index_(list.GetVolumeIndex()) {
  uint32_t f = 0;
  for (uint32_t i = 0; i < list.GetCount(); ++i) {
    const ExtentDescriptor e = list.GetExtent(i);
    if (e.block_count == 0) continue;
    by_file_.push_back({f, e.start_block, e.block_count});
    f += e.block_count;
  }
  block_count_ = f;
  by_disk_ = by_file_;
  std::sort(by_disk_.begin(), by_disk_.end(), [](const Run& a, const Run& b) { return a.start < b.start; });
}

BlockArea ForkRuns::GetAreaFromFileBlock(uint32_t f) const {
  const auto after =
      std::upper_bound(by_file_.begin(), by_file_.end(), f, [](uint32_t x, const Run& r) { return x < r.file_block; });
  if (after == by_file_.begin()) return {};
  const Run& r = *(after - 1);
  if (f - r.file_block >= r.count) return {};
  return {r.start + (f - r.file_block), r.start + (r.count - 1)};
}

uint32_t ForkRuns::GetFileBlockOfVolumeBlock(uint32_t block) const {
  const auto after =
      std::upper_bound(by_disk_.begin(), by_disk_.end(), block, [](uint32_t x, const Run& r) { return x < r.start; });
  if (after == by_disk_.begin()) return kMissingBlock;
  const Run& r = *(after - 1);
  if (block - r.start >= r.count) return kMissingBlock;
  return r.file_block + (block - r.start);
}

// ---- block ranges ----

uint32_t BlockRanges::GetFirst(uint32_t* length) const {
  if (ranges_.empty()) CannotMove(1);
  *length = static_cast<uint32_t>(ranges_.begin()->second - ranges_.begin()->first);
  return ranges_.begin()->first;
}

void BlockRanges::Give(uint32_t first, uint32_t n) {
  if (n == 0) return;
  uint64_t lo = first;
  uint64_t hi = uint64_t{first} + n;
  auto next = ranges_.lower_bound(first);
  if (next != ranges_.end() && next->first < hi) CannotMove(2);
  if (next != ranges_.begin()) {
    auto before = std::prev(next);
    if (before->second > lo) CannotMove(3);
    if (before->second == lo) {
      lo = before->first;
      ranges_.erase(before);
    }
  }
  if (next != ranges_.end() && next->first == hi) {
    hi = next->second;
    ranges_.erase(next);
  }
  ranges_[static_cast<uint32_t>(lo)] = hi;
}

void BlockRanges::Take(uint32_t first, uint32_t n) {
  if (n == 0) return;
  const uint64_t end = uint64_t{first} + n;
  auto at = ranges_.upper_bound(first);
  if (at == ranges_.begin()) CannotMove(4);
  --at;
  const uint32_t lo = at->first;
  const uint64_t hi = at->second;
  if (hi < end) CannotMove(5);
  ranges_.erase(at);
  if (lo < first) ranges_[lo] = first;
  if (end < hi) ranges_[static_cast<uint32_t>(end)] = hi;
}

std::vector<std::pair<uint32_t, uint32_t>> BlockRanges::HeldWithin(uint32_t first, uint32_t n) const {
  std::vector<std::pair<uint32_t, uint32_t>> held;
  const uint64_t end = uint64_t{first} + n;
  auto at = ranges_.upper_bound(first);
  if (at != ranges_.begin()) --at;
  for (; at != ranges_.end() && at->first < end; ++at) {
    const uint64_t lo = std::max<uint64_t>(at->first, first);
    const uint64_t hi = std::min<uint64_t>(at->second, end);
    if (lo < hi) held.emplace_back(static_cast<uint32_t>(lo), static_cast<uint32_t>(hi - lo));
  }
  return held;
}

// ---- planning ----

namespace {

// One planned copy: fork blocks [f, f + n), and its rank in its round (a
// copy of higher rank is made earlier).
struct Piece {
  uint32_t f;
  uint32_t n;
  uint32_t rank;
};

// Plans the copies in rounds. A round starts with the lowest fork blocks not
// yet copied (at most one step), then, for every copy of the round, the
// source pieces under its target that are still to be copied become copies
// made before it (and are looked at in turn). A source piece under a copy's
// target that the round already holds must be made before that copy too; when
// it is planned after it (the round's first copy, reached again through a
// chain of targets) the round starts over with half as many first blocks,
// down to one. A single block that reaches itself again cannot be moved.
class Planner {
 public:
  Planner(const BlockNumbering& numbering, uint32_t step, const ExtentsDescriptorArray& source,
          const ExtentsDescriptorArray& target, const AreaWithOffsetArray& under_targets)
      : numbering_(numbering), step_(step), source_(source), target_(target), under_(under_targets) {
    if (step == 0 || source_.GetBlockCount() != target_.GetBlockCount()) CannotMove(10);
    shares_ = !under_targets.IsEmpty() &&
              AreaIntersectionArray::CanShareBlocks(numbering, target_.GetVolumeIndex(), source_.GetVolumeIndex());
    left_.Give(0, source_.GetBlockCount());
  }

  std::vector<BlockAreaPair> Run() {
    while (!left_.IsEmpty()) Fill();
    return std::move(order_);
  }

 private:
  uint32_t RunLength(uint32_t f) const {
    const uint32_t s = source_.GetAreaFromFileBlock(f).GetLength();
    const uint32_t t = target_.GetAreaFromFileBlock(f).GetLength();
    if (s == 0 || t == 0) CannotMove(11);
    return std::min(s, t);
  }

  void Fill() {
    uint32_t held = 0;
    const uint32_t f0 = left_.GetFirst(&held);
    uint32_t n = Min3(step_, held, RunLength(f0));
    // First with every piece drawn in grown to a whole step where the
    // blocks after it allow (a fork moved by a few blocks is then copied in
    // whole steps from its end), then with only what lies under targets.
    bool whole_steps = true;
    while (!TryRound(f0, n, whole_steps)) {
      for (const Piece& p : round_) left_.Give(p.f, p.n);
      if (whole_steps) {
        whole_steps = false;
        continue;
      }
      n /= 2;
      if (n == 0) CannotMove(12);
    }
    // Ranks grow in planning order; higher ranks are copied first.
    for (auto p = round_.rbegin(); p != round_.rend(); ++p) order_.push_back(PairOf(*p));
  }

  bool TryRound(uint32_t f0, uint32_t n, bool whole_steps) {
    whole_steps_ = whole_steps;
    round_.clear();
    in_round_.clear();
    std::vector<size_t> work;
    Take(f0, n, work);
    while (!work.empty()) {
      const size_t i = work.back();
      work.pop_back();
      if (!ScheduleOverlaps(round_[i], work)) return false;
    }
    return true;
  }

  // Plans the source pieces under x's target that are still to be copied;
  // false when a piece under it is planned after it.
  bool ScheduleOverlaps(const Piece x, std::vector<size_t>& work) {
    if (!shares_) return true;
    BlockArea q = target_.GetAreaFromFileBlock(x.f);
    q.CutToLength(x.n);
    q = numbering_.ConvertArea(q, target_.GetVolumeIndex(), source_.GetVolumeIndex());
    for (;;) {
      const AreaWithOffset c = under_.FindFirstOverlap(q);
      if (c.IsEmpty()) return true;
      const uint32_t length = c.area.GetLength();
      if (uint64_t{c.offset} + length > source_.GetBlockCount()) CannotMove(13);
      if (PlannedBefore(x, c.offset, length)) return false;
      for (const auto& range : left_.HeldWithin(c.offset, length)) AddPairsFor(range.first, range.second, work);
    }
  }

  // Whether a copy of this round over fork blocks [f, f + n), other than x,
  // is made after x.
  bool PlannedBefore(const Piece& x, uint32_t f, uint32_t n) const {
    const uint64_t end = uint64_t{f} + n;
    auto at = in_round_.upper_bound(f);
    if (at != in_round_.begin()) --at;
    for (; at != in_round_.end() && at->first < end; ++at) {
      const Piece& p = round_[at->second];
      if (uint64_t{p.f} + p.n <= f) continue;
      if (p.rank < x.rank) return true;
    }
    return false;
  }

  // Plans fork blocks [f, f + n) as copies of at most one step within one
  // extent of each list; in whole steps, the last copy takes in the blocks
  // not yet planned that follow it, up to a step.
  void AddPairsFor(uint32_t f, uint32_t n, std::vector<size_t>& work) {
    while (n > 0) {
      uint32_t k = Min3(step_, n, RunLength(f));
      if (whole_steps_ && k == n && k < step_) {
        const auto after = left_.HeldWithin(f, std::min(step_, RunLength(f)));
        if (!after.empty() && after.front().first == f) k = std::max(k, after.front().second);
      }
      Take(f, k, work);
      f += k;
      n -= k > n ? n : k;
    }
  }

  void Take(uint32_t f, uint32_t n, std::vector<size_t>& work) {
    left_.Take(f, n);
    round_.push_back({f, n, static_cast<uint32_t>(round_.size())});
    in_round_[f] = round_.size() - 1;
    work.push_back(round_.size() - 1);
  }

  BlockAreaPair PairOf(const Piece& p) const {
    BlockArea s = source_.GetAreaFromFileBlock(p.f);
    BlockArea t = target_.GetAreaFromFileBlock(p.f);
    s.CutToLength(p.n);
    t.CutToLength(p.n);
    return BlockAreaPair(s, t);
  }

  const BlockNumbering& numbering_;
  const uint32_t step_;
  const ForkRuns source_;
  const ForkRuns target_;
  const AreaWithOffsetArray& under_;
  bool shares_ = false;
  bool whole_steps_ = true;
  BlockRanges left_;                      // fork blocks not planned yet
  std::vector<Piece> round_;              // the current round, in planning order
  std::map<uint32_t, size_t> in_round_;   // first fork block -> index in round_
  std::vector<BlockAreaPair> order_;
};

}  // namespace

std::vector<BlockAreaPair> PlanForkCopies(const BlockNumbering& numbering, uint32_t step,
                                          const ExtentsDescriptorArray& source, const ExtentsDescriptorArray& target,
                                          const AreaWithOffsetArray& under_targets) {
  return Planner(numbering, step, source, target, under_targets).Run();
}

void CheckForkCopies(const BlockNumbering& numbering, uint32_t step, const ExtentsDescriptorArray& source,
                     const ExtentsDescriptorArray& target, const std::vector<BlockAreaPair>& order) {
  const ForkRuns s(source);
  const ForkRuns t(target);
  if (s.GetBlockCount() != t.GetBlockCount()) CannotMove(20);
  const bool shares = AreaIntersectionArray::CanShareBlocks(numbering, t.GetVolumeIndex(), s.GetVolumeIndex());
  BlockRanges unread;
  for (uint32_t i = 0; i < source.GetCount(); ++i) {
    const ExtentDescriptor e = source.GetExtent(i);
    unread.Give(e.start_block, e.block_count);
  }
  uint64_t copied = 0;
  for (const BlockAreaPair& pair : order) {
    const BlockArea& from = pair.GetFirstArea();
    const BlockArea& to = pair.GetSecondArea();
    const uint32_t n = from.GetLength();
    if (n == 0 || n != to.GetLength() || n > step) CannotMove(21);
    const uint32_t f = s.GetFileBlockOfVolumeBlock(from.first);
    if (f == kMissingBlock || s.GetAreaFromFileBlock(f).GetLength() < n) CannotMove(22);
    const BlockArea into = t.GetAreaFromFileBlock(f);
    if (into.first != to.first || into.GetLength() < n) CannotMove(23);
    unread.Take(from.first, n);  // raises for a block read twice
    copied += n;
    if (!shares) continue;
    const BlockArea over = numbering.ConvertArea(to, t.GetVolumeIndex(), s.GetVolumeIndex());
    if (!over.IsEmpty() && !unread.HeldWithin(over.first, over.GetLength()).empty()) CannotMove(24);
  }
  if (copied != s.GetBlockCount() || !unread.IsEmpty()) CannotMove(25);
}

}  // namespace hfsplus
}  // namespace resizer
