// Common::Event and Common::EventWaiter: signalling, timed waits and waiter hand-off.
#include "foundation/common/event.h"

#include "foundation/common/deadline.h"

#include <time.h>

#include <cerrno>
#include <cstdint>

namespace Common {

namespace {

// The signalled-by value of a waiter that timed out.
Event* const kTimedOut = reinterpret_cast<Event*>(~uintptr_t(0));

// Unlocks a mutex when a scope ends, also when a cancellation unwinds it.
class UnlockAtExit {
 public:
  explicit UnlockAtExit(Mutex& mutex) : mutex_(mutex) {}
  ~UnlockAtExit() { mutex_.Unlock(); }

 private:
  Mutex& mutex_;
};

}  // namespace

EventWaiter::EventWaiter() noexcept : signalled_by_(nullptr) {
  // Deadlines are on the monotonic clock so that setting the time of day
  // neither shortens nor stretches a wait.
  pthread_condattr_t attributes;
  pthread_condattr_init(&attributes);
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  pthread_cond_init(&condition_, &attributes);
  pthread_condattr_destroy(&attributes);
}

EventWaiter::~EventWaiter() { pthread_cond_destroy(&condition_); }

bool EventWaiter::Offer(Event* event) noexcept {
  MutexGuard guard(mutex_);
  if (signalled_by_ != nullptr) return false;
  signalled_by_ = event;
  pthread_cond_signal(&condition_);
  return true;
}

Event* EventWaiter::Wait(int milliseconds) {
  mutex_.Lock();
  UnlockAtExit unlock(mutex_);
  if (milliseconds < 0) {
    while (signalled_by_ == nullptr) pthread_cond_wait(&condition_, mutex_.GetNative());
  } else {
    timespec deadline = MonotonicDeadlineAfter(static_cast<unsigned>(milliseconds));
    while (signalled_by_ == nullptr) {
      if (pthread_cond_timedwait(&condition_, mutex_.GetNative(), &deadline) == ETIMEDOUT) break;
    }
  }
  if (signalled_by_ == nullptr) signalled_by_ = kTimedOut;
  return signalled_by_ == kTimedOut ? nullptr : signalled_by_;
}

Event::Event(bool manual_reset, bool initially_signalled)
    : waiters_(nullptr), manual_reset_(manual_reset), signalled_(initially_signalled) {}

Event::~Event() {
  {
    MutexGuard guard(mutex_);
    delete waiters_;
    waiters_ = nullptr;
  }
}

void Event::Set() {
  MutexGuard guard(mutex_);
  if (signalled_) return;
  signalled_ = true;
  if (waiters_ == nullptr) return;
  for (EventWaiter* waiter : *waiters_) {
    if (!waiter->Offer(this)) continue;  // signalled elsewhere or timed out
    if (!manual_reset_) {
      signalled_ = false;
      break;
    }
  }
}

void Event::Reset() noexcept {
  MutexGuard guard(mutex_);
  signalled_ = false;
}

void Event::Remove(EventWaiter* waiter) noexcept {
  MutexGuard guard(mutex_);
  if (waiters_ != nullptr) waiters_->remove(waiter);
}

bool Event::Wait(unsigned milliseconds) {
  EventWaiter waiter;
  {
    MutexGuard guard(mutex_);
    if (signalled_) {
      if (!manual_reset_) signalled_ = false;
      return true;
    }
    if (milliseconds == 0) return false;
    if (waiters_ == nullptr) waiters_ = new std::list<EventWaiter*>();
    waiters_->push_back(&waiter);
  }
  // Leaves the list on every way out, also when a cancellation unwinds.
  struct Leave {
    Event* event;
    EventWaiter* waiter;
    ~Leave() { event->Remove(waiter); }
  } leave{this, &waiter};
  int timeout = milliseconds == ~0u || milliseconds > 0x7FFFFFFFu ? -1 : int(milliseconds);
  return waiter.Wait(timeout) == this;
}

}  // namespace Common
