// Times the engine's raw image copy against a plain 4 MiB read/write loop over the same 1 GiB image.
#include <orvik/engine.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

const uint64_t kImageBytes = 1ull << 30;

std::string Dir() {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp != nullptr ? tmp : "/tmp");
}

// A 1 GiB image of pseudo-random bytes, made once.
const std::string& Source() {
  static std::string path = [] {
    std::string p = Dir() + "/orvik_bench_source.img";
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<uint64_t> block((4 << 20) / 8);
    uint64_t x = 88172645463325252ull;
    for (uint64_t done = 0; done < kImageBytes; done += block.size() * 8) {
      for (auto& w : block) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        w = x;
      }
      if (write(fd, block.data(), block.size() * 8) < 0) std::abort();
    }
    close(fd);
    return p;
  }();
  return path;
}

void PrepareTarget(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(kImageBytes)) != 0) std::abort();
  close(fd);
}

void BM_EngineRawCopy(benchmark::State& state) {
  const std::string& source = Source();  // made before the timing starts
  const std::string target = Dir() + "/orvik_bench_engine.img";
  PrepareTarget(target);
  for (auto _ : state) {
    Common::Error e = orvik::CopyVolume({source, 0, 0, 0}, {target, 0, 0, 0}, {});
    if (e.GetCode() != 0) state.SkipWithError("copy failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageBytes));
  unlink(target.c_str());
}

void BM_PlainReadWriteLoop(benchmark::State& state) {
  const std::string& source = Source();
  const std::string target = Dir() + "/orvik_bench_plain.img";
  PrepareTarget(target);
  std::vector<char> buffer(4 << 20);
  for (auto _ : state) {
    int in = open(source.c_str(), O_RDONLY);
    int out = open(target.c_str(), O_WRONLY);
    for (uint64_t done = 0; done < kImageBytes; done += buffer.size()) {
      if (read(in, buffer.data(), buffer.size()) != static_cast<ssize_t>(buffer.size())) std::abort();
      if (write(out, buffer.data(), buffer.size()) != static_cast<ssize_t>(buffer.size())) std::abort();
    }
    close(in);
    close(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageBytes));
  unlink(target.c_str());
}

BENCHMARK(BM_PlainReadWriteLoop)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_EngineRawCopy)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
