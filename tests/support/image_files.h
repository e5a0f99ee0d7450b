// Test helpers over bytes and files: fixed pseudo-random contents, the one seeded-file writer, a file holding given
// bytes, the error code a call raises.
#pragma once

#include "support/scratch.h"

#include <orvik/error.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace orvik_test {

// Bytes of a fixed pseudo-random sequence (std::mt19937 from `seed`).
inline std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(n);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

// The seeded file of every fixture tree: `bytes` bytes of RandomBytes(bytes,
// seed), created or truncated first (mode as the process's umask leaves it).
// Equal seeds and sizes give equal files; a seed's shorter file is a prefix of
// its longer one.
inline void WriteSeededFile(const std::string& path, size_t bytes, uint32_t seed) {
  const std::vector<uint8_t> data = RandomBytes(bytes, seed);
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// A file holding exactly the bytes (created or truncated first).
inline void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  MakeImage(path, 0);
  WriteBytes(path, 0, bytes);
}

// The code of the Common::Error the call raised (0 when it returned).
template <class F>
int CodeOf(F&& f) {
  try {
    f();
  } catch (const Common::Error& e) {
    return e.GetCode();
  }
  return 0;
}

}  // namespace orvik_test
