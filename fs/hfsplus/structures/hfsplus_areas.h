// HFS+ areas: inclusive runs of blocks or sectors (AreaLimits) with their arithmetic, and the small values built from them (copy pairs, areas with a fork offset, free space, volume zones, record positions, the pair-cutting iterator).
#pragma once

#include "fs/hfsplus/structures/hfsplus_containers.h"

#include <cstdint>

namespace resizer {
namespace hfsplus {

// An inclusive run [first, last] of units: allocation blocks (32 bits) or
// sectors (64 bits). first = last = 0 is the empty area, so unit 0 alone
// cannot be written as an area. The arithmetic never raises: an impossible
// request answers the empty area.
template <typename T>
class AreaLimits {
 public:
  T first = 0;
  T last = 0;

  AreaLimits() = default;
  AreaLimits(T first_unit, T last_unit) : first(first_unit), last(last_unit) {}

  bool IsEmpty() const { return first == 0 && last == 0; }
  // last - first + 1, 0 for the empty area.
  // NOTE: [0, max] would not fit T; no HFS+ count of blocks or sectors reaches it.
  T GetLength() const { return IsEmpty() ? 0 : static_cast<T>(last - first + 1); }
  // first <= start and start + count <= last + 1, computed without wrapping.
  // The empty area answers true for (0, 1), as [0, 0] reads.
  bool ContainsRange(T start, T count) const {
    if (start < first) return false;
    if (count == 0) return start <= last || start - last == 1;
    return start <= last && count - 1 <= last - start;
  }
  // The common units of two areas; empty when either is empty or they do not meet.
  AreaLimits Intersection(const AreaLimits& other) const {
    if (IsEmpty() || other.IsEmpty()) return {};
    const T lo = first > other.first ? first : other.first;
    const T hi = last < other.last ? last : other.last;
    return lo <= hi ? AreaLimits(lo, hi) : AreaLimits();
  }
  // Of two areas with a common first or last unit, what the longer has beyond
  // the shorter; empty for equal areas and areas without a common end.
  AreaLimits Difference(const AreaLimits& other) const {
    if (IsEmpty() || other.IsEmpty()) return {};
    if (first == other.first) {
      if (last < other.last) return {static_cast<T>(last + 1), other.last};
      if (other.last < last) return {static_cast<T>(other.last + 1), last};
      return {};
    }
    if (last == other.last) {
      if (first > other.first) return {other.first, static_cast<T>(first - 1)};
      return {first, static_cast<T>(other.first - 1)};
    }
    return {};
  }
  // Removes up to n units from the front and returns them; taking the whole
  // area (or more) leaves it empty. n = 0 takes nothing.
  AreaLimits CutHead(T n) {
    const T length = GetLength();
    if (length == 0 || n == 0) return {};
    if (n < length) {
      const AreaLimits head(first, static_cast<T>(first + n - 1));
      first = static_cast<T>(first + n);
      return head;
    }
    const AreaLimits whole = *this;
    *this = AreaLimits();
    return whole;
  }
  // Keeps the first n units (n = 0 empties the area; n >= length changes nothing).
  void CutToLength(T n) {
    if (n >= GetLength()) return;
    if (n == 0) {
      *this = AreaLimits();
      return;
    }
    last = static_cast<T>(first + n - 1);
  }
  bool operator==(const AreaLimits& o) const { return first == o.first && last == o.last; }
  bool operator!=(const AreaLimits& o) const { return !(*this == o); }
};

using BlockArea = AreaLimits<uint32_t>;
using SectorArea = AreaLimits<uint64_t>;

// One copy: an area read and an equally long area written.
template <typename T>
class AreaLimitsPair {
 public:
  AreaLimitsPair() = default;
  // Raises "Internal error: Cannot construct object" when the lengths differ.
  AreaLimitsPair(const AreaLimits<T>& first, const AreaLimits<T>& second) : first_(first), second_(second) {
    if (first.GetLength() != second.GetLength()) container_error::CannotConstruct(50);
  }
  AreaLimits<T>& GetFirstArea() { return first_; }
  AreaLimits<T>& GetSecondArea() { return second_; }
  const AreaLimits<T>& GetFirstArea() const { return first_; }
  const AreaLimits<T>& GetSecondArea() const { return second_; }
  bool HasEmptyRange() const { return first_.IsEmpty() || second_.IsEmpty(); }

 private:
  AreaLimits<T> first_;
  AreaLimits<T> second_;
};

using BlockAreaPair = AreaLimitsPair<uint32_t>;

// Blocks on the volume and the fork block (counted from the fork's start) of
// the area's first block.
struct AreaWithOffset {
  BlockArea area;
  uint32_t offset = 0;

  AreaWithOffset() = default;
  AreaWithOffset(const BlockArea& a, uint32_t fork_block) : area(a), offset(fork_block) {}
  bool IsEmpty() const { return area.IsEmpty(); }
  // The areas differ (the offsets are not compared).
  bool operator!=(const AreaWithOffset& o) const { return area != o.area; }
  void Clear() { *this = AreaWithOffset(); }
};

// Numberings an area or an extent list is written in.
constexpr uint32_t kSourceVolume = 0;
constexpr uint32_t kDestinationVolume = 1;
constexpr uint32_t kVolumeNotSet = 2;

// A run of blocks where data may be placed, and the numbering it is written in.
class FreeSpace {
 public:
  FreeSpace(const BlockArea& area, uint32_t volume_index) : area_(area), volume_index_(volume_index) {}
  BlockArea& GetArea() { return area_; }
  const BlockArea& GetArea() const { return area_; }
  uint32_t GetVolumeIndex() const { return volume_index_; }

 private:
  BlockArea area_;
  uint32_t volume_index_;
};

// One zone of a volume scheme: its area in the source numbering (index 0)
// and the same data in the destination numbering (index 1).
template <typename T>
class VolumeArea {
 public:
  explicit VolumeArea(uint32_t number) : number_(number) {}
  AreaLimits<T>& At(uint32_t i) { return areas_[i]; }
  const AreaLimits<T>& At(uint32_t i) const { return areas_[i]; }
  AreaLimits<T>& First() { return areas_[0]; }
  AreaLimits<T>& Second() { return areas_[1]; }
  uint32_t GetNumber() const { return number_; }
  void Mark() { marked_ = true; }
  bool IsMarked() const { return marked_; }

 private:
  AreaLimits<T> areas_[2];
  uint32_t number_;
  bool marked_ = false;
};

// Where a record lies in a paged record store (page, slot in page) and its length.
struct PositionAndLength {
  ArrayAndItemIndexPair<uint16_t> position;
  uint16_t length = 0;

  PositionAndLength() = default;
  PositionAndLength(const ArrayAndItemIndexPair<uint16_t>& at, uint16_t bytes) : position(at), length(bytes) {}
};

// Cuts a copy pair into pieces of at most `step_limit` blocks, each piece's
// two areas at the same distance from the start of their own area:
//   for (AreaPartsLightIterator it(n, pair); !it.IsAtEnd(); it.Next()) use(it.GetPair());
class AreaPartsLightIterator {
 public:
  // Raises "Internal error: Cannot construct object" for a step limit of 0 or
  // a pair whose areas differ in length.
  AreaPartsLightIterator(uint32_t step_limit, const BlockAreaPair& pair);
  bool IsAtEnd() const { return first_rest_.IsEmpty() && second_rest_.IsEmpty() && current_.HasEmptyRange(); }
  const BlockAreaPair& GetPair() const { return current_; }
  void Next();

 private:
  void CutNextPair();

  uint32_t step_limit_;
  BlockArea first_rest_;
  BlockArea second_rest_;
  BlockAreaPair current_;
};

}  // namespace hfsplus
}  // namespace resizer
