// The engine's worker queue: a bounded ring of jobs run by worker threads, with first-error capture.
#include "engine/job_queue.h"

#include "engine/engine_errors.h"
#include "engine/new_handler_guard.h"

#include <cxxabi.h>
#include <unistd.h>

#include <csignal>
#include <new>

namespace resizer {
namespace {

constexpr unsigned kSiteFile = 0x30200002;
constexpr int kInternal = 0x70001;

// The number of online processors, read once.
uint32_t OnlineProcessors() {
  static const uint32_t count = [] {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 1 ? static_cast<uint32_t>(n) : 1u;
  }();
  return count;
}

// Owns a worker object that is not the handler until its thread takes it over.
struct CloneHolder {
  JobQueue::Thread* clone = nullptr;
  ~CloneHolder() { delete clone; }
  JobQueue::Thread* Take() {
    JobQueue::Thread* t = clone;
    clone = nullptr;
    return t;
  }
};

}  // namespace

JobQueue::Thread::~Thread() = default;

void JobQueue::Thread::Release(void* job) { delete[] static_cast<unsigned char*>(job); }

JobQueue::Thread* JobQueue::Thread::Clone() { return nullptr; }

JobQueue::JobQueue(Thread* handler, uint32_t capacity) : handler_(handler), ring_size_(capacity + 1) {
  if (handler == nullptr) throw Common::Error(1, kSiteFile, kInternal, "Internal error: no job handler");
  if (capacity == 0 || capacity > kMaxCapacity)
    throw Common::Error(2, kSiteFile, kInternal, "Internal error: invalid job queue capacity");
  ring_.reset(new void*[ring_size_]());

  // Worker objects in start order: the first clone, fresh clones, the handler last.
  uint32_t wanted = 1;
  CloneHolder first;
  if (OnlineProcessors() > 1) {
    first.clone = handler_->Clone();
    if (first.clone != nullptr) wanted = OnlineProcessors();
  }
  workers_.reserve(wanted);

  Common::Error failure;
  for (uint32_t i = 0; i < wanted; ++i) {
    Thread* worker = nullptr;
    CloneHolder fresh;
    if (i + 1 == wanted) {
      worker = handler_.get();
    } else if (i == 0) {
      worker = first.Take();
    } else {
      fresh.clone = handler_->Clone();
      worker = fresh.Take();
      if (worker == nullptr) continue;  // fewer workers, same work
    }
    if (!StartWorker(worker, failure) && worker != handler_.get()) delete worker;
  }

  if (workers_.empty()) {
    // Nothing would ever take a job: refuse them all instead of blocking.
    Common::MutexGuard guard(mutex_);
    error_ = failure;
  }
}

bool JobQueue::StartWorker(Thread* worker, Common::Error& failure) {
  worker->queue_ = this;
  // Workers start with every signal blocked, so that signals reach the
  // application's own threads.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t id;
  int rc = pthread_create(&id, nullptr, &JobQueue::WorkerEntry, worker);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (rc != 0) {
    failure = Common::Error(3, kSiteFile, kInternal, "Internal error: cannot start a worker thread");
    failure.SetErrnoCause(rc);
    return false;
  }
  workers_.push_back(id);
  return true;
}

void* JobQueue::WorkerEntry(void* arg) {
  auto* worker = static_cast<Thread*>(arg);
  worker->queue_->WorkerLoop(worker);
  return nullptr;
}

void JobQueue::WorkerLoop(Thread* worker) {
  // A failed allocation inside a job raises NotEnoughMemory, as on the
  // operation's own thread.
  NewHandlerGuard allocation_guard;
  Common::Error failure;
  try {
    for (;;) {
      void* job = nullptr;
      bool took = false;
      bool wake_poster = false;
      {
        Common::MutexGuard guard(mutex_);
        if (error_.GetCode() != 0) break;
        if (head_ != tail_) {
          job = ring_[tail_];
          ring_[tail_] = nullptr;
          tail_ = (tail_ + 1) % ring_size_;
          took = true;
          if (blocked_posters_ > 0) {
            --blocked_posters_;
            wake_poster = true;
          }
        } else if (shutdown_) {
          break;
        } else {
          ++idle_workers_;
        }
      }
      if (took) {
        if (wake_poster) space_.Post();
        worker->Run(job);
      } else {
        jobs_.Wait();
      }
    }
  } catch (const Common::Error& e) {
    failure = e;
  } catch (const std::bad_alloc&) {
    failure = NotEnoughMemory(6, kSiteFile);
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must unwind on
  } catch (...) {
    // A job that throws anything else must not take the process down.
    failure = Common::Error(4, kSiteFile, kInternal, "Internal error: unexpected exception in a job");
  }

  if (failure.GetCode() != 0) {
    uint32_t posters = 0;
    {
      Common::MutexGuard guard(mutex_);
      if (error_.GetCode() == 0) error_ = failure;
      posters = blocked_posters_;
      blocked_posters_ = 0;
    }
    if (posters > 0) space_.Post(posters);
  }
  if (worker != handler_.get()) delete worker;
}

void JobQueue::Post(void* job) {
  for (;;) {
    Common::Error refusal;
    bool placed = false;
    bool wake_worker = false;
    {
      Common::MutexGuard guard(mutex_);
      if (error_.GetCode() != 0) {
        refusal = error_;
      } else if (shutdown_) {
        refusal = Common::Error(5, kSiteFile, kInternal, "Internal error: shutdown in progress");
      } else if ((head_ + 1) % ring_size_ != tail_) {
        ring_[head_] = job;
        head_ = (head_ + 1) % ring_size_;
        placed = true;
        if (idle_workers_ > 0) {
          --idle_workers_;
          wake_worker = true;
        }
      } else {
        ++blocked_posters_;
      }
    }
    if (refusal.GetCode() != 0) {
      ReleaseJob(job);
      throw refusal;
    }
    if (placed) {
      if (wake_worker) jobs_.Post();
      return;
    }
    space_.Wait();
  }
}

void JobQueue::Shutdown(bool finish_pending) {
  std::vector<void*> dropped;
  uint32_t idle = 0;
  uint32_t posters = 0;
  {
    Common::MutexGuard guard(mutex_);
    if (shutdown_) return;
    if (!finish_pending) {
      while (tail_ != head_) {
        dropped.push_back(ring_[tail_]);
        ring_[tail_] = nullptr;
        tail_ = (tail_ + 1) % ring_size_;
      }
    }
    shutdown_ = true;
    idle = idle_workers_;
    idle_workers_ = 0;
    // Posters blocked on a full ring would otherwise wait for space that
    // nobody makes once the workers have ended.
    posters = blocked_posters_;
    blocked_posters_ = 0;
  }
  for (void* job : dropped) ReleaseJob(job);
  if (idle > 0) jobs_.Post(idle);
  if (posters > 0) space_.Post(posters);

  for (pthread_t id : workers_) pthread_join(id, nullptr);
  workers_.clear();

  Common::Error stored;
  dropped.clear();
  {
    Common::MutexGuard guard(mutex_);
    while (tail_ != head_) {
      dropped.push_back(ring_[tail_]);
      ring_[tail_] = nullptr;
      tail_ = (tail_ + 1) % ring_size_;
    }
    stored = error_;
  }
  for (void* job : dropped) ReleaseJob(job);
  if (finish_pending && stored.GetCode() != 0) throw stored;
}

void JobQueue::ReleaseJob(void* job) { handler_->Release(job); }

JobQueue::~JobQueue() { Shutdown(false); }

}  // namespace resizer
