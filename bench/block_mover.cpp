// Times the engine's block mover against plain 4 MiB read/write loops of the same bytes (on the files, and through the file disks): a copy between two image files and an in-place move up by three sectors.
#include "bench_images.h"
#include "engine/block_mover.h"
#include "engine/buffers.h"
#include "engine/file_disk.h"
#include "tests/engine/plain_processor.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace {

const uint64_t kImageBytes = 512ull << 20;
const uint64_t kShiftSectors = 3;  // the in-place move: up by three 512-byte sectors
const uint32_t kBlockBytes = 4096;

using orvik_bench::ImageDir;
using orvik_bench::WriteRandomImage;

// A processor that is only a placement: the mover needs nothing else.
std::unique_ptr<engine_test::PlainProcessor> Area(Fdisk::SimpleDisk& disk, uint64_t start, uint64_t sectors) {
  auto p = std::make_unique<engine_test::PlainProcessor>();
  p->SetPlacement(&disk, 512, start, sectors, nullptr, nullptr, nullptr, nullptr);
  p->SetBlocks(kBlockBytes / 512);
  return p;
}

std::unique_ptr<resizer::FileDisk> OpenDisk(const std::string& path, bool writable) {
  Common::Error e;
  std::unique_ptr<resizer::FileDisk> disk(resizer::FileDisk::Open(path, writable, 512, e));
  if (disk == nullptr) std::abort();
  return disk;
}

resizer::TranslationTable WholeArea(uint64_t blocks) {
  resizer::TranslationTable t;
  t.Add(resizer::BlockIndex(0), resizer::BlockIndex(0), blocks);
  return t;
}

void BM_MoverCopyBetweenFiles(benchmark::State& state) {
  const std::string source = ImageDir() + "/orvik_bench_mover_source.img";
  const std::string target = ImageDir() + "/orvik_bench_mover_target.img";
  WriteRandomImage(source, kImageBytes);
  WriteRandomImage(target, kImageBytes);
  auto from_disk = OpenDisk(source, false);
  auto to_disk = OpenDisk(target, true);
  const uint64_t sectors = kImageBytes / 512;
  for (auto _ : state) {
    auto from = Area(*from_disk, 0, sectors);
    auto to = Area(*to_disk, 0, sectors);
    resizer::BlockMover(*from, *to, kBlockBytes).MoveAll(WholeArea(kImageBytes / kBlockBytes));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageBytes));
  unlink(source.c_str());
  unlink(target.c_str());
}

void BM_PlainLoopCopyBetweenFiles(benchmark::State& state) {
  const std::string source = ImageDir() + "/orvik_bench_mover_source.img";
  const std::string target = ImageDir() + "/orvik_bench_mover_target.img";
  WriteRandomImage(source, kImageBytes);
  WriteRandomImage(target, kImageBytes);
  std::vector<char> buffer(4 << 20);
  for (auto _ : state) {
    int in = open(source.c_str(), O_RDONLY);
    int out = open(target.c_str(), O_WRONLY);
    for (uint64_t at = 0; at < kImageBytes; at += buffer.size()) {
      if (pread(in, buffer.data(), buffer.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(buffer.size()))
        std::abort();
      if (pwrite(out, buffer.data(), buffer.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(buffer.size()))
        std::abort();
    }
    close(in);
    close(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageBytes));
  unlink(source.c_str());
  unlink(target.c_str());
}

// The same loop through the file disks the mover writes to (their write-back
// policy included), so the difference to the mover is the mover's own cost.
void BM_FileDiskLoopCopyBetweenFiles(benchmark::State& state) {
  const std::string source = ImageDir() + "/orvik_bench_mover_source.img";
  const std::string target = ImageDir() + "/orvik_bench_mover_target.img";
  WriteRandomImage(source, kImageBytes);
  WriteRandomImage(target, kImageBytes);
  auto from = OpenDisk(source, false);
  auto to = OpenDisk(target, true);
  AlignedBuffer buffer(4 << 20, 4096);
  const uint64_t step = (4 << 20) / 512;
  for (auto _ : state) {
    for (uint64_t at = 0; at < kImageBytes / 512; at += step) {
      if (from->Op(Fdisk::DiskOp::Read, at, buffer.Get(), step).GetCode() != 0) std::abort();
      if (to->Op(Fdisk::DiskOp::Write, at, buffer.Get(), step).GetCode() != 0) std::abort();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageBytes));
  unlink(source.c_str());
  unlink(target.c_str());
}

void BM_FileDiskLoopInPlaceUp(benchmark::State& state) {
  const std::string path = ImageDir() + "/orvik_bench_mover_inplace.img";
  WriteRandomImage(path, kImageBytes + kShiftSectors * 512);
  auto disk = OpenDisk(path, true);
  AlignedBuffer buffer(4 << 20, 4096);
  const uint64_t step = (4 << 20) / 512;
  for (auto _ : state) {
    for (uint64_t end = kImageBytes / 512; end > 0; end -= step) {
      if (disk->Op(Fdisk::DiskOp::Read, end - step, buffer.Get(), step).GetCode() != 0) std::abort();
      if (disk->Op(Fdisk::DiskOp::Write, end - step + kShiftSectors, buffer.Get(), step).GetCode() != 0)
        std::abort();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageBytes));
  unlink(path.c_str());
}

// The image holds the moved area and the shift above it.
void BM_MoverInPlaceUp(benchmark::State& state) {
  const std::string path = ImageDir() + "/orvik_bench_mover_inplace.img";
  WriteRandomImage(path, kImageBytes + kShiftSectors * 512);
  auto disk = OpenDisk(path, true);
  const uint64_t sectors = kImageBytes / 512;
  for (auto _ : state) {
    auto from = Area(*disk, 0, sectors);
    auto to = Area(*disk, kShiftSectors, sectors);
    resizer::BlockMover(*from, *to, kBlockBytes).MoveAll(WholeArea(kImageBytes / kBlockBytes));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageBytes));
  unlink(path.c_str());
}

void BM_PlainLoopInPlaceUp(benchmark::State& state) {
  const std::string path = ImageDir() + "/orvik_bench_mover_inplace.img";
  WriteRandomImage(path, kImageBytes + kShiftSectors * 512);
  std::vector<char> buffer(4 << 20);
  const off_t shift = static_cast<off_t>(kShiftSectors * 512);
  for (auto _ : state) {
    int fd = open(path.c_str(), O_RDWR);
    for (uint64_t end = kImageBytes; end > 0; end -= buffer.size()) {
      const off_t at = static_cast<off_t>(end - buffer.size());
      if (pread(fd, buffer.data(), buffer.size(), at) != static_cast<ssize_t>(buffer.size())) std::abort();
      if (pwrite(fd, buffer.data(), buffer.size(), at + shift) != static_cast<ssize_t>(buffer.size())) std::abort();
    }
    close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageBytes));
  unlink(path.c_str());
}

BENCHMARK(BM_PlainLoopCopyBetweenFiles)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_FileDiskLoopCopyBetweenFiles)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_MoverCopyBetweenFiles)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PlainLoopInPlaceUp)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_FileDiskLoopInPlaceUp)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_MoverInPlaceUp)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
