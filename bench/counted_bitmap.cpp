// CountedBitmap against a plain byte scan: n-th set search and set count over a 2^28-bit bitmap, random queries.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/bitmap.h"
#include "engine/counted_bitmap.h"

namespace {

constexpr uint32_t kBits = 1u << 28;
constexpr size_t kQueries = 4096;

struct Query {
  uint32_t from, to, n;
};

struct Fixture {
  Bitmap bitmap;
  std::unique_ptr<CountedBitmap<Bitmap>> counted;
  std::vector<Query> queries;
  uint8_t byte_counts[256];

  Fixture() : bitmap(kBits) {
    // Runs of used and free blocks of random length, as a volume's bitmap looks.
    std::mt19937 rng(2026);
    std::geometric_distribution<uint32_t> run(1.0 / 3000);
    uint32_t i = 0;
    bool used = true;
    while (i < kBits) {
      uint32_t len = std::min<uint32_t>(kBits - i, 1 + run(rng));
      if (used) bitmap.MarkRange(i, i + len, true);
      i += len;
      used = !used;
    }
    counted = std::make_unique<CountedBitmap<Bitmap>>(&bitmap);
    std::uniform_int_distribution<uint32_t> pos(0, kBits - 1);
    for (size_t q = 0; q < kQueries; ++q) {
      uint32_t a = pos(rng), b = pos(rng);
      if (a > b) std::swap(a, b);
      uint32_t set = bitmap.CountSet(a, b);
      uint32_t n = set == 0 ? 0 : std::uniform_int_distribution<uint32_t>(0, set - 1)(rng);
      queries.push_back({a, b, n});
    }
    for (int v = 0; v < 256; ++v) byte_counts[v] = static_cast<uint8_t>(__builtin_popcount(v));
  }

  // The plain byte scan: one table look-up per byte of the range.
  uint32_t ScanCount(uint32_t from, uint32_t to) const {
    const unsigned char* data = bitmap.Data();
    uint32_t count = 0;
    uint32_t p = from;
    for (; p < to && (p & 7); ++p) count += BitArrayTestBit(data, p);
    for (; p + 8 <= to; p += 8) count += byte_counts[data[p >> 3]];
    for (; p < to; ++p) count += BitArrayTestBit(data, p);
    return count;
  }
  uint32_t ScanNthSet(uint32_t from, uint32_t n, uint32_t to) const {
    const unsigned char* data = bitmap.Data();
    uint32_t p = from;
    for (; p < to && (p & 7); ++p) {
      if (BitArrayTestBit(data, p) && n-- == 0) return p;
    }
    for (; p + 8 <= to; p += 8) {
      uint32_t c = byte_counts[data[p >> 3]];
      if (c > n) break;
      n -= c;
    }
    for (; p < to; ++p) {
      if (BitArrayTestBit(data, p) && n-- == 0) return p;
    }
    return kBitNotFound;
  }
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void BM_CountedNthSet(benchmark::State& state) {
  Fixture& f = Shared();
  size_t q = 0;
  for (auto _ : state) {
    const Query& query = f.queries[q++ % kQueries];
    benchmark::DoNotOptimize(f.counted->FindNthSet(query.from, query.n, query.to));
  }
}
void BM_ByteScanNthSet(benchmark::State& state) {
  Fixture& f = Shared();
  size_t q = 0;
  for (auto _ : state) {
    const Query& query = f.queries[q++ % kQueries];
    benchmark::DoNotOptimize(f.ScanNthSet(query.from, query.n, query.to));
  }
}
void BM_CountedCount(benchmark::State& state) {
  Fixture& f = Shared();
  size_t q = 0;
  for (auto _ : state) {
    const Query& query = f.queries[q++ % kQueries];
    benchmark::DoNotOptimize(f.counted->CountSet(query.from, query.to));
  }
}
void BM_ByteScanCount(benchmark::State& state) {
  Fixture& f = Shared();
  size_t q = 0;
  for (auto _ : state) {
    const Query& query = f.queries[q++ % kQueries];
    benchmark::DoNotOptimize(f.ScanCount(query.from, query.to));
  }
}

BENCHMARK(BM_CountedNthSet);
BENCHMARK(BM_ByteScanNthSet);
BENCHMARK(BM_CountedCount);
BENCHMARK(BM_ByteScanCount);

// Keeps the time per query of every run, to print the speed-ups at the end.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  RecordingReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) times[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Fixture& f = Shared();
  // The two ways must agree before their speeds mean anything.
  for (size_t i = 0; i < kQueries; i += 16) {
    const Query& q = f.queries[i];
    if (f.counted->FindNthSet(q.from, q.n, q.to) != f.ScanNthSet(q.from, q.n, q.to) ||
        f.counted->CountSet(q.from, q.to) != f.ScanCount(q.from, q.to)) {
      std::fprintf(stderr, "counted bitmap and byte scan disagree\n");
      return 1;
    }
  }
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* scan, const char* counted) {
    auto s = reporter.times.find(scan), c = reporter.times.find(counted);
    return s == reporter.times.end() || c == reporter.times.end() || c->second <= 0 ? 0.0 : s->second / c->second;
  };
  std::printf("n-th set search: byte scan / counted = %.0fx (target at least 50x)\n",
              ratio("BM_ByteScanNthSet", "BM_CountedNthSet"));
  std::printf("set count:       byte scan / counted = %.0fx (target at least 50x)\n",
              ratio("BM_ByteScanCount", "BM_CountedCount"));
  benchmark::Shutdown();
  return 0;
}
