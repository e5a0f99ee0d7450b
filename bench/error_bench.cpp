// Error values: building records, sharing a chain between copies, attaching causes, parsing chains.
#include <benchmark/benchmark.h>

#include <orvik/error.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Common::Error;

void BuildWithAnsiText(benchmark::State& state) {
  for (auto _ : state) {
    Error e(1, 0x10100099, 0x70001, "Internal error: a broken invariant");
    benchmark::DoNotOptimize(e.Record());
  }
}
BENCHMARK(BuildWithAnsiText);

// Copying a value adds one reference and must not depend on the chain's length.
void CopyChain(benchmark::State& state) {
  Error chain(1, 2, 0x70003, "Read error");
  for (int64_t i = 1; i < state.range(0); ++i) {
    Error outer(1, 2, 0x70004, "Write error");
    outer.SetInner(chain);
    chain = outer;
  }
  for (auto _ : state) {
    Error copy = chain;
    benchmark::DoNotOptimize(copy.Record());
  }
}
BENCHMARK(CopyChain)->Arg(1)->Arg(64);

void CopyChainFromThreads(benchmark::State& state) {
  static Error shared(1, 2, 0x70003, "Read error");
  for (auto _ : state) {
    Error copy = shared;
    benchmark::DoNotOptimize(copy.Record());
  }
}
BENCHMARK(CopyChainFromThreads)->Threads(1)->Threads(4);

void SetErrnoCauseOnFreshError(benchmark::State& state) {
  for (auto _ : state) {
    Error e(1, 2, 0x40005, "cannot open");
    e.SetErrnoCause(2);
    benchmark::DoNotOptimize(e.Record());
  }
}
BENCHMARK(SetErrnoCauseOnFreshError);

// A full 4096-byte report as the resource library gives it.
std::vector<unsigned char> FullReport() {
  std::vector<unsigned char> bytes{1};
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<unsigned char>(v >> (8 * i)));
  };
  auto text = [&](const std::string& s) {
    bytes.insert(bytes.end(), s.begin(), s.end());
    bytes.push_back(0);
  };
  while (bytes.size() < 4096 - 200) {
    u32(0x40005);
    u32(1);
    u32(2);
    text("The file cannot be opened: caf\xC3\xA9");
    text("path");
    bytes.push_back('W');
    text("/var/lib/some/longer/path/name");
    text("size");
    bytes.push_back('N');
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<unsigned char>(i));
    bytes.push_back(0);
  }
  u32(0);
  bytes.resize(4096, 0);
  return bytes;
}

void ParseFullReport(benchmark::State& state) {
  std::vector<unsigned char> report = FullReport();
  for (auto _ : state) {
    Error e = Common::ParseErrorChain(report.data(), static_cast<unsigned>(report.size()));
    benchmark::DoNotOptimize(e.Record());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(report.size()));
}
BENCHMARK(ParseFullReport);

}  // namespace

BENCHMARK_MAIN();
