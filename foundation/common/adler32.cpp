// Adler-32 checksum through zlib.
#include "foundation/common/adler32.h"

#include <zlib.h>

namespace Common {

uint32_t Adler32(const void* data, size_t length) {
  uLong sum = adler32_z(0L, Z_NULL, 0);
  if (length == 0) return static_cast<uint32_t>(sum);
  sum = adler32_z(sum, static_cast<const Bytef*>(data), length);
  return static_cast<uint32_t>(sum);
}

}  // namespace Common
