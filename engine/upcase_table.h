// The UTF-16 upper-case table that NTFS ($UpCase) and the FAT name comparisons use.
#pragma once

#include <cstdint>

namespace resizer {

constexpr uint32_t kUpcaseTableEntries = 65536;

// Fills `table` (kUpcaseTableEntries units) so that table[c] is the
// upper-case form of code unit c: the identity, changed by a fixed list of
// ranges (ASCII, Latin-1 and Latin Extended, Greek, Cyrillic, Armenian, Latin
// Extended Additional, Greek Extended, Roman numerals, circled letters and
// fullwidth forms). The table is the one NTFS writes as $UpCase.
void BuildUpcaseTable(uint16_t* table);

}  // namespace resizer
