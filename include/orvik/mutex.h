// Common::Mutex, the library's recursive mutex, and Common::MutexGuard, its scoped lock.
#pragma once

#include <orvik/export.h>

#include <pthread.h>

namespace Common {

// A recursive POSIX mutex: the thread that holds it may lock it again and
// must unlock it as often. It is constant-initialised, so a Mutex with static
// storage can be used by other static initialisers before its constructor
// would otherwise run. Safe for concurrent use.
class ORVIK_EXPORT Mutex {
 public:
  constexpr Mutex() noexcept : native_(PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP) {}
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() noexcept;
  // True when the lock was taken without waiting.
  bool TryLock() noexcept;
  void Unlock() noexcept;
  pthread_mutex_t* GetNative() noexcept { return &native_; }

 private:
  pthread_mutex_t native_;
};

// Locks a mutex for the lifetime of a scope. A null mutex guards nothing.
class ORVIK_EXPORT MutexGuard {
 public:
  explicit MutexGuard(Mutex& mutex) noexcept : mutex_(&mutex) { mutex_->Lock(); }
  explicit MutexGuard(Mutex* mutex) noexcept : mutex_(mutex) {
    if (mutex_ != nullptr) mutex_->Lock();
  }
  ~MutexGuard() {
    if (mutex_ != nullptr) mutex_->Unlock();
  }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;

 private:
  Mutex* mutex_;
};

}  // namespace Common
