// Common::Thread when the system refuses a new thread: an object without a thread that never hangs.
#include "foundation/common/thread.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>

namespace {

// Thread creations refused from now on while set.
std::atomic<bool> g_refuse_threads{false};

}  // namespace

// This program's pthread_create fails with EAGAIN while refusing.
extern "C" int pthread_create(pthread_t* __restrict thread, const pthread_attr_t* __restrict attr,
                              void* (*start)(void*), void* __restrict arg) noexcept {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (g_refuse_threads.load()) return EAGAIN;
  return real(thread, attr, start, arg);
}

namespace {

std::atomic<int> g_entry_calls{0};

int CountCall(void*) { return ++g_entry_calls; }

TEST(ThreadStartFailure, AnObjectWithoutAThreadCountsAsEnded) {
  g_refuse_threads = true;
  Common::Thread thread(CountCall, nullptr);
  g_refuse_threads = false;
  EXPECT_FALSE(thread.Started());
  EXPECT_EQ(thread.GetHandle(), pthread_t());
  EXPECT_TRUE(thread.Wait(~0u));  // no wait without end
  EXPECT_TRUE(thread.Wait(0));
  EXPECT_EQ(thread.GetResult(), -1);
  thread.Join();
  thread.Terminate();
  thread.SetPriority(3);
  EXPECT_EQ(thread.GetPriority(), 2);
  EXPECT_EQ(g_entry_calls, 0);

  // The next thread starts normally.
  Common::Thread next(CountCall, nullptr);
  EXPECT_TRUE(next.Started());
  EXPECT_TRUE(next.Wait(~0u));
  EXPECT_EQ(next.GetResult(), 1);
  next.Join();
}

}  // namespace
