// The library's message catalogue: user-visible texts by fixed index.
#pragma once

#include <orvik/export.h>

#include <cstddef>
#include <string>

namespace orvik {

// The number of entries of the catalogue (345).
ORVIK_EXPORT unsigned GetMessageCount();

// The UTF-16 text of entry `index` (null-terminated, valid for the life of the
// process); null for an index outside the catalogue or an 8-bit entry.
ORVIK_EXPORT const unsigned short* GetMessageText(unsigned index);

// The text of entry `index` as UTF-8 in `text`, whatever its kind (8-bit
// entries are ASCII words such as "windows-850"). False, with `text` empty, for
// an index outside the catalogue.
ORVIK_EXPORT bool GetMessageUtf8(unsigned index, std::string& text);

// UTF-8 of the `size` UTF-16 units at `text` (error texts, listed names): a
// surrogate pair becomes one four-byte sequence, a lone surrogate its own
// three-byte form. Null `text` gives "".
ORVIK_EXPORT std::string Utf16ToUtf8(const unsigned short* text, size_t size);

// UTF-16 of a text meant as UTF-8 (a path or a message quoting one) for an
// error's text: decoded when it is well-formed UTF-8 (a character above U+FFFF
// as a surrogate pair), else each byte widened to one unit.
ORVIK_EXPORT std::basic_string<unsigned short> Utf8ToUtf16(const std::string& text);

}  // namespace orvik
