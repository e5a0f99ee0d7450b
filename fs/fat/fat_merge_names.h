// The names of a merged volume's folder: sanitising the caller's name, making it unique in the first volume's root,
// its 8.3 form and numeric tail, and the directory entries that a merge inserts.
#pragma once

#include "foundation/common/utf8.h"

#include <cstdint>

namespace resizer {
namespace fat {

constexpr uint32_t kMaxMergeNameUnits = 255;

// The folder name as it may stand in a directory: at most 255 units up to the
// first 0; control units (1 to 31 and 0x7F) and `"`, `*`, `/`, `:`, `<`, `>`,
// `?`, `\`, `|` become `_`; trailing spaces and dots are dropped; a reserved
// DOS device name (CON, PRN, AUX, NUL, CLOCK$, COM1-9, LPT1-9, with or
// without an extension) gets a leading `_`; an empty or absent name is "_".
Common::Utf16String SanitizeMergeName(const unsigned short* name);

// The root entries that inserting the folder's entry may take: the long-name
// entries of the name with a " (k)" suffix plus the 8.3 entry. `name_length`
// is the given name's length (255 when no name was given); `entries_in_use`
// the root's entries in use before the merge.
uint32_t MergeRootEntriesNeeded(uint32_t name_length, uint32_t entries_in_use);

// `name` made unique among the long and 8.3 names of the live entries of a
// directory (`entries`, `entry_count` 32-byte entries up to the first free
// one), compared case-insensitively through `upcase` (BuildUpcaseTable):
// "name", else "name (2)", "name (3)", ... with the base cut so that the
// result fits in 255 units.
Common::Utf16String MakeUniqueMergeName(const Common::Utf16String& name, const uint8_t* entries, uint32_t entry_count,
                                        const uint16_t* upcase);

// The 8.3 form of a name: `lossy` when a character was skipped, replaced or
// dropped (or the base is empty); `needs_long_name` when lossy or a letter
// was upper-cased.
struct ShortName {
  uint8_t bytes[11];
  bool lossy = false;
  bool needs_long_name = false;
};
ShortName MakeShortName(const Common::Utf16String& name);

// Gives a lossy short name the first numeric tail "~m" that makes its 11
// bytes differ from every live entry's 8.3 name and from every long name of
// the directory (upper-cased). False when none is free.
bool ApplyNumericTail(ShortName& name, const uint8_t* entries, uint32_t entry_count, const uint16_t* upcase);

// Inserts into a root directory's entries the folder entry of a merged
// volume: the unique name, its long-name entries when needed and its 8.3
// entry (attribute 0x10, first cluster `cluster`, times from `dos_time`, a
// packed DOS date << 16 | time) at the first free entry. "Internal error: no
// space in root directory" when the entries do not fit.
void InsertMergedDirectoryEntry(uint8_t* entries, uint32_t entry_count, const Common::Utf16String& name,
                                uint32_t cluster, uint32_t dos_time, const uint16_t* upcase);

// Turns a root directory's entries into a subdirectory's: moves the used
// entries down by two and puts "." (first cluster `cluster`) and ".." (0)
// before them. "Internal error: no space in merged directory" when fewer than
// two entries are free.
void InsertDotEntries(uint8_t* entries, uint32_t entry_count, uint32_t cluster, uint32_t dos_time);

// Clears a new 32-byte entry and stamps its creation, access and write times
// with `dos_time` (date in the high 16 bits).
void StampNewEntry(uint8_t* entry, uint32_t dos_time);

}  // namespace fat
}  // namespace resizer
