// Adler-32 checksum of a byte range.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Common {

// The Adler-32 checksum of `length` bytes at `data`, started from the standard
// initial value 1 (zlib's adler32). An empty range gives 1.
uint32_t Adler32(const void* data, size_t length);

}  // namespace Common
