// Fuzz target: LZNT1 decoding of one compression unit over arbitrary bytes.
#include "fs/ntfs/ntfs_lznt1.h"

#include "engine/engine_errors.h"

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the unit size (8 to 64 KiB); the rest is the unit's
  // data, zero-padded as a unit followed by sparse clusters is.
  const size_t unit = size_t{8192} << (data[0] & 3);
  std::vector<uint8_t> buffer(unit, 0);
  std::memcpy(buffer.data(), data + 1, std::min(size - 1, unit));
  const std::vector<uint8_t> before = buffer;
  try {
    resizer::DecompressUnit(buffer.data(), buffer.size());
  } catch (const Common::Error&) {
    // Damaged data leaves the unit as it was.
    if (buffer != before) __builtin_trap();
  }
  return 0;
}
