// Conversions of volume labels between the engine's UTF-16 label area and UTF-8 superblock fields.
#pragma once

#include <cstdint>

namespace resizer {

// Units of a processor's label area; the last one always stays 0.
constexpr uint32_t kLabelUnits = 256;

// Writes the first 255 units at most of `label` (null-terminated UTF-16) into
// the `width`-byte field as UTF-8. A text longer than the field is cut at a
// character boundary (never inside a UTF-8 sequence); the rest of the field is
// zero-filled.
void LabelToUtf8(uint8_t* field, const uint16_t* label, uint32_t width);

// Reads up to `length` bytes of UTF-8 from `field` (stopping at a 0 byte) into
// the kLabelUnits-unit `label`: at most 255 units are kept and the rest is
// zero-filled. Invalid UTF-8 bytes become "?" units.
void LabelFromUtf8(uint16_t* label, const uint8_t* field, uint32_t length);

}  // namespace resizer
