// The old-to-new block map of an Ext resize built from its position classes: the classes' positions taken as runs and paired in order into translation tables.
#include "fs/ext/ext2_moved_blocks.h"

#include "engine/engine_errors.h"
#include "fs/ext/ext2_remap.h"

#include <algorithm>
#include <vector>

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x401002AB;

[[noreturn]] void Fail(unsigned id, const char* text) { ThrowInternalError(id, kSiteFile, text); }

// Positions [first, first + length) of one class.
struct Span {
  uint64_t first;
  uint64_t length;
};

// The first `count` positions of a class as runs in position order: the
// counted form finds the start of each run, the class's words its end.
template <class Counted, class Set>
std::vector<Span> RunsOf(const Counted& counted, const Set& set, uint64_t count) {
  std::vector<Span> runs;
  uint64_t found = 0, from = 0;
  while (found < count) {
    const uint32_t p = from >= kNoBlock32 ? kNoBlock32 : counted.FindNthSet(static_cast<uint32_t>(from), 0, kNoBlock32);
    if (p == kNoBlock32) Fail(1, "Internal error: invalid block after remap");
    uint64_t end = uint64_t{p} + 1;
    while (end - p < count - found) {
      const uint64_t word = set.Bits(end);
      if (word == ~uint64_t{0}) {
        end += 64;
        continue;
      }
      end += static_cast<uint64_t>(__builtin_ctzll(~word));
      break;
    }
    const uint64_t length = std::min(end - p, count - found);
    runs.push_back({p, length});
    found += length;
    from = uint64_t{p} + length;
  }
  return runs;
}

// A cursor over the targets: free data, then the inode-table blocks on
// destination data; `second` says which part the present run is from.
class Targets {
 public:
  Targets(std::vector<Span> first, std::vector<Span> second) : first_(std::move(first)), second_(std::move(second)) {}
  // The next up to `want` targets, one run of them.
  Span Take(uint64_t want, bool& second) {
    std::vector<Span>& part = index_ < first_.size() ? first_ : second_;
    const size_t at = index_ < first_.size() ? index_ : index_ - first_.size();
    if (at >= part.size()) Fail(2, "Internal error: invalid block after remap");
    second = &part == &second_;
    Span& run = part[at];
    const Span piece{run.first + done_, std::min(want, run.length - done_)};
    done_ += piece.length;
    if (done_ == run.length) {
      ++index_;
      done_ = 0;
    }
    return piece;
  }

 private:
  std::vector<Span> first_, second_;
  size_t index_ = 0;
  uint64_t done_ = 0;
};

}  // namespace

Ext2MovedBlocks::Ext2MovedBlocks(const Ext2ResizeState& r, uint32_t source_offset, uint32_t destination_offset)
    : source_offset_(source_offset), destination_offset_(destination_offset) {
  const uint64_t U = r.used_on_tables_count, UM = r.used_on_metadata_count, F = r.free_data_count;
  const uint64_t wanted = U + UM;
  const uint64_t from_inodes = wanted > F ? wanted - F : 0;
  if (from_inodes > r.inodes_on_data_count) Fail(3, "Internal error: invalid block after remap");
  Targets targets(RunsOf(*r.free_data, r.free_data_set, std::min(F, wanted)),
                  RunsOf(*r.inodes_on_data, r.inodes_on_data_set, from_inodes));
  const uint64_t destination_blocks = r.destination.block_count();
  // Pairs every source run with the targets in order; `on_tables`: the
  // runs of data on destination inode tables.
  auto pair = [&](const std::vector<Span>& sources, bool on_tables) {
    for (const Span& s : sources) {
      for (uint64_t k = 0; k < s.length;) {
        bool second = false;
        const Span t = targets.Take(s.length - k, second);
        if (t.first < destination_offset_ || t.first - destination_offset_ + t.length > destination_blocks)
          Fail(4, "Internal error: invalid block after remap");
        const BlockIndex old_first(s.first + k - source_offset_), new_first(t.first - destination_offset_);
        if (!on_tables) {
          off_metadata_.AppendSorted(old_first, new_first, t.length);
        } else if (!second) {
          to_free_.AppendSorted(old_first, new_first, t.length);
        } else {
          exchanged_data_.AppendSorted(old_first, new_first, t.length);
          // The inode-table blocks there take the data's places.
          exchanged_tables_.AppendSorted(BlockIndex(t.first - source_offset_),
                                         BlockIndex(s.first + k - destination_offset_), t.length);
        }
        k += t.length;
      }
    }
  };
  pair(RunsOf(*r.used_on_tables, r.used_on_tables_set, U), true);
  pair(RunsOf(*r.used_on_metadata, r.used_on_metadata_set, UM), false);
}

std::optional<TranslationRun> Ext2MovedBlocks::RunOf(uint32_t block, bool used_data, bool on_tables) const {
  const BlockIndex b(block);
  if (!used_data) return exchanged_tables_.RunHolding(b);
  if (!on_tables) return off_metadata_.RunHolding(b);
  if (std::optional<TranslationRun> run = to_free_.RunHolding(b)) return run;
  return exchanged_data_.RunHolding(b);
}

void Ext2MovedBlocks::AddExchange(const TranslationRun& run, uint64_t first, uint64_t count,
                                  TranslationTable& table) const {
  const uint64_t k = first - run.old_first.value();
  const uint64_t data_old = first, data_new = run.new_first.value() + k;
  table.Add(BlockIndex(data_old), BlockIndex(data_new), count);
  // The data's target position held the inode-table block that takes the data's position.
  table.Add(BlockIndex(data_new + destination_offset_ - source_offset_),
            BlockIndex(data_old + source_offset_ - destination_offset_), count);
}

}  // namespace resizer
