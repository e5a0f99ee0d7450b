// Conversions between 8-bit code-page text and UTF-16, and UTF-16 lower-casing (ICU).
#pragma once

#include <string>

#include "foundation/common/utf8.h"

namespace Common {

// Each conversion below that needs ICU throws Icu()'s error (code 1, the
// soname of libicuuc as its token) when that library cannot be loaded: a
// missing library is never reported as an unconvertible text.

// Converts `text` up to its first 0 byte or `length` bytes, whichever comes
// first, from the process's code page (the converter named by catalogue entry
// 26, "windows-850") into UTF-16. An empty text gives an empty string and
// true; a byte sequence the code page does not define gives an empty string
// and false. Safe for concurrent use (conversions are serialised).
bool TextToUnicode(Utf16String& out, const char* text, unsigned length);

// Converts `text` up to its first 0 unit or `max_units` units into the
// process's code page, into at most twice as many bytes as units. An empty text
// gives an empty string and true. A character the code page cannot represent,
// or an output that does not fit, gives an empty string and false.
// Safe for concurrent use.
bool UnicodeToText(std::string& out, const unsigned short* text, unsigned max_units);

// Lower-cases `text` in place with ICU's default (root) rules. False, with the
// string unchanged, when ICU reports the result as unusable.
bool ToLowerUnicode(Utf16String& text);

// The ICU name of the process's code page converter.
const char* TextCodePageName();

}  // namespace Common
