// Common::Thread and Common::SleepMilliseconds: thread start, end, cancellation and priorities.
#include "foundation/common/thread.h"

#include "foundation/common/deadline.h"

#include <cxxabi.h>
#include <sched.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace Common {

// Shared by a Thread object and its running thread; freed by the last one.
struct ThreadState {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;  // default kind, not recursive
  pthread_cond_t finished;                            // broadcast when done is set
  std::atomic<uint32_t> references{2};                // the object and the running thread
  ThreadEntry entry = nullptr;
  void* argument = nullptr;
  int result = -1;  // guarded by mutex
  // Set under mutex before the broadcast. Atomic as well because a thread
  // unwound by a cancellation inside an intercepted system call may have its
  // lock operations hidden from ThreadSanitizer.
  std::atomic<bool> done{false};

  ThreadState() {
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&finished, &attributes);
    pthread_condattr_destroy(&attributes);
  }
  ~ThreadState() {
    pthread_cond_destroy(&finished);
    pthread_mutex_destroy(&mutex);
  }
  ThreadState(const ThreadState&) = delete;
  ThreadState& operator=(const ThreadState&) = delete;
};

namespace {

// The state of the thread that runs the calling code, null outside threads
// started here.
thread_local ThreadState* t_current_state = nullptr;

void Release(ThreadState* state) {
  if (state->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete state;
}

class StateLock {
 public:
  explicit StateLock(ThreadState* state) : state_(state) { pthread_mutex_lock(&state_->mutex); }
  ~StateLock() { pthread_mutex_unlock(&state_->mutex); }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  ThreadState* state_;
};

// Marks the thread done and drops its reference when the thread body ends:
// after the entry function returns, and also while a cancellation or
// pthread_exit unwinds the thread.
class FinishAtExit {
 public:
  explicit FinishAtExit(ThreadState* state) : state_(state) {}
  ~FinishAtExit() {
    int old_state;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_state);
    {
      StateLock lock(state_);
      state_->done = true;
      pthread_cond_broadcast(&state_->finished);
    }
    t_current_state = nullptr;
    Release(state_);
  }
  FinishAtExit(const FinishAtExit&) = delete;
  FinishAtExit& operator=(const FinishAtExit&) = delete;

 private:
  ThreadState* state_;
};

// Runs the entry function; an escaping exception gives -1.
// NOTE: the unwinding of a cancellation or pthread_exit is caught as
// abi::__forced_unwind, which has no object behind its reference (hence no
// null check here), and must go on.
__attribute__((no_sanitize("undefined"))) int RunEntry(ThreadState* state) {
  try {
    return state->entry(state->argument);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return -1;
  }
}

extern "C" void* RunThread(void* raw) {
  auto* state = static_cast<ThreadState*>(raw);
  t_current_state = state;
  FinishAtExit finish(state);
  int result = RunEntry(state);
  int old_state;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_state);
  {
    StateLock lock(state);
    state->result = result;
  }
  return reinterpret_cast<void*>(static_cast<intptr_t>(result));
}

// The priority a level stands for within [minimum, maximum].
bool PriorityForLevel(int level, int minimum, int maximum, int& priority) {
  int middle = (minimum + maximum) / 2;
  switch (level) {
    case kPriorityLowest: priority = minimum; break;
    case kPriorityBelowMiddle: priority = middle - 1; break;
    case kPriorityMiddle: priority = middle; break;
    case kPriorityHighest: priority = maximum; break;
    default: return false;
  }
  // NOTE: with a one-value range (the time-sharing policy: 0 to 0) the level
  // below the middle would fall outside it, and the system would refuse it.
  if (priority < minimum) priority = minimum;
  if (priority > maximum) priority = maximum;
  return true;
}

}  // namespace

// NOTE: a cancellation that strikes in the sleep unwinds this frame without
// its epilogue. Built with AddressSanitizer, the redzones of its locals would
// then stay poisoned under the stack of the cleanup code that runs next, so
// this frame is kept free of them. The sleep runs to an absolute deadline on
// the monotonic clock, so an interrupted sleep goes on for exactly the time
// that was left.
__attribute__((no_sanitize_address)) void SleepMilliseconds(unsigned milliseconds) {
  const timespec deadline = MonotonicDeadlineAfter(milliseconds);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

Thread::Thread(ThreadEntry entry, void* argument) : state_(new ThreadState()), handle_(0) {
  state_->entry = entry;
  state_->argument = argument;
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t handle;
  int failed = pthread_create(&handle, nullptr, RunThread, state_);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (failed != 0) {
    // No thread: mark the state done so waits end, and drop the thread's share.
    {
      StateLock lock(state_);
      state_->done = true;
    }
    Release(state_);
    return;
  }
  handle_ = handle;
}

Thread::~Thread() {
  if (handle_ != 0) pthread_detach(handle_);
  Release(state_);
}

void Thread::Join() {
  if (handle_ == 0) return;
  pthread_join(handle_, nullptr);
  handle_ = 0;
}

bool Thread::Wait(unsigned milliseconds) {
  StateLock lock(state_);
  if (milliseconds == ~0u) {
    while (!state_->done) pthread_cond_wait(&state_->finished, &state_->mutex);
    return true;
  }
  const timespec deadline = MonotonicDeadlineAfter(milliseconds);
  while (!state_->done) {
    if (pthread_cond_timedwait(&state_->finished, &state_->mutex, &deadline) == ETIMEDOUT) {
      return state_->done;
    }
  }
  return true;
}

void Thread::Terminate() {
  if (t_current_state == state_) {
    // From the thread itself: unwinding runs FinishAtExit, which marks the
    // state done, wakes the waiters and drops the thread's reference.
    pthread_exit(reinterpret_cast<void*>(intptr_t(-1)));
  }
  {
    StateLock lock(state_);
    if (state_->done || handle_ == 0) return;
  }
  // NOTE: the state's lock is not held while joining: the ending thread takes
  // it to mark itself done.
  pthread_cancel(handle_);
  pthread_join(handle_, nullptr);
  handle_ = 0;
}

pthread_t Thread::GetHandle() const { return handle_; }

void Thread::SetPriority(int level) {
  StateLock lock(state_);
  if (state_->done) return;
  pthread_t thread = t_current_state == state_ ? pthread_self() : handle_;
  if (thread == 0) return;
  int policy = 0;
  sched_param parameters{};
  if (pthread_getschedparam(thread, &policy, &parameters) != 0) return;
  int priority = 0;
  if (!PriorityForLevel(level, sched_get_priority_min(policy), sched_get_priority_max(policy),
                        priority)) {
    return;
  }
  parameters.sched_priority = priority;
  pthread_setschedparam(thread, policy, &parameters);
}

int Thread::GetPriority() {
  StateLock lock(state_);
  if (state_->done) return kPriorityMiddle;
  pthread_t thread = t_current_state == state_ ? pthread_self() : handle_;
  if (thread == 0) return kPriorityMiddle;
  int policy = 0;
  sched_param parameters{};
  if (pthread_getschedparam(thread, &policy, &parameters) != 0) return kPriorityMiddle;
  int minimum = sched_get_priority_min(policy);
  int maximum = sched_get_priority_max(policy);
  if (minimum >= maximum) return kPriorityMiddle;
  int priority = parameters.sched_priority;
  if (priority <= minimum) return kPriorityLowest;
  if (priority <= (minimum + maximum) / 2 - 1) return kPriorityBelowMiddle;
  if (priority >= maximum) return kPriorityHighest;
  return kPriorityMiddle;
}

int Thread::GetResult() {
  StateLock lock(state_);
  return state_->result;
}

}  // namespace Common
