// Times `orvik maps` against `lsblk -O` in one run, and the handling of the notifications for one new loop device.
//
// BM_OrvikMaps and BM_LsblkAll start the two programs (output to /dev/null)
// one after the other, so their figures come from the same machine state;
// the ratio of their times is the start-up cost of the library against the
// plain listing. BM_LoopDeviceNotification starts the library over a scratch
// root (emulated driver), then attaches and detaches a loop device per
// iteration and waits until the maps show each change; its counter
// tool_runs is the number of tools started per attach and detach.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <orvik/maps.h>
#include <orvik/startup.h>

#include "devices/maps/startup.h"
#include "devices/probe/probe_system.h"

extern char** environ;

namespace {

std::string SelfDir() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string self(path, static_cast<size_t>(n));
  return self.substr(0, self.rfind('/'));
}

// Runs argv with standard output and error on /dev/null; its exit status
// (-1 when it cannot be started). stdout_path receives standard output when given.
int Run(const std::vector<std::string>& argv, const char* stdout_path = "/dev/null") {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, stdout_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

void BM_OrvikMaps(benchmark::State& state) {
  const std::string program = SelfDir() + "/orvik";
  if (access(program.c_str(), X_OK) != 0) {
    state.SkipWithError("build the orvik program (target orvik_cli) first");
    return;
  }
  for (auto _ : state) {
    if (Run({program, "maps"}) != 0) state.SkipWithError("orvik maps failed");
  }
}
BENCHMARK(BM_OrvikMaps)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_LsblkAll(benchmark::State& state) {
  for (auto _ : state) {
    if (Run({"lsblk", "-O"}) != 0) state.SkipWithError("lsblk -O failed");
  }
}
BENCHMARK(BM_LsblkAll)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

bool InDisks(const std::string& path) {
  for (const auto& kv : orvik::getDisks())
    if (kv.second.dev_name == path) return true;
  return false;
}

bool WaitUntil(bool wanted, const std::string& path) {
  for (int i = 0; i < 3000; ++i) {
    if (InDisks(path) == wanted) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

void BM_LoopDeviceNotification(benchmark::State& state) {
  char root_template[] = "/tmp/orvik-bench-root-XXXXXX";
  const char* root = mkdtemp(root_template);
  if (root == nullptr || mkdir((std::string(root) + "/dev").c_str(), 0755) != 0) {
    state.SkipWithError("no scratch root");
    return;
  }
  orvik::ecodes code = orvik::NoError;
  if (!orvik::InitInternalsAt(root, code)) {
    state.SkipWithError("the library did not start");
    return;
  }
  const std::string image = std::string(root) + "/loop.img";
  if (Run({"truncate", "-s", "4M", image}) != 0) {
    state.SkipWithError("no image");
    return;
  }
  const std::string attached = std::string(root) + "/attached";
  uint64_t runs = 0;
  for (auto _ : state) {
    const uint64_t before = orvik::ToolRunsStarted();
    if (Run({"losetup", "--find", "--show", image}, attached.c_str()) != 0) {
      state.SkipWithError("losetup failed");
      break;
    }
    std::string device;
    if (FILE* f = fopen(attached.c_str(), "re")) {
      char line[256] = {};
      if (fgets(line, sizeof line, f) != nullptr) device = std::string(line, strcspn(line, "\n"));
      fclose(f);
    }
    const bool seen = WaitUntil(true, device);
    Run({"losetup", "-d", device});
    const bool gone = WaitUntil(false, device);
    if (!seen || !gone) {
      state.SkipWithError("the maps did not follow the loop device");
      break;
    }
    runs += orvik::ToolRunsStarted() - before;
  }
  state.counters["tool_runs"] = benchmark::Counter(static_cast<double>(runs), benchmark::Counter::kAvgIterations);
  orvik::UnInitInternals();
  Run({"rm", "-rf", root});
}
BENCHMARK(BM_LoopDeviceNotification)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
