// The DOS and Windows paging, hibernation and swap file names that backups of FAT and NTFS leave out.
#pragma once

#include <cstdint>

namespace resizer {

// True when the 8-bit name (an 8.3 name written as base, ".", extension)
// equals one of the 21 well-known system file names, compared exactly (no
// case folding). With `all` false only "VMMHIBER.W9X" and "WIN386.SWP" count
// (the names that may appear outside the root directory).
bool IsDosSystemFileName(const char* name, bool all);

// The same for a null-terminated UTF-16 name: a to z are upper-cased first;
// a unit above 127, or no terminator within 13 units, gives false.
bool IsDosSystemFileNameW(const uint16_t* name, bool all);

}  // namespace resizer
