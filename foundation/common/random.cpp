// Random bytes from /dev/urandom and /dev/random, falling back to rand() for weak requests.
#include "foundation/common/random.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "foundation/common/mutex.h"

namespace Common {

namespace {

// Guards the opened flags of every RandomDevice and the fallback generator.
Mutex random_mutex;

bool generator_seeded = false;  // guarded by random_mutex

}  // namespace

RandomDevice::~RandomDevice() {
  if (fd_ >= 0) close(fd_);
}

int RandomDevice::Descriptor() {
  MutexGuard lock(random_mutex);
  if (!opened_) {
    opened_ = true;
    fd_ = open(path_, O_RDONLY | O_CLOEXEC);
  }
  return fd_;
}

bool RandomDevice::Fill(void* buffer, size_t length, bool strong) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  size_t filled = 0;
  int fd = Descriptor();
  if (fd >= 0) {
    while (filled < length) {
      ssize_t got = read(fd, bytes + filled, length - filled);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      filled += static_cast<size_t>(got);
    }
  }
  if (filled == length) return true;
  if (strong) return false;

  MutexGuard lock(random_mutex);
  if (!generator_seeded) {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    generator_seeded = true;
  }
  for (; filled < length; ++filled) bytes[filled] = static_cast<unsigned char>(std::rand() & 0xFF);
  return true;
}

bool GetRandomBytes(void* buffer, size_t length, bool strong) {
  // Never destroyed: other objects' destructors may still ask for bytes at exit.
  static RandomDevice* weak = new RandomDevice("/dev/urandom");
  static RandomDevice* strong_device = new RandomDevice("/dev/random");
  return (strong ? strong_device : weak)->Fill(buffer, length, strong);
}

}  // namespace Common
