// Test helpers for the bitmap tests: random bit patterns and a prefix-sum reference of what a view should answer.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/bit_array.h"
#include "engine/bitmap.h"
#include "engine/bitmap_views.h"

namespace bitmap_test {

using Bits = std::vector<uint8_t>;  // one 0/1 entry per position

// A random pattern of `size` bits: uniform densities, runs of whole groups,
// and sometimes a fully set tail (the last group all set).
inline Bits RandomBits(std::mt19937& rng, uint32_t size) {
  Bits bits(size, 0);
  std::uniform_int_distribution<int> pick(0, 9);
  int mode = pick(rng);
  if (mode <= 5) {
    static const double kDensity[] = {0.0, 0.002, 0.05, 0.5, 0.97, 1.0};
    std::bernoulli_distribution bit(kDensity[mode]);
    for (auto& b : bits) b = bit(rng);
  } else {
    std::geometric_distribution<uint32_t> run(mode == 9 ? 0.002 : 0.02);
    uint32_t i = 0;
    bool value = pick(rng) & 1;
    while (i < size) {
      uint32_t len = std::min<uint32_t>(size - i, 1 + run(rng));
      std::fill(bits.begin() + i, bits.begin() + i + len, value);
      i += len;
      value = !value;
    }
  }
  if (size != 0 && pick(rng) < 3) {
    uint32_t tail = size % 128 == 0 ? 128 : size % 128;
    std::fill(bits.end() - std::min(tail, size), bits.end(), 1);
  }
  return bits;
}

inline uint32_t RandomSize(std::mt19937& rng, uint32_t largest) {
  static const uint32_t kEdges[] = {0, 1, 2, 31, 32, 33, 127, 128, 129, 255, 256, 257, 1000, 4096};
  std::uniform_int_distribution<int> pick(0, 99);
  int p = pick(rng);
  uint32_t size;
  if (p < 15) size = kEdges[p % (sizeof kEdges / sizeof kEdges[0])];
  else if (p < 55) size = std::uniform_int_distribution<uint32_t>(0, 600)(rng);
  else if (p < 90) size = std::uniform_int_distribution<uint32_t>(600, 8000)(rng);
  else size = std::uniform_int_distribution<uint32_t>(8000, 100000)(rng);
  return std::min(size, largest);
}

inline Bitmap MakeBitmap(const Bits& bits) {
  Bitmap bitmap(static_cast<uint32_t>(bits.size()));
  for (uint32_t i = 0; i < bits.size(); ++i) {
    if (bits[i]) bitmap.Set(i, true);
  }
  return bitmap;
}

// What a view over [begin, end) should answer, from the expected Test value of
// every position below `limit` (limit >= end; all positions from limit on are clear).
class Reference {
 public:
  Reference(uint32_t begin, uint32_t end, Bits expected) : begin_(begin), end_(end), e_(std::move(expected)) {
    prefix_.assign(e_.size() + 1, 0);
    for (size_t i = 0; i < e_.size(); ++i) prefix_[i + 1] = prefix_[i] + e_[i];
  }
  uint32_t Begin() const { return begin_; }
  uint32_t End() const { return end_; }
  uint32_t Limit() const { return static_cast<uint32_t>(e_.size()); }
  bool Test(uint32_t i) const { return i < e_.size() && e_[i]; }

  uint32_t CountSet(uint32_t from, uint32_t to) const {
    uint64_t lo = std::max(from, begin_), hi = std::min(to, end_);
    return lo >= hi ? 0 : static_cast<uint32_t>(prefix_[hi] - prefix_[lo]);
  }
  uint32_t FindNthSet(uint32_t from, uint32_t n, uint32_t to) const {
    uint64_t lo = std::max(from, begin_), hi = std::min(to, end_);
    if (lo >= hi) return kBitNotFound;
    uint64_t target = prefix_[lo] + uint64_t{n};
    if (target >= prefix_[hi]) return kBitNotFound;
    // first i with prefix_[i + 1] > target
    auto it = std::upper_bound(prefix_.begin(), prefix_.end(), target);
    return static_cast<uint32_t>(it - prefix_.begin() - 1);
  }
  uint32_t FindNthClear(uint32_t from, uint32_t n, uint32_t to = kBitNotFound) const {
    uint64_t found;
    const uint64_t limit = e_.size();
    if (from >= limit) {
      found = uint64_t{from} + n;
    } else {
      uint64_t target = (from - prefix_[from]) + uint64_t{n};
      uint64_t clear_total = limit - prefix_[limit];
      if (target >= clear_total) {
        found = limit + (target - clear_total);
      } else {
        uint64_t lo = from, hi = limit - 1;  // first i with clear rank of i + 1 above target
        while (lo < hi) {
          uint64_t mid = (lo + hi) / 2;
          if ((mid + 1 - prefix_[mid + 1]) > target) hi = mid;
          else lo = mid + 1;
        }
        found = lo;
      }
    }
    return found >= kBitNotFound || found >= to ? kBitNotFound : static_cast<uint32_t>(found);
  }
  uint32_t TotalSet() const { return CountSet(0, kBitNotFound); }

 private:
  uint32_t begin_, end_;
  Bits e_;
  std::vector<uint64_t> prefix_;
};

// Positions worth asking about: group and word edges, the ends, beyond them.
inline uint32_t RandomPosition(std::mt19937& rng, const Reference& ref) {
  std::uniform_int_distribution<int> pick(0, 11);
  uint32_t span = ref.Limit() + 1;
  uint32_t p = std::uniform_int_distribution<uint32_t>(0, span)(rng);
  switch (pick(rng)) {
    case 0: return 0;
    case 1: return ref.Begin();
    case 2: return ref.End();
    case 3: return ref.End() == 0 ? 0 : ref.End() - 1;
    case 4: return (p & ~127u) + ref.Begin();
    case 5: return (p | 127u) + ref.Begin();
    case 6: return p + 128;
    case 7: return kBitNotFound;
    default: return p;
  }
}

// Compares a view's answers with the reference: Begin, End, Test, counts and
// n-th set and clear searches over random and edge ranges.
template <class View>
void CheckView(const View& view, const Reference& ref, std::mt19937& rng, int queries, bool check_clear = true) {
  ASSERT_EQ(view.Begin(), ref.Begin());
  ASSERT_EQ(view.End(), ref.End());
  std::uniform_int_distribution<uint32_t> anywhere(0, ref.Limit() + 64);
  for (int q = 0; q < queries; ++q) {
    uint32_t i = anywhere(rng);
    ASSERT_EQ(view.Test(i), ref.Test(i)) << "Test(" << i << ")";
  }
  const uint32_t total = ref.TotalSet();
  for (int q = 0; q < queries; ++q) {
    uint32_t from = RandomPosition(rng, ref);
    uint32_t to = RandomPosition(rng, ref);
    if (q % 4 == 0) to = kBitNotFound;
    uint32_t in_range = ref.CountSet(from, to);
    ASSERT_EQ(ViewCountSet(view, from, to), in_range) << "CountSet(" << from << ", " << to << ")";
    uint32_t ns[] = {0, in_range, in_range == 0 ? 0 : in_range - 1,
                     std::uniform_int_distribution<uint32_t>(0, in_range + 1)(rng), total + 3};
    for (uint32_t n : ns) {
      ASSERT_EQ(ViewFindNthSet(view, from, n, to), ref.FindNthSet(from, n, to))
          << "FindNthSet(" << from << ", " << n << ", " << to << ")";
    }
    if (!check_clear) continue;
    uint32_t clear_ns[] = {0, std::uniform_int_distribution<uint32_t>(0, ref.Limit() + 10)(rng), 127, 128,
                           kBitNotFound - 1};
    for (uint32_t n : clear_ns) {
      ASSERT_EQ(ViewFindNthClear(view, from, n), ref.FindNthClear(from, n))
          << "FindNthClear(" << from << ", " << n << ")";
      ASSERT_EQ(ViewFindNthClear(view, from, n, to), ref.FindNthClear(from, n, to))
          << "FindNthClear(" << from << ", " << n << ", " << to << ")";
    }
  }
}

// The expected Test values of a view over [begin, end), positions below `limit`.
template <class Predicate>
Bits Expect(uint32_t limit, Predicate predicate) {
  Bits e(limit, 0);
  for (uint32_t i = 0; i < limit; ++i) e[i] = predicate(i) ? 1 : 0;
  return e;
}

inline bool At(const Bits& bits, uint64_t i) { return i < bits.size() && bits[i]; }

}  // namespace bitmap_test
