// Base64 encoding into an 8-bit string.
#include "foundation/common/base64.h"

namespace Common {

std::string Base64(const unsigned char* bytes, size_t count) {
  std::string out(Base64Length(count), '\0');
  EncodeBase64(bytes, count, &out[0]);
  return out;
}

}  // namespace Common
