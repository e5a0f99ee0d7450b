// Random bytes from the kernel's random devices, with the C library's generator as fallback.
#pragma once

#include <cstddef>

namespace Common {

// Fills `length` bytes at `buffer` from "/dev/random" when `strong` is set,
// else from "/dev/urandom". A strong request fails (false) when its device
// cannot be opened or read to the end. A weak request then fills the bytes
// still missing from the C library's generator, seeded once per process with
// the current time, and always succeeds.
// Safe for concurrent use.
bool GetRandomBytes(void* buffer, size_t length, bool strong);

// One random device: opened read-only and close-on-exec on first use; a device
// that cannot be opened is not tried again. GetRandomBytes keeps one for each
// of its two paths; tests build others over paths that do not exist.
// Safe for concurrent use.
class RandomDevice {
 public:
  explicit RandomDevice(const char* path) : path_(path) {}
  ~RandomDevice();
  RandomDevice(const RandomDevice&) = delete;
  RandomDevice& operator=(const RandomDevice&) = delete;

  // Fills the buffer as GetRandomBytes does; `strong` forbids the fallback.
  bool Fill(void* buffer, size_t length, bool strong);

 private:
  int Descriptor();

  const char* path_;
  int fd_ = -1;
  bool opened_ = false;  // guarded by the process-wide random mutex
};

}  // namespace Common
