// FatBlockPlaces: places set in chain order (runs moving down and up, split by fixed-root blocks) read back as a plain
// model says, and a block placed twice or a cluster given twice refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>

#include "engine/engine_errors.h"
#include "fs/fat/fat_block_places.h"

namespace {

std::string InternalErrorText(const std::function<void()>& f) {
  try {
    f();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), 0x70001);
    Common::Utf16String t;
    e.GetText(t);
    return std::string(t.begin(), t.end());
  }
  return "no error";
}

TEST(FatBlockPlaces, PlacesInChainOrderReadBackAsTheModel) {
  constexpr uint32_t kBlocks = 3000, kClusters = 4000;
  std::mt19937 rng(34);
  // Chains of random length in random block order, each to the next free
  // clusters from a cursor that jumps up and down; some blocks stay unplaced,
  // a few go to the fixed root.
  std::vector<uint32_t> order(kBlocks);
  for (uint32_t i = 0; i < kBlocks; ++i) order[i] = i;
  std::vector<std::pair<uint32_t, uint32_t>> chains;  // first block, length
  for (uint32_t b = 0; b < kBlocks;) {
    const uint32_t n = std::min<uint32_t>(1 + rng() % 40, kBlocks - b);
    chains.emplace_back(b, n);
    b += n;
  }
  std::shuffle(chains.begin(), chains.end(), rng);
  resizer::FatBlockPlaces places;
  places.Init(kBlocks, kClusters);
  std::map<uint32_t, uint32_t> model;
  std::vector<bool> taken(kClusters, false);
  uint32_t fixed_first = UINT32_MAX;
  std::vector<uint32_t> fixed_rest;
  for (size_t c = 0; c < chains.size(); ++c) {
    const auto [first, length] = chains[c];
    if (c == 3) {
      for (uint32_t k = 0; k < length; ++k) places.SetFixedRoot(first + k, k == 0);
      fixed_first = first;
      for (uint32_t k = 1; k < length; ++k) fixed_rest.push_back(first + k);
      continue;
    }
    if (c % 7 == 5) continue;  // not placed
    uint32_t p = rng() % kClusters;
    for (uint32_t k = 0; k < length; ++k) {
      while (taken[p]) p = (p + 1) % kClusters;
      taken[p] = true;
      places.SetCluster(first + k, p);
      model[first + k] = p;
      p = (p + 1 + (rng() % 9 == 0 ? rng() % 5 : 0)) % kClusters;
    }
  }
  places.Finish();
  // Read back in ascending order, in placing order and at random.
  for (uint32_t b = 0; b <= kBlocks; ++b) {
    const auto it = model.find(b);
    const std::optional<uint32_t> got = places.Cluster(b);
    ASSERT_EQ(got.has_value(), it != model.end()) << b;
    if (got.has_value()) {
      EXPECT_EQ(*got, it->second) << b;
    }
    const bool rest = std::find(fixed_rest.begin(), fixed_rest.end(), b) != fixed_rest.end();
    EXPECT_EQ(places.InFixedRoot(b, true), b == fixed_first) << b;
    EXPECT_EQ(places.InFixedRoot(b, false), rest) << b;
    EXPECT_EQ(places.Placed(b), it != model.end() || b == fixed_first || rest) << b;
  }
  for (const auto& [first, length] : chains)
    for (uint32_t k = 0; k < length; ++k) {
      const auto it = model.find(first + k);
      if (it != model.end()) {
        EXPECT_EQ(places.Cluster(first + k), it->second);
      }
    }
  for (int i = 0; i < 2000; ++i) {
    const uint32_t b = rng() % kBlocks;
    const auto it = model.find(b);
    EXPECT_EQ(places.Cluster(b), it == model.end() ? std::nullopt : std::optional<uint32_t>(it->second)) << b;
  }
}

TEST(FatBlockPlaces, ABlockPlacedTwiceOrAClusterGivenTwiceIsRefused) {
  const std::string text = "Internal error: invalid value in block map";
  resizer::FatBlockPlaces places;
  places.Init(10, 10);
  EXPECT_EQ(InternalErrorText([&] { places.SetCluster(10, 0); }), text);
  EXPECT_EQ(InternalErrorText([&] { places.SetCluster(0, 10); }), text);
  places.SetCluster(0, 5);
  places.SetCluster(1, 6);
  places.SetCluster(4, 2);
  // Block 1 again, and cluster 2 again, found when the runs go into the table.
  places.SetCluster(1, 8);
  EXPECT_EQ(InternalErrorText([&] { places.Finish(); }), "Internal error: translation runs overlap");
  places.Init(10, 10);
  places.SetCluster(0, 2);
  places.SetCluster(3, 2);
  EXPECT_EQ(InternalErrorText([&] { places.Finish(); }), "Internal error: translation runs overlap");
  // A fixed-root block has no cluster, and a placed block cannot join the root.
  places.Init(10, 10);
  places.SetFixedRoot(0, true);
  places.SetCluster(1, 1);
  EXPECT_EQ(InternalErrorText([&] { places.SetCluster(0, 4); }), text);
  EXPECT_EQ(InternalErrorText([&] { places.SetFixedRoot(1, false); }), text);
  EXPECT_EQ(places.Cluster(0), std::nullopt);
  EXPECT_TRUE(places.Placed(0));
  EXPECT_FALSE(places.Placed(2));
}

}  // namespace
