// Common::Mutex: lock, unlock and destruction of the recursive POSIX mutex.
#include <orvik/mutex.h>

namespace Common {

Mutex::~Mutex() { pthread_mutex_destroy(&native_); }

void Mutex::Lock() noexcept { pthread_mutex_lock(&native_); }

bool Mutex::TryLock() noexcept { return pthread_mutex_trylock(&native_) == 0; }

void Mutex::Unlock() noexcept { pthread_mutex_unlock(&native_); }

}  // namespace Common
