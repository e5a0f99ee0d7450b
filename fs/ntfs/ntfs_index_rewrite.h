// NTFS index rewriting: the key functions that name the file an index entry designates.
#pragma once

#include <cstdint>

namespace resizer {

// $I30: the file reference at entry offset 0.
uint64_t FileNameIndexKey(const uint8_t* entry);
// $O: the first 8 bytes of the entry's data; CorruptIndex when the data
// offset and length do not fit the entry or the data is shorter than 8 bytes.
uint64_t ObjectIdIndexKey(const uint8_t* entry);
// $R: the reference after the 4-byte reparse tag of the key; CorruptIndex
// for a key shorter than 12 bytes.
uint64_t ReparseIndexKey(const uint8_t* entry);

}  // namespace resizer
