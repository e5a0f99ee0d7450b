// Cost of a progress update between reports and of one job passing through the job queue.
#include "engine/job_queue.h"
#include "engine/progress.h"

#include <benchmark/benchmark.h>

#include <atomic>

namespace {

class QuietSink : public resizer::ProgressSink {
 public:
  void Report(uint32_t, uint32_t, uint64_t, uint64_t) override {}
};

// Update called once per sector of a large copy: almost every call is a
// single comparison against the threshold.
void BM_ProgressUpdate(benchmark::State& state) {
  QuietSink sink;
  resizer::Progress progress(&sink, nullptr);
  const uint64_t total = uint64_t{1} << 40;
  progress.Start(total, 512);
  uint64_t position = 0;
  for (auto _ : state) {
    progress.Update(++position);
    benchmark::DoNotOptimize(position);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProgressUpdate);

class CountingHandler : public resizer::JobQueue::Thread {
 public:
  explicit CountingHandler(std::atomic<uint64_t>* runs) : runs_(runs) {}
  void Run(void*) override { runs_->fetch_add(1, std::memory_order_relaxed); }
  void Release(void*) override {}
  Thread* Clone() override { return clonable_ ? new CountingHandler(runs_) : nullptr; }
  bool clonable_ = false;

 private:
  std::atomic<uint64_t>* runs_;
};

// One post and one run per iteration; the argument selects cloning workers.
void BM_JobQueuePost(benchmark::State& state) {
  std::atomic<uint64_t> runs{0};
  auto* handler = new CountingHandler(&runs);
  handler->clonable_ = state.range(0) != 0;
  resizer::JobQueue queue(handler, 64);
  static int job;
  for (auto _ : state) queue.Post(&job);
  queue.Shutdown(true);
  state.SetItemsProcessed(static_cast<int64_t>(runs.load()));
}
BENCHMARK(BM_JobQueuePost)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
