// Common::Semaphore: a counting semaphore private to the process.
#pragma once

#include <semaphore.h>

namespace Common {

// One unnamed POSIX semaphore. Safe for concurrent use.
class Semaphore {
 public:
  explicit Semaphore(unsigned initial_value = 0) noexcept;
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Decrements, blocking while the value is 0; an interrupted wait goes on
  // waiting. A cancellation point.
  void Wait();
  // Decrements when the value is above 0; false (at once) otherwise.
  bool TryWait() noexcept;
  // Increments `count` times.
  void Post(unsigned count) noexcept;
  void Post() noexcept;

 private:
  sem_t native_;
};

}  // namespace Common
