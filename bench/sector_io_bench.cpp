// Read throughput of a device record's three I/O paths (direct, bounce buffer, whole pages).
//
// Reads only. The device comes from ORVIK_BENCH_DEVICE, for example a loop
// device made for the run:
//   truncate -s 1G /tmp/b.img && ORVIK_BENCH_DEVICE=$(losetup -f --show /tmp/b.img) bench_sector_io_bench
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <orvik/maps.h>
#include <orvik/unix_vol_id.h>

namespace {

struct FreeDeleter {
  void operator()(unsigned char* p) const { free(p); }
};

bool OpenRecord(UnixVolID& vol) {
  const char* path = getenv("ORVIK_BENCH_DEVICE");
  struct stat st;
  if (!path || stat(path, &st) != 0 || !S_ISBLK(st.st_mode)) return false;
  vol = UnixVolID(major(st.st_rdev), minor(st.st_rdev));
  vol.dev_name = path;
  vol.DetectGeometry();
  return vol.sector_count > 0;
}

// Reads state.range(0) KiB per request across the device; misalign shifts the
// buffer off sector alignment (the bounce-buffer path).
void Run(benchmark::State& state, UnixVolID::RWMethod method, unsigned misalign) {
  UnixVolID vol;
  if (!OpenRecord(vol)) {
    state.SkipWithError("set ORVIK_BENCH_DEVICE to a block device to read");
    return;
  }
  const uint64_t bytes = static_cast<uint64_t>(state.range(0)) * 1024;
  const uint64_t count = bytes / vol.GetSectorSize();
  void* raw = nullptr;
  if (count == 0 || posix_memalign(&raw, 4096, bytes + 4096) != 0) {
    state.SkipWithError("request too small or no memory");
    return;
  }
  std::unique_ptr<unsigned char, FreeDeleter> buffer(static_cast<unsigned char*>(raw));
  uint64_t sector = 0;
  for (auto _ : state) {
    if (sector + count > vol.sector_count) sector = 0;
    const Common::Error e = (vol.*method)(Fdisk::DiskOp::Read, sector, buffer.get() + misalign, count);
    if (e.GetCode() != 0) {
      state.SkipWithError("read failed");
      break;
    }
    sector += count;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  orvik::resources.EraseUnixVolIDResources(vol.GetMajor(), vol.GetMinor());
}

void BM_DirectRead(benchmark::State& state) { Run(state, &UnixVolID::DirectRW, 0); }
void BM_BounceRead(benchmark::State& state) { Run(state, &UnixVolID::DirectRW, 1); }
void BM_PageRead(benchmark::State& state) { Run(state, &UnixVolID::PageAlignedRW, 0); }

BENCHMARK(BM_DirectRead)->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK(BM_BounceRead)->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK(BM_PageRead)->Arg(64)->Arg(1024)->Arg(16384);

}  // namespace

BENCHMARK_MAIN();
