// Reading an exact number of bytes from an input stream.
#include "foundation/files/read_exact.h"

#include "foundation/files/file_errors.h"

namespace Common {

namespace {

// Throw-site ids of this file.
constexpr unsigned kSiteFile = 0x10300005;
constexpr unsigned kSiteShortRead = 1;

}  // namespace

void ReadExact(i_file& file, void* buffer, uint32_t length) {
  unsigned char* bytes = static_cast<unsigned char*>(buffer);
  uint32_t got = 0;
  while (got < length && file.good()) {
    uint32_t count = 0;
    file.read(bytes + got, length - got, &count);
    if (count == 0) break;
    got += count <= length - got ? count : length - got;
  }
  if (got < length && file.good()) file.set_file_error(kSiteShortRead, kSiteFile, kFileEndOfFile);
}

}  // namespace Common
