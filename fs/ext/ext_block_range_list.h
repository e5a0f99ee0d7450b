// The logical-to-physical block map of one file: sorted, non-overlapping block ranges with lookup, append and insert.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace resizer {

// One run of a file: `count` file blocks from `logical` lie in the volume
// blocks from `physical`. `no_merge`: a following block is never merged into
// this range. `uninitialized`: an ext4 extent allocated but never written
// (its blocks read as zeros).
struct BlockRange {
  uint32_t logical = 0;
  uint32_t physical = 0;
  uint32_t count = 0;
  bool no_merge = false;
  bool uninitialized = false;

  uint64_t end() const { return uint64_t{logical} + count; }
  bool Contains(uint32_t block) const { return logical <= block && block < end(); }
  bool Overlaps(const BlockRange& other) const { return logical < other.end() && other.logical < end(); }
};

// ---------------------------------------------------------------------------
// BlockRangeList
//
// A file's map as ranges sorted by logical start that never overlap. Length
// is one past the highest logical block mapped (the file length in blocks),
// MappedCount the sum of the range counts; the list is sparse when they
// differ. Errors: a lookup at or beyond the length, an empty range or an
// overlapping insert raise CorruptInode (0x70012).
//
// Not safe for concurrent use (Map, though const, moves a cursor).
// ---------------------------------------------------------------------------
class BlockRangeList {
 public:
  // Frees the ranges and zeroes the counters.
  void Reset();
  // Zeroes the counters and forgets the ranges, keeping the storage.
  void Clear();

  uint32_t Length() const { return length_; }
  uint32_t MappedCount() const { return mapped_; }
  uint32_t RangeCount() const { return static_cast<uint32_t>(ranges_.size()); }
  bool IsSparse() const { return length_ != mapped_; }
  const std::vector<BlockRange>& ranges() const { return ranges_; }
  // Range i; "Internal error: invalid range index" when i is not below RangeCount.
  const BlockRange& Range(uint32_t i) const;

  // The index of the range holding `logical`, or else of the first range
  // starting after it; none at or beyond the length or past the last range.
  std::optional<uint32_t> Find(uint32_t logical) const;
  // The volume block of file block `logical`, 0 in a hole; CorruptInode at
  // or beyond the length.
  uint32_t Map(uint32_t logical) const;

  // Appends one block at the end: physical 0 adds nothing; a block that
  // continues the last range (logically and physically, the range not
  // flagged no_merge) grows it, any other starts a new range.
  void AppendBlock(uint32_t logical, uint32_t physical);
  // Inserts a range in logical order; CorruptInode for an empty range, one
  // that passes 2^32 or one overlapping a present range.
  void InsertRange(const BlockRange& range);

  void Swap(BlockRangeList& other);

 private:
  std::vector<BlockRange> ranges_;
  uint32_t length_ = 0;
  uint32_t mapped_ = 0;
  mutable std::optional<uint32_t> cursor_;  // the range of the last Map
};

}  // namespace resizer
