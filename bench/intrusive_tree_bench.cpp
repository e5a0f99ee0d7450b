// Scapegoat-tree toolkit: inserts in ascending and random order, lookups, and removals.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "foundation/common/intrusive_tree.h"

namespace {

struct KeyNode : Common::TreeNode {
  uint32_t key = 0;
  uint32_t count = 0;
};

auto CompareKey(uint32_t key) {
  return [key](const Common::TreeNode* node) {
    uint32_t other = static_cast<const KeyNode*>(node)->key;
    return key < other ? -1 : (key > other ? 1 : 0);
  };
}

std::vector<uint32_t> Keys(size_t n, bool shuffled) {
  std::vector<uint32_t> keys(n);
  std::iota(keys.begin(), keys.end(), 0u);
  if (shuffled) std::shuffle(keys.begin(), keys.end(), std::mt19937(42));
  return keys;
}

void BM_Insert(benchmark::State& state, bool shuffled) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::vector<uint32_t> keys = Keys(n, shuffled);
  std::vector<KeyNode> nodes(n);
  for (auto _ : state) {
    Common::TreeHeader tree;
    for (size_t i = 0; i < n; ++i) {
      nodes[i].key = keys[i];
      Common::TreeInsert(tree, &nodes[i], CompareKey(keys[i]));
    }
    benchmark::DoNotOptimize(tree.root);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_InsertAscending(benchmark::State& state) { BM_Insert(state, false); }
void BM_InsertRandom(benchmark::State& state) { BM_Insert(state, true); }

void BM_FindAndRemove(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::vector<uint32_t> keys = Keys(n, true);
  std::vector<KeyNode> nodes(n);
  for (auto _ : state) {
    state.PauseTiming();
    Common::TreeHeader tree;
    for (size_t i = 0; i < n; ++i) {
      nodes[i].key = keys[i];
      Common::TreeInsert(tree, &nodes[i], CompareKey(keys[i]));
    }
    state.ResumeTiming();
    for (uint32_t key = 0; key < n; ++key) {
      benchmark::DoNotOptimize(Common::TreeFind(tree, CompareKey(key)));
    }
    for (uint32_t key = 0; key < n; key += 2) Common::TreeRemoveKey(tree, CompareKey(key));
    benchmark::DoNotOptimize(tree.count);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * (n + n / 2)));
}

}  // namespace

BENCHMARK(BM_InsertAscending)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20);
BENCHMARK(BM_InsertRandom)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20);
BENCHMARK(BM_FindAndRemove)->Arg(1 << 16);
BENCHMARK_MAIN();
