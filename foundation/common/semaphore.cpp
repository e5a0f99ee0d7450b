// Common::Semaphore: waits retried after interruptions, single and counted posts.
#include "foundation/common/semaphore.h"

#include <cerrno>

namespace Common {

Semaphore::Semaphore(unsigned initial_value) noexcept { sem_init(&native_, 0, initial_value); }

Semaphore::~Semaphore() { sem_destroy(&native_); }

void Semaphore::Wait() {
  while (sem_wait(&native_) != 0 && errno == EINTR) {
  }
}

bool Semaphore::TryWait() noexcept {
  int result;
  while ((result = sem_trywait(&native_)) != 0 && errno == EINTR) {
  }
  return result == 0;
}

void Semaphore::Post(unsigned count) noexcept {
  for (unsigned i = 0; i < count; ++i) sem_post(&native_);
}

void Semaphore::Post() noexcept { sem_post(&native_); }

}  // namespace Common
