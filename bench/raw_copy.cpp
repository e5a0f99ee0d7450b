// Times the engine's raw image copy against a plain 4 MiB read/write loop over the same 1 GiB image.
#include <orvik/engine.h>

#include "bench_images.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

const uint64_t kImageBytes = 1ull << 30;

using orvik_bench::ImageDir;

// A 1 GiB image of pseudo-random bytes, made once.
const std::string& Source() {
  static std::string path = [] {
    std::string p = ImageDir() + "/orvik_bench_source.img";
    orvik_bench::WriteRandomImage(p, kImageBytes);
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
  const std::string target = ImageDir() + "/orvik_bench_engine.img";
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
  const std::string target = ImageDir() + "/orvik_bench_plain.img";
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
