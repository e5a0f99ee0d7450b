// Common::Thread: POSIX threads with join, timed wait, termination, priority levels and result.
#pragma once

#include <pthread.h>

namespace Common {

// Sleeps `milliseconds`; a sleep interrupted by a signal goes on for the time
// that was left. A cancellation point.
void SleepMilliseconds(unsigned milliseconds);

// The entry function of a thread: takes its argument, gives its result.
using ThreadEntry = int (*)(void* argument);

// Priority levels of SetPriority and GetPriority.
enum ThreadPriority : int {
  kPriorityLowest = 0,
  kPriorityBelowMiddle = 1,
  kPriorityMiddle = 2,
  kPriorityHighest = 3,
};

// The abstract interface of a thread object.
class ThreadAccessor {
 public:
  virtual ~ThreadAccessor() = default;
  // Waits for the thread's end (once; later calls do nothing).
  virtual void Join() = 0;
  // True when the thread has ended, or ends within `milliseconds` (~0u: no
  // time-out); false when the time passes first.
  virtual bool Wait(unsigned milliseconds) = 0;
  // Stops the thread. From the thread itself it ends at once; from another
  // thread it is cancelled and joined.
  // NOTE: the cancellation is deferred, so a call from another thread waits,
  // without any bound, until the thread reaches its next cancellation point
  // (a sleep, a wait, a read ...); a thread that computes without one holds
  // the caller that long.
  virtual void Terminate() = 0;
  virtual pthread_t GetHandle() const = 0;
  virtual void SetPriority(int level) = 0;
  virtual int GetPriority() = 0;
  // The entry function's result; -1 until it has returned.
  virtual int GetResult() = 0;
};

struct ThreadState;

// A thread started by the constructor. The object and the running thread
// share one state, freed by whichever lets go last: destroying the object
// while the thread runs leaves it running (detached).
//
// The thread starts with every signal blocked. It can be cancelled by
// Terminate from another thread; the cancellation takes effect at the
// thread's next cancellation point (sleeps, waits, reads, select ...), and
// unwinds its stack, so its destructors run. An exception that escapes the
// entry function ends the thread with result -1.
//
// A thread that the system refuses to start counts as ended at once: Started
// is false, Join and Terminate do nothing, Wait answers true and GetResult -1.
//
// The object itself is not for concurrent use: one thread owns and calls it;
// the running thread may call Terminate and the priority functions on it.
class Thread : public ThreadAccessor {
 public:
  Thread(ThreadEntry entry, void* argument);
  ~Thread() override;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  void Join() override;
  bool Wait(unsigned milliseconds) override;
  void Terminate() override;
  pthread_t GetHandle() const override;
  // Sets the thread's priority within its scheduling policy's range: level 0
  // the minimum, 1 just below the middle, 2 the middle, 3 the maximum, any
  // other level keeps it. Under a policy with one priority only (the normal
  // time-sharing policy) every level maps to that one priority.
  void SetPriority(int level) override;
  // The level of the thread's priority; 2 (middle) when the thread has
  // ended, its parameters cannot be read, or its policy has one priority only.
  int GetPriority() override;
  int GetResult() override;

  // True when the thread could be started.
  bool Started() const { return handle_ != 0; }

 private:
  ThreadState* state_;
  pthread_t handle_;  // 0 when there is no joinable thread
};

}  // namespace Common
