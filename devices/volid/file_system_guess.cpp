// The hook through which the device code asks the engine which file system a path holds.
#include "devices/volid/file_system_guess.h"

#include <atomic>

namespace orvik {

namespace {

std::atomic<FileSystemGuesser> g_guesser{nullptr};

}  // namespace

void SetFileSystemGuesser(FileSystemGuesser guesser) { g_guesser.store(guesser, std::memory_order_release); }

const char* GuessFileSystemName(const char* path) {
  const FileSystemGuesser guesser = g_guesser.load(std::memory_order_acquire);
  return guesser != nullptr ? guesser(path) : nullptr;
}

}  // namespace orvik
