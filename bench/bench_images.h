// Helpers of the benchmarks: the folder for their images and an image of pseudo-random bytes.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace orvik_bench {

// $TMPDIR, else /tmp.
inline std::string ImageDir() {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp != nullptr ? tmp : "/tmp");
}

// Writes `bytes` pseudo-random bytes (xorshift, fixed seed) to `path`; aborts on failure.
inline void WriteRandomImage(const std::string& path, uint64_t bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) std::abort();
  std::vector<uint64_t> block((4 << 20) / 8);
  uint64_t x = 88172645463325252ull;
  for (uint64_t done = 0; done < bytes; done += block.size() * 8) {
    for (auto& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    if (write(fd, block.data(), block.size() * 8) < 0) std::abort();
  }
  close(fd);
}

}  // namespace orvik_bench
