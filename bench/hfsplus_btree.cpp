// HFS+ B-tree engine: the nodes cache, and 10^5 inserts and removes of extents keys through the extents-overflow mover over a volume of our format in memory.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "engine/partition_information.h"
#include "fs/hfsplus/structures/hfsplus_keys.h"
#include "fs/hfsplus/structures/hfsplus_nodes_cache.h"
#include "fs/hfsplus/structures/hfsplus_structures.h"
#include "fs/hfsplus/volume/hfsplus_allocation_file.h"
#include "fs/hfsplus/volume/hfsplus_extents_overflow_file.h"
#include "fs/hfsplus/volume/hfsplus_processor.h"
#include "tests/fs/hfsplus/hfsplus_mover_volume.h"

namespace {

using namespace resizer;
using namespace resizer::hfsplus;

// Node loads over a tree of `range(0)` nodes with eight buffers, in a
// walk that mostly revisits a few nodes (a descent) and sometimes jumps.
void BM_NodesCacheLoad(benchmark::State& state) {
  const uint32_t nodes = static_cast<uint32_t>(state.range(0));
  NodesCache cache(8, 4096);
  cache.Allocate(nodes);
  std::mt19937 random(7);
  std::vector<uint32_t> order(1 << 16);
  // Node 0 is the header, which the tree keeps itself.
  for (uint32_t& n : order) n = 1 + (random() % 4 == 0 ? random() % (nodes - 1) : random() % 6);
  for (auto _ : state) {
    for (uint32_t n : order) {
      NodeBlock* node = cache.LoadNode(n);
      if (node->IsNotLoaded()) node->SetLoaded();
      benchmark::DoNotOptimize(node);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * order.size()));
}
BENCHMARK(BM_NodesCacheLoad)->Arg(64)->Arg(4096);

// A 1 GiB volume of our format in memory and its extents-overflow mover.
struct Volume : hfsplus_test::MoverVolume {
  Volume() : MoverVolume(uint64_t{1} << 30) {}
};

// 10^5 records inserted in random order, then all removed in another; the
// tree grows its file and writes back at the end.
void BM_ExtentsInsertRemove(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  std::vector<std::pair<uint32_t, uint32_t>> keys;
  for (uint32_t i = 0; i < n; ++i) keys.push_back({16 + i / 50, 8 * (i % 50 + 1)});
  std::shuffle(keys.begin(), keys.end(), std::mt19937(11));
  std::vector<std::pair<uint32_t, uint32_t>> removal = keys;
  std::shuffle(removal.begin(), removal.end(), std::mt19937(12));
  uint8_t record[kExtentRecordSize] = {0, 0, 0x10, 0, 0, 0, 0, 1};
  for (auto _ : state) {
    state.PauseTiming();
    Volume v;
    state.ResumeTiming();
    for (const auto& [id, start] : keys) v.extents->InsertExtentRecord(id, kDataForkType, start, record);
    for (const auto& [id, start] : removal)
      v.extents->tree().RemoveRecord(ExtentsOverflowFileKey(kDataForkType, id, start).bytes());
    v.extents->Relocate();
    benchmark::DoNotOptimize(v.extents->tree().GetLeafRecordCount());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 2 * n));
}
BENCHMARK(BM_ExtentsInsertRemove)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
