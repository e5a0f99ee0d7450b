// UTF-16 to UTF-8 and back, limited to the Basic Multilingual Plane forms.
#include "foundation/common/utf8.h"

namespace Common {

namespace {

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

bool WideToUtf8(std::string& out, const unsigned short* text, unsigned max_units) {
  out.clear();
  if (text == nullptr) return true;
  for (unsigned i = 0; i < max_units && text[i] != 0; ++i) {
    unsigned unit = text[i];
    if (unit < 0x80) {
      out.push_back(static_cast<char>(unit));
    } else if (unit < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (unit >> 6)));
      out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (unit >> 12)));
      out.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
    }
  }
  return true;
}

bool Utf8ToWide(Utf16String& out, const char* text, unsigned max_bytes) {
  out.clear();
  if (text == nullptr) return true;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
  bool valid = true;
  unsigned i = 0;
  // A continuation byte is only looked at while it lies inside the limit; a 0
  // byte is never a continuation, so the scan never passes the terminator.
  auto continuation = [&](unsigned at) { return at < max_bytes && IsContinuation(bytes[at]); };
  while (i < max_bytes && bytes[i] != 0) {
    unsigned char lead = bytes[i];
    if (lead < 0x80) {
      out.push_back(lead);
      i += 1;
    } else if (lead >= 0xC2 && lead <= 0xDF && continuation(i + 1)) {
      out.push_back(static_cast<unsigned short>(((lead & 0x1F) << 6) | (bytes[i + 1] & 0x3F)));
      i += 2;
    } else if (lead >= 0xE0 && lead <= 0xEF && continuation(i + 1) && continuation(i + 2) &&
               (lead != 0xE0 || bytes[i + 1] >= 0xA0)) {
      out.push_back(static_cast<unsigned short>(((lead & 0x0F) << 12) | ((bytes[i + 1] & 0x3F) << 6) |
                                                (bytes[i + 2] & 0x3F)));
      i += 3;
    } else {
      out.push_back('?');
      valid = false;
      i += 1;
    }
  }
  return valid;
}

}  // namespace Common
