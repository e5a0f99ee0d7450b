// Base64 encoding of byte ranges (standard alphabet, "=" padding, no line breaks).
#pragma once

#include <cstddef>
#include <string>

namespace Common {

// The number of characters that count bytes encode to: 4 for every started
// group of 3.
constexpr size_t Base64Length(size_t count) { return (count + 2) / 3 * 4; }

// Writes the base64 form of bytes[0, count) to out, one character per element,
// and returns the end of what was written. out must hold Base64Length(count)
// elements. CharT is char or a 16-bit character type.
template <typename CharT>
CharT* EncodeBase64(const unsigned char* bytes, size_t count, CharT* out) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  for (; i + 3 <= count; i += 3) {
    const unsigned v = (unsigned(bytes[i]) << 16) | (unsigned(bytes[i + 1]) << 8) | bytes[i + 2];
    *out++ = CharT(kAlphabet[(v >> 18) & 63]);
    *out++ = CharT(kAlphabet[(v >> 12) & 63]);
    *out++ = CharT(kAlphabet[(v >> 6) & 63]);
    *out++ = CharT(kAlphabet[v & 63]);
  }
  const size_t rest = count - i;
  if (rest == 1) {
    const unsigned v = unsigned(bytes[i]) << 16;
    *out++ = CharT(kAlphabet[(v >> 18) & 63]);
    *out++ = CharT(kAlphabet[(v >> 12) & 63]);
    *out++ = CharT('=');
    *out++ = CharT('=');
  } else if (rest == 2) {
    const unsigned v = (unsigned(bytes[i]) << 16) | (unsigned(bytes[i + 1]) << 8);
    *out++ = CharT(kAlphabet[(v >> 18) & 63]);
    *out++ = CharT(kAlphabet[(v >> 12) & 63]);
    *out++ = CharT(kAlphabet[(v >> 6) & 63]);
    *out++ = CharT('=');
  }
  return out;
}

// The base64 form as an 8-bit string.
std::string Base64(const unsigned char* bytes, size_t count);

}  // namespace Common
