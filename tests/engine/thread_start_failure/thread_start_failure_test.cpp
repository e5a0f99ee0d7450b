// Job queue and progress reporter when worker threads cannot be created: errors, never hangs.
#include "engine/engine_errors.h"
#include "engine/job_queue.h"
#include "engine/progress.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <vector>

namespace {

// Thread creations allowed before pthread_create starts failing; -1: no limit.
std::atomic<int> g_creations_left{-1};

}  // namespace

// This program's pthread_create fails with EAGAIN once the allowance is used up.
extern "C" int pthread_create(pthread_t* __restrict thread, const pthread_attr_t* __restrict attr,
                              void* (*start)(void*), void* __restrict arg) noexcept {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  // RTLD_NEXT finds the definition after this one in the search order; a plain call by name would
  // come back to this function.
  static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  int left = g_creations_left.load();
  // A failed exchange reloads left, so racing callers never use the same allowance twice. With 1
  // left, the first call stores 0 and goes on, and the next gets EAGAIN; -1 skips the loop.
  while (left >= 0) {
    if (left == 0) return EAGAIN;
    if (g_creations_left.compare_exchange_weak(left, left - 1)) break;
  }
  return real(thread, attr, start, arg);
}

namespace {

using resizer::JobQueue;

// Sets the allowance for its scope and lifts the limit on every way out, so a test that returns
// early does not affect the next one. Scopes must not be nested, as the end of the inner one lifts
// the limit altogether.
struct Limit {
  explicit Limit(int n) { g_creations_left = n; }
  ~Limit() { g_creations_left = -1; }
};

// Each job is a heap int that is deleted by whichever of Run and Release receives it. Clones share
// the two counters, so the totals cover all workers.
class Handler : public JobQueue::Thread {
 public:
  Handler(std::atomic<int>* runs, std::atomic<int>* releases, bool clonable)
      : runs_(runs), releases_(releases), clonable_(clonable) {}
  void Run(void* job) override {
    delete static_cast<int*>(job);
    ++*runs_;
  }
  void Release(void* job) override {
    delete static_cast<int*>(job);
    ++*releases_;
  }
  Thread* Clone() override { return clonable_ ? new Handler(runs_, releases_, true) : nullptr; }

 private:
  std::atomic<int>* runs_;
  std::atomic<int>* releases_;
  bool clonable_;
};

TEST(JobQueueStartFailure, QueueWithoutWorkersRefusesJobsWithAnError) {
  std::atomic<int> runs{0}, releases{0};
  Limit none(0);
  JobQueue queue(new Handler(&runs, &releases, true), 4);
  EXPECT_EQ(queue.worker_count(), 0u);
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      queue.Post(new int(attempt));
      ADD_FAILURE() << "a queue without workers must refuse jobs";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), resizer::kInternalError);
    }
  }
  // Both refused jobs were handed to Release, so the poster must not delete a job after Post
  // throws.
  EXPECT_EQ(releases.load(), 2);
  EXPECT_THROW(queue.Shutdown(true), Common::Error);
  EXPECT_EQ(runs.load(), 0);
}

TEST(JobQueueStartFailure, WorkersThatStartedRunEveryJob) {
  std::atomic<int> runs{0}, releases{0};
  Limit one(1);
  JobQueue queue(new Handler(&runs, &releases, true), 4);
  EXPECT_EQ(queue.worker_count(), 1u);
  for (int i = 0; i < 100; ++i) queue.Post(new int(i));
  queue.Shutdown(true);
  // The single worker has to empty the queue before Shutdown(true) returns, since the count is
  // read right after it.
  EXPECT_EQ(runs.load(), 100);
  EXPECT_EQ(releases.load(), 0);
}

class NullSink : public resizer::ProgressSink {
 public:
  void Report(uint32_t, uint32_t, uint64_t, uint64_t) override {}
};

TEST(ProgressStartFailure, StartReportsTheErrorAndALaterStartRecovers) {
  NullSink sink;
  resizer::Progress progress(&sink, nullptr);
  {
    Limit none(0);
    EXPECT_THROW(progress.Start(100, 512), Common::Error);
    EXPECT_NO_THROW(progress.Update(50)) << "a failed run reports nothing more";
  }
  // The limit ended with the scope above, so the same reporter can now create its thread.
  progress.Start(100, 512);
  EXPECT_NO_THROW(progress.Update(100));
}

}  // namespace
