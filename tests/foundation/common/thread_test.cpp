// Mutex, Event, Semaphore, SleepMilliseconds and Thread: hand-offs between real threads.
#include "foundation/common/event.h"
#include "foundation/common/mutex.h"
#include "foundation/common/semaphore.h"
#include "foundation/common/thread.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace {

using Common::Event;
using Common::Mutex;
using Common::MutexGuard;
using Common::Semaphore;
using Common::Thread;

using Clock = std::chrono::steady_clock;

// Runs the synchronisation classes against real threads and checks who gets through, who stays
// blocked and what a thread leaves behind when it ends. Most tests share a small struct on the
// test's stack with the thread: the thread reports through atomics, the test polls them with
// Eventually and then opens an event to let it go on. Such a struct must outlive the thread's last
// access, which is why tests join or wait for a flag before returning. Fixed sleeps appear where a
// thread has to be given time to block or to do something wrong.
long MillisecondsSince(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Polls `done` for up to ten seconds; the waits in these tests are hand-offs,
// not measurements.
template <typename Predicate>
bool Eventually(Predicate done) {
  // 2000 rounds of 5 ms make at least ten seconds, but a condition that already holds returns
  // without any sleep.
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One more check, since the condition may have become true during the last sleep.
  return done();
}

TEST(Mutex, IsRecursiveAndExcludesOtherThreads) {
  static Mutex mutex;  // constant-initialised, usable at any time
  mutex.Lock();
  mutex.Lock();
  bool taken = true;
  // The attempt has to come from another thread: the mutex is recursive, so TryLock here would
  // succeed and prove nothing.
  std::thread([&] { taken = mutex.TryLock(); }).join();
  EXPECT_FALSE(taken);
  mutex.Unlock();
  std::thread([&] { taken = mutex.TryLock(); }).join();
  EXPECT_FALSE(taken);  // still held once
  mutex.Unlock();
  std::thread([&] {
    taken = mutex.TryLock();
    if (taken) mutex.Unlock();
  }).join();
  EXPECT_TRUE(taken);
}

TEST(Mutex, GuardHoldsForItsScopeAndANullGuardHoldsNothing) {
  Mutex mutex;
  // A plain int is enough because both threads touch it only while holding the mutex.
  int counter = 0;
  {
    MutexGuard guard(mutex);
    MutexGuard again(&mutex);
    MutexGuard nothing(static_cast<Mutex*>(nullptr));
    std::thread other([&] {
      MutexGuard inner(mutex);
      ++counter;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(counter, 0);  // the other thread waits for the guard
    // Written under the lock, so the final 11 is only reached if the other thread increments after
    // the release; an earlier increment would be overwritten and leave 10.
    counter = 10;
    // Release our guards before joining.
    mutex.Unlock();
    mutex.Unlock();
    other.join();
    // Both guards still unlock once each at the end of the scope, so the two levels released by
    // hand must be taken again. The two unlocks above were needed because `other` cannot finish,
    // and join cannot return, while this thread holds even one level.
    mutex.Lock();
    mutex.Lock();
  }
  EXPECT_EQ(counter, 11);
  EXPECT_TRUE(mutex.TryLock());
  mutex.Unlock();
}

TEST(Event, ZeroWaitOnlyTestsAndAutoResetConsumesTheSignal) {
  Event automatic(false, false);
  EXPECT_FALSE(automatic.Wait(0));
  automatic.Set();
  EXPECT_TRUE(automatic.Wait(0));
  EXPECT_FALSE(automatic.Wait(0));

  // The first argument selects manual reset and the second the initial state, so this event starts
  // signalled and stays so through two waits until Reset.
  Event manual(true, true);
  EXPECT_TRUE(manual.Wait(0));
  EXPECT_TRUE(manual.Wait(10));
  manual.Reset();
  EXPECT_FALSE(manual.Wait(0));
  EXPECT_FALSE(manual.Wait(20));  // times out
}

struct EventWaitCount {
  Event* event;
  std::atomic<int> woken{0};
  std::atomic<int> started{0};
};

void WaitForEvent(EventWaitCount* count) {
  // Counted before the wait, so `started` tells that a thread is about to block, not that it has
  // blocked.
  ++count->started;
  if (count->event->Wait(~0u)) ++count->woken;
}

TEST(Event, AutoResetSetWakesExactlyOneBlockedWaiter) {
  Event event(false, false);
  EventWaitCount count{&event};
  std::thread first(WaitForEvent, &count);
  std::thread second(WaitForEvent, &count);
  ASSERT_TRUE(Eventually([&] { return count.started == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // let both block
  event.Set();
  ASSERT_TRUE(Eventually([&] { return count.woken == 1; }));
  // Leaves time for a wrongly woken second waiter to show up; without it the count of 1 could
  // simply have been read too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(count.woken, 1);
  EXPECT_FALSE(event.Wait(0));  // the signal went to the waiter
  // Releases the remaining waiter, which has no time limit; the joins below would hang without
  // this second signal.
  event.Set();
  first.join();
  second.join();
  EXPECT_EQ(count.woken, 2);
}

TEST(Event, ManualResetSetWakesEveryWaiterAndStaysSignalled) {
  Event event(true, false);
  EventWaitCount count{&event};
  std::thread waiters[3] = {std::thread(WaitForEvent, &count), std::thread(WaitForEvent, &count),
                            std::thread(WaitForEvent, &count)};
  // No extra sleep is needed here: the event stays signalled, so a thread that reaches its wait
  // after Set passes as well.
  ASSERT_TRUE(Eventually([&] { return count.started == 3; }));
  event.Set();
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(count.woken, 3);
  EXPECT_TRUE(event.Wait(0));
}

TEST(Event, AWaiterThatTimedOutIsNeverPicked) {
  Event event(false, false);
  std::atomic<bool> timed_out_result{true};
  std::thread short_waiter([&] { timed_out_result = event.Wait(30); });
  short_waiter.join();
  EXPECT_FALSE(timed_out_result);
  // Nobody waits now: Set leaves the event signalled for the next caller.
  event.Set();
  EXPECT_TRUE(event.Wait(0));

  // A timed-out waiter still listed at Set time is passed over for the next.
  Common::EventWaiter stale;
  // A wait that times out returns null and closes the waiter, so the Offer that follows is
  // refused. An open waiter accepts an offer even before it waits, and its Wait then returns the
  // offered event.
  EXPECT_EQ(stale.Wait(0), nullptr);
  EXPECT_FALSE(stale.Offer(&event));
  Common::EventWaiter fresh;
  EXPECT_TRUE(fresh.Offer(&event));
  EXPECT_EQ(fresh.Wait(-1), &event);
}

TEST(Semaphore, CountsPostsAndReleasesABlockedWaiter) {
  Semaphore semaphore(1);
  EXPECT_TRUE(semaphore.TryWait());
  EXPECT_FALSE(semaphore.TryWait());
  // Adds three to a count that is back at zero, so exactly three TryWait calls succeed and the
  // fourth fails.
  semaphore.Post(3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(semaphore.TryWait());
  EXPECT_FALSE(semaphore.TryWait());

  std::atomic<bool> passed{false};
  std::thread waiter([&] {
    semaphore.Wait();
    passed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(passed);
  semaphore.Post();
  waiter.join();
  EXPECT_TRUE(passed);
}

// Signals sent at a sleeping or waiting thread; the handler does nothing and
// is installed without SA_RESTART, so the calls see EINTR.
class Interrupter {
 public:
  // Installs the handler before the sending thread starts, because the default action of SIGUSR1
  // ends the whole process. The target must stay alive for as long as this object exists, since
  // pthread_kill needs a valid thread id.
  explicit Interrupter(pthread_t target) : target_(target) {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGUSR1, &action, &old_);
    thread_ = std::thread([this] {
      while (!stop_) {
        pthread_kill(target_, SIGUSR1);
        ++sent_;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  ~Interrupter() {
    // The sender has to be stopped and joined before the old action returns; a signal sent after
    // that could meet the default action and kill the test program.
    stop_ = true;
    thread_.join();
    sigaction(SIGUSR1, &old_, nullptr);
  }
  int sent() const { return sent_; }

 private:
  pthread_t target_;
  struct sigaction old_ {};
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

TEST(Thread, SleepMillisecondsResumesAfterSignals) {
  // Covers no sleep at all, a part of a second, and a time with both whole seconds and a
  // remainder.
  for (unsigned milliseconds : {0u, 150u, 1050u}) {
    SCOPED_TRACE(milliseconds);
    Clock::time_point start = Clock::now();
    {
      Interrupter interrupter(pthread_self());
      Common::SleepMilliseconds(milliseconds);
      // Signals go out about every 10 ms, so a sleep of 150 ms or more sees well over two; the
      // zero sleep may end before the first one.
      if (milliseconds > 100) {
        EXPECT_GT(interrupter.sent(), 2);
      }
    }
    // A sleep cut short by a signal and not resumed would end far below the requested time and
    // fail here.
    EXPECT_GE(MillisecondsSince(start), static_cast<long>(milliseconds));
  }
}

TEST(Semaphore, WaitGoesOnAfterSignals) {
  Semaphore semaphore(0);
  std::atomic<bool> passed{false};
  std::atomic<pthread_t> waiter_id{};
  std::thread waiter([&] {
    waiter_id = pthread_self();
    semaphore.Wait();
    passed = true;
  });
  // The id is needed before signals can be aimed at the thread; a value-initialised id means that
  // it has not been stored yet.
  ASSERT_TRUE(Eventually([&] { return waiter_id.load() != pthread_t(); }));
  {
    // The inner scope ends the signals before Post lets the waiter finish, so none is sent to a
    // thread that has already ended.
    Interrupter interrupter(waiter_id);
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    EXPECT_FALSE(passed);
  }
  semaphore.Post();
  waiter.join();
  EXPECT_TRUE(passed);
}

struct Gate {
  Event open{true, false};
  std::atomic<bool> ran{false};
  std::atomic<bool> unwound{false};
  int value = 0;
};

int WaitAtGate(void* argument) {
  auto* gate = static_cast<Gate*>(argument);
  gate->open.Wait(~0u);
  int value = gate->value;
  gate->ran = true;  // the last touch: the gate may be gone right after
  return value;
}

TEST(Thread, WaitJoinAndResult) {
  Gate gate;
  gate.value = 42;
  Thread thread(WaitAtGate, &gate);
  ASSERT_TRUE(thread.Started());
  EXPECT_NE(thread.GetHandle(), pthread_t());
  // The gate is still closed, so the wait times out, and a thread that has not finished reports -1
  // instead of a result.
  EXPECT_FALSE(thread.Wait(30));
  EXPECT_EQ(thread.GetResult(), -1);
  gate.open.Set();
  EXPECT_TRUE(thread.Wait(~0u));
  EXPECT_TRUE(thread.Wait(0));  // done: true at once
  EXPECT_EQ(thread.GetResult(), 42);
  thread.Join();
  EXPECT_EQ(thread.GetHandle(), pthread_t());
  thread.Join();  // a second join does nothing
}

TEST(Thread, DestroyingTheObjectLeavesTheThreadRunning) {
  Gate gate;
  { Thread thread(WaitAtGate, &gate); }
  EXPECT_FALSE(gate.ran);
  gate.open.Set();
  // The gate lives on this stack frame, so the test must not return before the thread has made its
  // last access, which is setting `ran`.
  EXPECT_TRUE(Eventually([&] { return gate.ran.load(); }));
}

TEST(Thread, StartsWithEverySignalBlocked) {
  // Static because a lambda passed as a plain function pointer cannot capture. The start value of
  // -1 tells "did not run" apart from 0, "a signal was open".
  static std::atomic<int> blocked{-1};
  Thread thread(
      [](void*) {
        sigset_t mask;
        // With a null set the call changes nothing and only reads the current mask, whatever the
        // first argument says.
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        blocked = sigismember(&mask, SIGUSR1) && sigismember(&mask, SIGINT) &&
                  sigismember(&mask, SIGTERM);
        return 0;
      },
      nullptr);
  thread.Join();
  EXPECT_EQ(blocked, 1);
}

// Sets `unwound` when destroyed, also by a cancellation's unwinding.
struct MarkUnwound {
  Gate* gate;
  ~MarkUnwound() { gate->unwound = true; }
};


// Blocks forever in one of the library's waits.
struct BlockedGate : Gate {
  Event never{true, false};
  Semaphore empty{0};
  int (*block)(BlockedGate*) = nullptr;
};

int BlockForever(void* argument) {
  auto* gate = static_cast<BlockedGate*>(argument);
  MarkUnwound mark{gate};
  // Set after `mark` exists, so a test that terminates the thread once it sees `ran` can rely on
  // the destructor being there to record the unwinding.
  gate->ran = true;
  return gate->block(gate);
}

TEST(Thread, TerminateFromAnotherThreadCancelsAndUnwindsIt) {
  struct Case {
    const char* what;
    int (*block)(BlockedGate*);
  } cases[] = {
      {"sleeping", [](BlockedGate*) {
         for (;;) Common::SleepMilliseconds(5);
         return 0;
       }},
      {"waiting for an event", [](BlockedGate* g) { return g->never.Wait(~0u) ? 1 : 0; }},
      {"waiting for an event with a time-out", [](BlockedGate* g) {
         for (;;) g->never.Wait(50);
         return 0;
       }},
      {"waiting for a semaphore", [](BlockedGate* g) {
         g->empty.Wait();
         return 1;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BlockedGate gate;
    gate.block = c.block;
    Thread thread(BlockForever, &gate);
    ASSERT_TRUE(Eventually([&] { return gate.ran.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it block
    thread.Terminate();
    // A zero wait succeeds right away, so Terminate returns only after the thread has ended. The
    // gate depends on that, as it is destroyed at the end of each round while the thread was using
    // it.
    EXPECT_TRUE(thread.Wait(0));
    EXPECT_TRUE(gate.unwound);
    EXPECT_EQ(thread.GetResult(), -1);
    EXPECT_EQ(thread.GetHandle(), pthread_t());
    thread.Terminate();  // already done: nothing happens
    thread.Join();
    // The event is usable after its waiter was cancelled: no stale waiter.
    gate.never.Set();
    EXPECT_TRUE(gate.never.Wait(0));
  }
}

TEST(Thread, TerminateFromTheThreadItselfEndsIt) {
  struct Self {
    Thread* thread = nullptr;
    Event ready{true, false};
    Gate gate;
  } self;
  Thread thread(
      [](void* argument) {
        auto* s = static_cast<Self*>(argument);
        MarkUnwound mark{&s->gate};
        // Holds the thread until the test has stored the object's address in `thread`; without
        // this hand-off the next line could use a null pointer.
        s->ready.Wait(~0u);
        s->thread->Terminate();
        s->gate.ran = true;  // never reached
        return 7;
      },
      &self);
  self.thread = &thread;
  self.ready.Set();
  EXPECT_TRUE(thread.Wait(~0u));
  thread.Join();
  EXPECT_FALSE(self.gate.ran);
  EXPECT_TRUE(self.gate.unwound);
  EXPECT_EQ(thread.GetResult(), -1);
}

TEST(Thread, AnExceptionFromTheEntryEndsTheThreadWithMinusOne) {
  // The exception must stop inside the thread wrapper: one that leaves a thread's start function
  // would end the whole process.
  Thread thread([](void*) -> int { throw std::runtime_error("escaped"); }, nullptr);
  EXPECT_TRUE(thread.Wait(~0u));
  EXPECT_EQ(thread.GetResult(), -1);
  thread.Join();
}

struct PriorityProbe {
  Thread* thread = nullptr;
  Event ready{true, false};
  Event finish{true, false};
  int levels[4] = {-1, -1, -1, -1};
  int after_unknown_level = -1;
  bool real_time = false;
};

// Runs inside the thread so that the policy can be switched to a real-time
// one where the system allows it.
int ProbePriorities(void* argument) {
  auto* probe = static_cast<PriorityProbe*>(argument);
  probe->ready.Wait(~0u);
  if (probe->real_time) {
    sched_param parameters{};
    parameters.sched_priority = sched_get_priority_min(SCHED_RR);
    // If the system refuses the policy, the flag is cleared and the test reads it after Join to
    // skip instead of fail. The probing below still runs, under the normal policy.
    if (pthread_setschedparam(pthread_self(), SCHED_RR, &parameters) != 0) probe->real_time = false;
  }
  for (int level = 0; level < 4; ++level) {
    probe->thread->SetPriority(level);
    probe->levels[level] = probe->thread->GetPriority();
  }
  // Level 1 differs both from 3, which the loop left behind, and from 2, the middle value, so
  // reading 1 after the unknown level proves that nothing changed.
  probe->thread->SetPriority(1);
  probe->thread->SetPriority(9);  // unknown level: priority unchanged
  probe->after_unknown_level = probe->thread->GetPriority();
  return 0;
}

TEST(Thread, PriorityLevelsUnderTheTimeSharingPolicy) {
  // The normal policy has a single priority: every level maps to it, none is
  // refused, and the thread reads as middle.
  PriorityProbe probe;
  Thread thread(ProbePriorities, &probe);
  probe.thread = &thread;
  probe.ready.Set();
  thread.Join();
  for (int level = 0; level < 4; ++level) EXPECT_EQ(probe.levels[level], 2) << level;
  EXPECT_EQ(thread.GetPriority(), 2);  // done
}

TEST(Thread, PriorityLevelsRoundTripUnderARealTimePolicy) {
  PriorityProbe probe;
  probe.real_time = true;
  Thread thread(ProbePriorities, &probe);
  probe.thread = &thread;
  probe.ready.Set();
  thread.Join();
  if (!probe.real_time) GTEST_SKIP() << "no permission for a real-time policy here";
  for (int level = 0; level < 4; ++level) EXPECT_EQ(probe.levels[level], level) << level;
  EXPECT_EQ(probe.after_unknown_level, 1);
}

TEST(Thread, PriorityOfAFinishedThreadReadsAsMiddleAndSetDoesNothing) {
  Thread thread([](void*) { return 3; }, nullptr);
  EXPECT_TRUE(thread.Wait(~0u));
  // Level 3 is requested so that the 2 read next can only be the fixed answer for a finished
  // thread, not the level just set.
  thread.SetPriority(3);
  EXPECT_EQ(thread.GetPriority(), 2);
  EXPECT_EQ(thread.GetResult(), 3);
}

}  // namespace
