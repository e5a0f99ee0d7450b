// Conversions between UTF-16 and UTF-8 for catalogue texts, file names and labels.
#pragma once

#include <string>

namespace Common {

// A UTF-16 string as the library's interfaces carry it (null-terminated
// `const unsigned short*` when passed as a pointer).
using Utf16String = std::basic_string<unsigned short>;

// Encodes UTF-16 units as UTF-8 into `out` (cleared first). Stops after
// `max_units` units or at a 0 unit, whichever comes first. Units below 0x80
// take one byte, below 0x800 two, all others three; surrogate units are encoded
// one by one as three-byte sequences (no pairing). Always true.
bool WideToUtf8(std::string& out, const unsigned short* text, unsigned max_units);

// Decodes UTF-8 into UTF-16 units in `out` (cleared first). Stops after
// `max_bytes` bytes or at a 0 byte (with ~0u only the 0 byte ends it). Accepts
// one-, two- (lead 0xC2-0xDF) and three-byte (lead 0xE0-0xEF, no overlong
// form after 0xE0) sequences; any other byte gives one "?" unit for that one
// byte and makes the result false, and decoding goes on with the next byte.
bool Utf8ToWide(Utf16String& out, const char* text, unsigned max_bytes);

// The UTF-16 form of a text meant as UTF-8 that goes into an error (a path,
// a label, a file name, a message that quotes them): decoded when the whole
// text is well-formed UTF-8, else each byte widened to one unit, so that a
// text in some other encoding still shows every byte. ASCII reads the same
// either way. Unlike Utf8ToWide it takes four-byte sequences, whose code
// points (U+10000-U+10FFFF) become surrogate pairs, and it refuses overlong
// forms, surrogates encoded as UTF-8, values above U+10FFFF and sequences cut
// by the end of the text. A 0 byte ends the text.
Utf16String WideFromUtf8(const std::string& text);

}  // namespace Common
