// Common::Event and Common::EventWaiter: manual- or auto-reset events waited on with a time-out.
#pragma once

#include <orvik/mutex.h>

#include <pthread.h>

#include <list>

namespace Common {

class Event;

// One waiting thread's record for one wait, built on that thread's stack.
// Event::Set hands it the event that woke it, under the waiter's mutex.
class EventWaiter {
 public:
  EventWaiter() noexcept;
  ~EventWaiter();
  EventWaiter(const EventWaiter&) = delete;
  EventWaiter& operator=(const EventWaiter&) = delete;

  // Waits until an event signals this waiter or `milliseconds` pass (any
  // negative value: no time-out). Gives the event that signalled it, or null
  // after the time-out; a waiter that timed out is never picked afterwards.
  // A cancellation point.
  Event* Wait(int milliseconds);

  // Under the waiter's mutex: takes the signal from `event` when the waiter
  // has neither been signalled nor timed out. True when it took it.
  bool Offer(Event* event) noexcept;

 private:
  pthread_cond_t condition_;
  Mutex mutex_;
  Event* signalled_by_;  // guarded by mutex_; null while waiting
};

// An event that threads wait on. A manual-reset event stays signalled until
// Reset and wakes every blocked waiter; an auto-reset event wakes exactly one
// waiter per Set and stays signalled only when nobody was waiting. Safe for
// concurrent use. Lock order: the event's mutex, then a waiter's.
class Event {
 public:
  Event(bool manual_reset, bool initially_signalled);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset() noexcept;
  // True when the event was signalled for this caller, false when the
  // time-out passed. ~0u waits without time-out; 0 only tests. A cancellation
  // point.
  bool Wait(unsigned milliseconds);

 private:
  friend class EventWaiter;
  void Remove(EventWaiter* waiter) noexcept;

  Mutex mutex_;
  std::list<EventWaiter*>* waiters_;  // guarded by mutex_; made on the first blocking wait
  bool manual_reset_;
  bool signalled_;  // guarded by mutex_
};

}  // namespace Common
