// UTF-16 to UTF-8 and back: the catalogue's Basic Multilingual Plane forms, the exported conversion that joins surrogate pairs, and the decoding of texts that go into errors.
#include "foundation/common/utf8.h"

#include <orvik/messages.h>

#include <cstdint>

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

namespace {

// Appends one code point (never a surrogate, at most U+10FFFF) as one UTF-16
// unit, or as a high and a low surrogate when it lies above U+FFFF.
void AppendCodePoint(Utf16String& out, uint32_t point) {
  if (point < 0x10000) {
    out.push_back(static_cast<unsigned short>(point));
    return;
  }
  point -= 0x10000;
  out.push_back(static_cast<unsigned short>(0xD800 | (point >> 10)));
  out.push_back(static_cast<unsigned short>(0xDC00 | (point & 0x3FF)));
}

// Decodes `text` up to its end or its first 0 byte into `out` when every
// sequence in it is well-formed UTF-8; false at the first one that is not.
// A sequence is well-formed when its lead gives its length (two, three or four
// bytes), every following byte is a continuation inside the text, and its
// value is the shortest form (no overlong), no surrogate (U+D800-U+DFFF) and at
// most U+10FFFF.
bool DecodeWellFormedUtf8(Utf16String& out, const std::string& text) {
  const size_t size = text.size();
  size_t i = 0;
  while (i < size && text[i] != 0) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      out.push_back(lead);
      i += 1;
      continue;
    }
    size_t length;
    uint32_t point, smallest;
    if ((lead & 0xE0) == 0xC0) {
      length = 2, point = lead & 0x1F, smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, point = lead & 0x0F, smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, point = lead & 0x07, smallest = 0x10000;
    } else {
      return false;  // a continuation byte or a lead 0xF8-0xFF
    }
    if (size - i < length) return false;  // truncated by the end of the text
    for (size_t k = 1; k < length; ++k) {
      const unsigned char byte = static_cast<unsigned char>(text[i + k]);
      if (!IsContinuation(byte)) return false;
      point = (point << 6) | (byte & 0x3F);
    }
    if (point < smallest || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
    AppendCodePoint(out, point);
    i += length;
  }
  return true;
}

}  // namespace

Utf16String WideFromUtf8(const std::string& text) {
  Utf16String out;
  if (DecodeWellFormedUtf8(out, text)) return out;
  out.clear();
  // A 0 byte ends the text here too, as it does a decoded one.
  for (unsigned char byte : text) {
    if (byte == 0) break;
    out.push_back(byte);
  }
  return out;
}

}  // namespace Common

namespace orvik {

std::string Utf16ToUtf8(const unsigned short* text, size_t size) {
  std::string out;
  if (text == nullptr) return out;
  for (size_t i = 0; i < size; ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < size && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::basic_string<unsigned short> Utf8ToUtf16(const std::string& text) { return Common::WideFromUtf8(text); }

}  // namespace orvik
