// Reading an ext3 journal of many commits through the journal overlay, side by side with `debugfs -R logdump`.
//
// Each fixture is an ext3 volume (1 KiB blocks, 32 MiB journal) whose journal
// holds N committed transactions written by debugfs (`jw`), each mapping eight
// random home blocks, left unrecovered. One iteration of the engine's side
// opens the volume (ReadSuperblock) and reads the journal through (the
// remapped blocks, which runs the recovery walk and merges each commit into
// the remap table); one iteration of the peer runs `debugfs -R logdump` on the
// same image. Both read the image from the page cache.
//   bench_ext_journal_read --benchmark_filter=Journal
#include <benchmark/benchmark.h>

#include "engine/file_disk.h"
#include "engine/fs_processor.h"
#include "engine/fs_registry.h"
#include "engine/number_array.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Runs a tool from an argument vector with its output sent to /dev/null;
// true when it exits with 0.
bool Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One scratch directory for the run's images, removed at exit.
class Scratch {
 public:
  Scratch() {
    char name[] = "/tmp/orvik-journal-bench-XXXXXX";
    if (mkdtemp(name) != nullptr) dir_ = name;
  }
  ~Scratch() {
    if (!dir_.empty()) Run({"rm", "-rf", dir_});
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

Scratch& TheScratch() {
  static Scratch scratch;
  return scratch;
}

// The image with `commits` transactions, made once per run; empty on failure.
std::string Fixture(int commits) {
  static std::map<int, std::string> made;
  auto found = made.find(commits);
  if (found != made.end()) return found->second;
  const std::string dir = TheScratch().dir();
  if (dir.empty()) return made[commits] = "";
  const std::string image = dir + "/j" + std::to_string(commits) + ".img";
  const std::string data = dir + "/data";
  const std::string script = dir + "/s" + std::to_string(commits);
  {
    std::mt19937 random(2026);
    std::ofstream d(data, std::ios::binary);
    for (int i = 0; i < 8 * 1024; ++i) d.put(static_cast<char>(random()));
    std::ofstream s(script);
    s << "jo\n";
    for (int c = 0; c < commits; ++c) {
      s << "jw -b ";
      for (int k = 0; k < 8; ++k) s << (k ? "," : "") << 40000 + random() % 90000;
      s << " " << data << "\n";
    }
    s << "jc\n";
  }
  const bool ok = Run({"mke2fs", "-q", "-F", "-t", "ext3", "-b", "1024", "-J", "size=32", image, "128M"}) &&
                  Run({"debugfs", "-w", "-f", script, image});
  return made[commits] = ok ? image : "";
}

void BM_JournalReadThrough(benchmark::State& state) {
  const std::string image = Fixture(static_cast<int>(state.range(0)));
  if (image.empty()) {
    state.SkipWithError("mke2fs or debugfs failed");
    return;
  }
  Common::Error error;
  std::unique_ptr<resizer::FileDisk> disk(resizer::FileDisk::Open(image, false, 512, error));
  if (disk == nullptr) {
    state.SkipWithError("cannot open the image");
    return;
  }
  uint32_t remapped = 0;
  for (auto _ : state) {
    std::unique_ptr<resizer::FSProcessor> p = resizer::CreateProcessor(resizer::kFSExt3);
    p->SetPlacement(disk.get(), 0, 0, disk->GetSectorCount(), nullptr, nullptr, nullptr, nullptr);
    NumberArray numbers;
    try {
      p->ReadSuperblock();
      p->GetRemappedBlocks(numbers);
    } catch (const Common::Error&) {
      state.SkipWithError("the engine refused the journal");
      return;
    }
    remapped = numbers.Count();
    benchmark::DoNotOptimize(remapped);
  }
  state.counters["remapped"] = remapped;
}

void BM_JournalDebugfsLogdump(benchmark::State& state) {
  const std::string image = Fixture(static_cast<int>(state.range(0)));
  if (image.empty()) {
    state.SkipWithError("mke2fs or debugfs failed");
    return;
  }
  for (auto _ : state) {
    if (!Run({"debugfs", "-R", "logdump", image})) {
      state.SkipWithError("debugfs logdump failed");
      return;
    }
  }
}

// Wall-clock time on both sides: the peer's work is in a child process.
BENCHMARK(BM_JournalReadThrough)->Arg(75)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JournalDebugfsLogdump)->Arg(75)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
