// HFS+ name order: the case-folding comparison of HFS+ catalogs and the binary comparison of case-sensitive HFSX catalogs.
#pragma once

#include <cstdint>

namespace resizer {
namespace hfsplus {

// The unit a name unit (host order) is compared as in a case-folding catalog:
// the lower-case letter for the capitals HFS+ folds (ASCII and the
// undecomposable Latin letters, Greek, Coptic, Cyrillic, Armenian, Georgian,
// Roman numerals, fullwidth Latin), 0 for an ignorable unit (zero-width
// joiners and direction marks, the byte-order mark), 0xFFFF for U+0000 (so a
// NUL sorts after every other unit), the unit itself otherwise.
uint16_t FoldCharacter(uint16_t unit);

// Both compare two names given as stored in a key: `length` big-endian
// UTF-16 units at `name` (any alignment). Result -1, 0 or 1.
// Case folding: units folded as above, ignorable units skipped, a name that
// runs out first sorts first.
int64_t CompareNamesCaseInsensitive(const uint8_t* name1, uint16_t length1, const uint8_t* name2,
                                    uint16_t length2);
// Unit by unit as unsigned values; on a common prefix the shorter name first.
int64_t CompareNamesBinary(const uint8_t* name1, uint16_t length1, const uint8_t* name2, uint16_t length2);

}  // namespace hfsplus
}  // namespace resizer
