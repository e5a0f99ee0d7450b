// The translation table of a resize or copy: sorted runs old -> new, lookup, merge on add, and the copy order.
#include "engine/translation_table.h"

#include "engine/engine_errors.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x31000030;

// Sectors [first, end) of a run's old or new blocks on the disk.
struct SectorSpan {
  uint64_t first;
  uint64_t end;
};

SectorSpan OldSpan(const TranslationRun& run, const LayoutPlacement& from) {
  const uint64_t first = from.first_sector + run.old_first.value() * from.sectors_per_block;
  return {first, first + run.length * from.sectors_per_block};
}

SectorSpan NewSpan(const TranslationRun& run, const LayoutPlacement& to) {
  const uint64_t first = to.first_sector + run.new_first.value() * to.sectors_per_block;
  return {first, first + run.length * to.sectors_per_block};
}

// Whether copying the runs in `order` (each in its own direction) never
// writes where a later run still reads. The old spans of the runs are
// disjoint, so the spans still to be read are a sorted set keyed by first sector.
bool OrderIsSafe(const std::vector<TranslationRun>& order, const LayoutPlacement& from, const LayoutPlacement& to) {
  std::map<uint64_t, uint64_t> pending;
  for (const TranslationRun& run : order) {
    const SectorSpan s = OldSpan(run, from);
    pending.emplace(s.first, s.end);
  }
  for (const TranslationRun& run : order) {
    pending.erase(OldSpan(run, from).first);
    const SectorSpan w = NewSpan(run, to);
    auto next = pending.lower_bound(w.first);
    if (next != pending.end() && next->first < w.end) return false;
    if (next != pending.begin() && std::prev(next)->second > w.first) return false;
  }
  return true;
}

}  // namespace

void TranslationTable::AppendSorted(BlockIndex old_first, BlockIndex new_first, uint64_t length) {
  if (length == 0) return;
  if (!by_old_.empty()) {
    Add(old_first, new_first, length);
    return;
  }
  const uint64_t o = old_first.value(), n = new_first.value();
  if (o + length < o || n + length < n) ThrowInternalError(1, kSiteFile, "Internal error: translation run too long");
  if (!flat_.empty()) {
    TranslationRun& last = flat_.back();
    if (old_first < last.old_end()) ThrowInternalError(7, kSiteFile, "Internal error: translation runs out of order");
    if (last.old_end() == old_first && last.new_end() == new_first) {
      last.length += length;
      blocks_ += length;
      flat_checked_ = false;
      return;
    }
  }
  flat_.push_back({old_first, new_first, length});
  blocks_ += length;
  flat_checked_ = false;
}

void TranslationTable::AssignSorted(std::vector<TranslationRun> runs) {
  Clear();
  // Merged in place: `kept` runs lie at the front.
  size_t kept = 0;
  uint64_t blocks = 0;
  for (const TranslationRun& run : runs) {
    if (run.length == 0) continue;
    const uint64_t o = run.old_first.value(), n = run.new_first.value();
    if (o + run.length < o || n + run.length < n)
      ThrowInternalError(9, kSiteFile, "Internal error: translation run too long");
    if (kept != 0) {
      TranslationRun& last = runs[kept - 1];
      if (run.old_first < last.old_end())
        ThrowInternalError(10, kSiteFile, "Internal error: translation runs out of order");
      if (last.old_end() == run.old_first && last.new_end() == run.new_first) {
        last.length += run.length;
        blocks += run.length;
        continue;
      }
    }
    runs[kept++] = run;
    blocks += run.length;
  }
  runs.resize(kept);
  flat_ = std::move(runs);
  blocks_ = blocks;
  flat_checked_ = flat_.empty();
}

void TranslationTable::CheckFlat() const {
  if (flat_checked_) return;
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  spans.reserve(flat_.size());
  for (const TranslationRun& run : flat_) spans.emplace_back(run.new_first.value(), run.new_end().value());
  std::sort(spans.begin(), spans.end());
  for (size_t k = 1; k < spans.size(); ++k)
    if (spans[k].first < spans[k - 1].second) ThrowInternalError(8, kSiteFile, "Internal error: translation runs overlap");
  flat_checked_ = true;
}

void TranslationTable::TakeFlatIntoMaps() {
  CheckFlat();
  for (const TranslationRun& run : flat_) {
    by_old_.emplace_hint(by_old_.end(), run.old_first.value(), run);
    by_new_.emplace(run.new_first.value(), run.old_first.value());
  }
  flat_.clear();
}

void TranslationTable::Add(BlockIndex old_first, BlockIndex new_first, uint64_t length) {
  if (length == 0) return;
  if (!flat_.empty()) TakeFlatIntoMaps();
  const uint64_t o = old_first.value(), n = new_first.value();
  if (o + length < o || n + length < n) ThrowInternalError(1, kSiteFile, "Internal error: translation run too long");

  // Old side: the run starting at or before `o` must end by `o`; the next must start at or after o + length.
  auto next = by_old_.lower_bound(o);
  if (next != by_old_.end() && next->first < o + length)
    ThrowInternalError(2, kSiteFile, "Internal error: translation runs overlap");
  auto prev = next == by_old_.begin() ? by_old_.end() : std::prev(next);
  if (prev != by_old_.end() && prev->second.old_end().value() > o)
    ThrowInternalError(3, kSiteFile, "Internal error: translation runs overlap");
  // New side, the same against the runs' new blocks.
  auto next_new = by_new_.lower_bound(n);
  if (next_new != by_new_.end() && next_new->first < n + length)
    ThrowInternalError(4, kSiteFile, "Internal error: translation runs overlap");
  if (next_new != by_new_.begin()) {
    const TranslationRun& before = by_old_.at(std::prev(next_new)->second);
    if (before.new_end().value() > n) ThrowInternalError(5, kSiteFile, "Internal error: translation runs overlap");
  }

  TranslationRun run{old_first, new_first, length};
  // Merge with the run before when it ends where this one starts, in both numberings.
  if (prev != by_old_.end() && prev->second.old_end() == old_first && prev->second.new_end() == new_first) {
    run.old_first = prev->second.old_first;
    run.new_first = prev->second.new_first;
    run.length += prev->second.length;
    by_new_.erase(prev->second.new_first.value());
    by_old_.erase(prev);
  }
  // And with the run after when this one ends where it starts.
  if (next != by_old_.end() && next->second.old_first == run.old_end() && next->second.new_first == run.new_end()) {
    run.length += next->second.length;
    by_new_.erase(next->second.new_first.value());
    by_old_.erase(next);
  }
  by_old_.emplace(run.old_first.value(), run);
  by_new_.emplace(run.new_first.value(), run.old_first.value());
  blocks_ += length;
}

std::optional<TranslationRun> TranslationTable::RunHolding(BlockIndex old) const {
  if (!flat_.empty()) {
    CheckFlat();
    auto at = std::upper_bound(flat_.begin(), flat_.end(), old,
                               [](BlockIndex b, const TranslationRun& run) { return b < run.old_first; });
    if (at == flat_.begin()) return std::nullopt;
    --at;
    if (old >= at->old_end()) return std::nullopt;
    return *at;
  }
  auto it = by_old_.upper_bound(old.value());
  if (it == by_old_.begin()) return std::nullopt;
  --it;
  if (old >= it->second.old_end()) return std::nullopt;
  return it->second;
}

std::optional<BlockIndex> TranslationTable::Lookup(BlockIndex old) const {
  const std::optional<TranslationRun> run = RunHolding(old);
  if (!run) return std::nullopt;
  return run->new_first + (old - run->old_first);
}

std::vector<TranslationRun> TranslationTable::Runs() const {
  if (!flat_.empty()) {
    CheckFlat();
    return flat_;
  }
  std::vector<TranslationRun> runs;
  runs.reserve(by_old_.size());
  for (const auto& entry : by_old_) runs.push_back(entry.second);
  return runs;
}

void TranslationTable::Clear() {
  flat_.clear();
  flat_checked_ = true;
  by_old_.clear();
  by_new_.clear();
  blocks_ = 0;
}

bool TranslationTable::CopiesDownward(const TranslationRun& run, const LayoutPlacement& from,
                                      const LayoutPlacement& to) {
  return NewSpan(run, to).first > OldSpan(run, from).first;
}

std::vector<TranslationRun> TranslationTable::CopyOrder(const LayoutPlacement& from, const LayoutPlacement& to) const {
  std::vector<TranslationRun> falling, rising;
  for (const TranslationRun& run : Runs()) (CopiesDownward(run, from, to) ? rising : falling).push_back(run);
  std::reverse(rising.begin(), rising.end());
  // Falling runs lowest first (each writes below what the later ones read),
  // rising runs highest first; the two groups in either order.
  std::vector<TranslationRun> order = falling;
  order.insert(order.end(), rising.begin(), rising.end());
  if (OrderIsSafe(order, from, to)) return order;
  order = rising;
  order.insert(order.end(), falling.begin(), falling.end());
  if (OrderIsSafe(order, from, to)) return order;
  ThrowInternalError(6, kSiteFile, "Internal error: translation runs cross");
}

}  // namespace resizer
