// Job queue: blocking on a full ring, posting order, dropped jobs, error hand-back, shutdown and a stress run.
#include "engine/engine_errors.h"
#include "engine/job_queue.h"

#include "engine/new_handler_guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using resizer::JobQueue;

constexpr int kJobFailure = 0x70016;

// What happened to the jobs of one test, shared by a handler and its clones.
struct Journal {
  // Guards the fields below. The tests set gate_open, gated and fail_at without it only because
  // they do so before the queue, and so its worker, exists. They read ran and released without it
  // only after the shutdown has returned.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> ran;
  std::vector<int> released;
  bool gate_open = true;  // while false, Run of the job numbered `gated` waits
  // No posted job has the number -1, so by default nothing waits at the gate.
  int gated = -1;
  bool gated_started = false;
  int fail_at = -1;       // Run of this job throws a Common::Error

  void Open() {
    std::lock_guard<std::mutex> lock(mutex);
    gate_open = true;
    // The worker at the gate and the test thread in WaitFor share this condition variable. Waking
    // just one waiter could pick the wrong one and leave the other asleep.
    changed.notify_all();
  }
  template <typename Pred>
  bool WaitFor(Pred pred) {
    // The predicate is evaluated with the mutex held, so it may read the fields but must not lock
    // the mutex itself. After 20 seconds the result is whatever the predicate then yields, which
    // turns a stuck queue into a failed assertion.
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), pred);
  }
};

// Jobs are heap ints; the handler records them and frees them.
class RecordingHandler : public JobQueue::Thread {
 public:
  // The journal is borrowed. Each test declares it before the queue, so it is destroyed after the
  // queue and its handler.
  RecordingHandler(Journal* journal, bool clonable) : journal_(journal), clonable_(clonable) {}

  void Run(void* job) override {
    // Takes ownership before anything can throw, so the int is freed even when the job fails.
    std::unique_ptr<int> number(static_cast<int*>(job));
    std::unique_lock<std::mutex> lock(journal_->mutex);
    if (*number == journal_->gated) {
      journal_->gated_started = true;
      journal_->changed.notify_all();
      // The wait gives up the mutex while the worker is parked. Release on another thread and
      // WaitFor in the test can therefore still lock the journal.
      journal_->changed.wait(lock, [&] { return journal_->gate_open; });
    }
    // Recorded before the throw below, so a failing job counts as run and a test can wait for it
    // to appear here.
    journal_->ran.push_back(*number);
    journal_->changed.notify_all();
    if (*number == journal_->fail_at) throw Common::Error(1, 0x302000F0, kJobFailure);
  }

  void Release(void* job) override {
    std::unique_ptr<int> number(static_cast<int*>(job));
    std::lock_guard<std::mutex> lock(journal_->mutex);
    journal_->released.push_back(*number);
    journal_->changed.notify_all();
  }

  // A null clone keeps the queue at one worker, which the tests that compare exact orders depend
  // on.
  Thread* Clone() override { return clonable_ ? new RecordingHandler(journal_, true) : nullptr; }

 private:
  Journal* journal_;
  bool clonable_;
};

// The int belongs to the queue once posted; Run or Release of the handler must free it as an int.
void* Job(int n) { return new int(n); }

TEST(JobQueue, FullRingBlocksTheNextPostUntilAWorkerTakesAJob) {
  Journal journal;
  journal.gate_open = false;
  journal.gated = 0;
  JobQueue queue(new RecordingHandler(&journal, false), 4);
  ASSERT_EQ(queue.worker_count(), 1u);

  queue.Post(Job(0));
  // Job 0 must have left the ring before the next posts. If it still held one of the 4 slots, the
  // post of job 4 would block this thread while the gate is closed, and nobody would open it.
  ASSERT_TRUE(journal.WaitFor([&] { return journal.gated_started; }));
  for (int i = 1; i <= 4; ++i) queue.Post(Job(i));  // the ring holds 4

  std::atomic<bool> fifth_placed{false};
  std::thread poster([&] {
    queue.Post(Job(5));
    fifth_placed = true;
  });
  // Gives the poster time to reach Post. A late poster would leave the flag false as well, so slow
  // scheduling cannot make the check below fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fifth_placed) << "a post into a full ring must wait";

  journal.Open();
  poster.join();
  EXPECT_TRUE(fifth_placed);
  queue.Shutdown(true);
  EXPECT_EQ(journal.ran, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(journal.released.empty());
}

// With 2000 jobs and only 3 slots, the ring is reused hundreds of times, so an error at its wrap
// would show as a wrong order.
TEST(JobQueue, OneWorkerRunsJobsInPostingOrder) {
  Journal journal;
  JobQueue queue(new RecordingHandler(&journal, false), 3);
  EXPECT_EQ(queue.worker_count(), 1u);
  std::vector<int> expected;
  for (int i = 0; i < 2000; ++i) {
    queue.Post(Job(i));
    expected.push_back(i);
  }
  queue.Shutdown(true);
  EXPECT_EQ(journal.ran, expected);
}

TEST(JobQueue, ShutdownWithoutFinishingReleasesQueuedJobsUnrun) {
  Journal journal;
  journal.gate_open = false;
  journal.gated = 0;
  JobQueue queue(new RecordingHandler(&journal, false), 8);
  queue.Post(Job(0));
  ASSERT_TRUE(journal.WaitFor([&] { return journal.gated_started; }));
  for (int i = 1; i <= 5; ++i) queue.Post(Job(i));

  // Shutdown runs on its own thread because job 0 still holds the only worker, and this thread has
  // to open the gate.
  std::thread stopper([&] { queue.Shutdown(false); });
  // The gate opens only after all five releases. Opened earlier, it could let the worker take job
  // 1 and run it.
  ASSERT_TRUE(journal.WaitFor([&] { return journal.released.size() == 5; }));
  journal.Open();
  stopper.join();

  EXPECT_EQ(journal.ran, std::vector<int>{0});
  EXPECT_EQ(journal.released, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(JobQueue, ShutdownFinishingRunsEveryQueuedJob) {
  Journal journal;
  journal.gate_open = false;
  journal.gated = 0;
  JobQueue queue(new RecordingHandler(&journal, false), 8);
  queue.Post(Job(0));
  ASSERT_TRUE(journal.WaitFor([&] { return journal.gated_started; }));
  for (int i = 1; i <= 5; ++i) queue.Post(Job(i));
  std::thread stopper([&] { queue.Shutdown(true); });
  // Opened without waiting for the stopper, so the shutdown may begin before or after the worker
  // resumes. All six jobs must run in either case.
  journal.Open();
  stopper.join();
  EXPECT_EQ(journal.ran, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(journal.released.empty());
}

// Posts until the queue refuses; returns the refusal.
Common::Error PostUntilRefused(JobQueue& queue, int first, int* refused_job) {
  // The failure happens on the worker, so some posts may still be accepted before one is refused.
  // The pause in each round gives the worker time to get there.
  for (int n = first; n < first + 1000000; ++n) {
    try {
      queue.Post(Job(n));
    } catch (const Common::Error& e) {
      *refused_job = n;
      return e;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  // Reached when no post was refused. A default error carries code 0, so the caller's comparison
  // with kJobFailure fails.
  return Common::Error();
}

bool Contains(const std::vector<int>& v, int n) { return std::find(v.begin(), v.end(), n) != v.end(); }

TEST(JobQueue, JobErrorComesBackFromNextPostAndFromFinishingShutdown) {
  Journal journal;
  journal.fail_at = 2;
  JobQueue queue(new RecordingHandler(&journal, false), 4);
  for (int i = 0; i <= 2; ++i) queue.Post(Job(i));

  int refused = -1;
  // Numbering from 100 keeps these jobs apart from 0 to 2, so the refused number is unambiguous in
  // the journal.
  Common::Error error = PostUntilRefused(queue, 100, &refused);
  EXPECT_EQ(error.GetCode(), kJobFailure);
  {
    // The queue has not been shut down yet, so the handler may still be writing to the journal.
    std::lock_guard<std::mutex> lock(journal.mutex);
    EXPECT_TRUE(Contains(journal.released, refused)) << "the refused job must be released, not lost";
    EXPECT_FALSE(Contains(journal.ran, refused));
  }

  // Every later post is refused the same way.
  try {
    queue.Post(Job(999));
    ADD_FAILURE() << "a post after a failed job must throw";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), kJobFailure);
  }

  try {
    // The refused posts have not used the error up; the first finishing shutdown still throws it,
    // and the second one no longer does.
    queue.Shutdown(true);
    ADD_FAILURE() << "Shutdown(true) must hand the job's error back";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), kJobFailure);
  }
  EXPECT_NO_THROW(queue.Shutdown(true)) << "a second shutdown does nothing";
}

TEST(JobQueue, ShutdownWithoutFinishingAndDestructorSwallowTheJobError) {
  for (bool use_destructor : {false, true}) {
    Journal journal;
    journal.fail_at = 0;
    {
      // The inner scope ends the queue before the journal. In the second round no Shutdown is
      // called, so the destructor meets the stored error, and letting it escape would end the
      // process.
      JobQueue queue(new RecordingHandler(&journal, false), 4);
      queue.Post(Job(0));
      ASSERT_TRUE(journal.WaitFor([&] { return !journal.ran.empty(); }));
      if (!use_destructor) {
        EXPECT_NO_THROW(queue.Shutdown(false));
      }
    }
  }
}

// A job that throws something other than a Common::Error stops the queue with
// an engine error instead of ending the process.
class ForeignThrower : public JobQueue::Thread {
 public:
  explicit ForeignThrower(int kind) : kind_(kind) {}
  void Run(void* job) override {
    // Freed before the throw, because nothing after it would run.
    delete static_cast<int*>(job);
    if (kind_ == 0) throw std::bad_alloc();
    throw std::runtime_error("not an engine error");
  }
  void Release(void* job) override { delete static_cast<int*>(job); }

 private:
  int kind_;
};

TEST(JobQueue, ForeignExceptionsBecomeEngineErrors) {
  const struct {
    int kind;
    int code;
  } cases[] = {{0, resizer::kNotEnoughMemoryCode}, {1, resizer::kInternalError}};
  // The kind of exception decides the code: bad_alloc must arrive as the out-of-memory code, the
  // runtime_error as the internal error.
  for (const auto& c : cases) {
    JobQueue queue(new ForeignThrower(c.kind), 2);
    queue.Post(Job(0));
    try {
      queue.Shutdown(true);
      ADD_FAILURE() << c.kind;
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), c.code);
    }
  }
}

class GuardProbe : public JobQueue::Thread {
 public:
  explicit GuardProbe(std::atomic<int>* active) : active_(active) {}
  void Run(void* job) override {
    delete static_cast<int*>(job);
    // Checked inside Run because a guard counts only for the thread that holds it, here the
    // worker.
    if (resizer::NewHandlerGuard::ActiveOnThisThread()) ++*active_;
  }
  void Release(void* job) override { delete static_cast<int*>(job); }

 private:
  std::atomic<int>* active_;
};

TEST(JobQueue, JobsRunUnderTheEngineAllocationGuard) {
  std::atomic<int> active{0};
  JobQueue queue(new GuardProbe(&active), 2);
  queue.Post(Job(0));
  queue.Shutdown(true);
  EXPECT_EQ(active.load(), 1);
}

TEST(JobQueue, PostAfterShutdownIsRefusedAndReleased) {
  Journal journal;
  JobQueue queue(new RecordingHandler(&journal, false), 2);
  queue.Post(Job(1));
  queue.Shutdown(true);
  try {
    // Post takes over the job even when it throws: job 2 ends up in released, so a caller must not
    // free a refused job.
    queue.Post(Job(2));
    ADD_FAILURE() << "post after shutdown must throw";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), resizer::kInternalError);
  }
  EXPECT_EQ(journal.ran, std::vector<int>{1});
  EXPECT_EQ(journal.released, std::vector<int>{2});
}

TEST(JobQueue, ShutdownWakesPostersBlockedOnAFullRing) {
  Journal journal;
  journal.gate_open = false;
  journal.gated = 0;
  JobQueue queue(new RecordingHandler(&journal, false), 1);
  queue.Post(Job(0));
  ASSERT_TRUE(journal.WaitFor([&] { return journal.gated_started; }));
  queue.Post(Job(1));  // fills the ring

  std::atomic<int> outcome{0};  // 1 placed, 2 refused
  std::thread poster([&] {
    try {
      queue.Post(Job(2));
      outcome = 1;
    } catch (const Common::Error&) {
      outcome = 2;
    }
  });
  // Lets the poster block first. Should the shutdown win the race, the post is refused all the
  // same and the outcome is still 2.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::thread stopper([&] { queue.Shutdown(false); });
  poster.join();  // must not hang although no worker will make space
  journal.Open();
  stopper.join();
  EXPECT_EQ(outcome, 2);
  EXPECT_TRUE(Contains(journal.released, 2));
}

TEST(JobQueue, InvalidCapacityIsRefused) {
  // The two values just outside the accepted range: zero and one more than the maximum.
  for (uint32_t capacity : {0u, JobQueue::kMaxCapacity + 1}) {
    Journal journal;
    EXPECT_THROW(JobQueue(new RecordingHandler(&journal, false), capacity), Common::Error);
  }
}

// Counts jobs; clones share the counters. Jobs are new[] byte arrays freed by
// the default Release when dropped.
class CountingHandler : public JobQueue::Thread {
 public:
  CountingHandler(std::atomic<uint64_t>* runs, std::atomic<uint64_t>* sum) : runs_(runs), sum_(sum) {}
  void Run(void* job) override {
    auto* bytes = static_cast<unsigned char*>(job);
    uint64_t value = 0;
    std::memcpy(&value, bytes, sizeof value);
    delete[] bytes;
    // Relaxed order is enough, as the totals are read only after Shutdown(true) has returned.
    runs_->fetch_add(1, std::memory_order_relaxed);
    sum_->fetch_add(value, std::memory_order_relaxed);
  }
  Thread* Clone() override { return new CountingHandler(runs_, sum_); }

 private:
  std::atomic<uint64_t>* runs_;
  std::atomic<uint64_t>* sum_;
};

TEST(JobQueue, ConcurrentStressRunsEveryJobOnce) {
  constexpr uint64_t kJobs = 100000;
  std::atomic<uint64_t> runs{0}, sum{0};
  JobQueue queue(new CountingHandler(&runs, &sum), 16);
  // Only a machine that reports several hardware threads must have cloned the handler; the call
  // may also return 0 when the number is unknown.
  if (std::thread::hardware_concurrency() > 1) {
    EXPECT_GT(queue.worker_count(), 1u);
  }

  // Two posting threads, as a writer and a progress step may post at once.
  auto post_range = [&](uint64_t from, uint64_t to) {
    for (uint64_t v = from; v < to; ++v) {
      auto* job = new unsigned char[sizeof v];
      std::memcpy(job, &v, sizeof v);
      queue.Post(job);
    }
  };
  std::thread second(post_range, kJobs / 2, kJobs);
  post_range(0, kJobs / 2);
  second.join();
  queue.Shutdown(true);
  EXPECT_EQ(runs.load(), kJobs);
  // The count alone would miss one job run twice while another is lost. The values 0 to 99999 add
  // up to 4999950000, which needs 64 bits.
  EXPECT_EQ(sum.load(), kJobs * (kJobs - 1) / 2);
}

}  // namespace
