// Conversions of volume labels between the engine's UTF-16 label area and UTF-8 superblock fields.
#include "engine/volume_label.h"

#include "foundation/common/utf8.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace resizer {

void LabelToUtf8(uint8_t* field, const uint16_t* label, uint32_t width) {
  std::string text;
  if (label != nullptr) Common::WideToUtf8(text, label, kLabelUnits - 1);
  size_t length = text.size();
  if (length > width) {
    length = width;
    // Step back over continuation bytes so that no character is split.
    while (length > 0 && (static_cast<uint8_t>(text[length]) & 0xC0) == 0x80) --length;
  }
  std::memcpy(field, text.data(), length);
  std::memset(field + length, 0, width - length);
}

void LabelFromUtf8(uint16_t* label, const uint8_t* field, uint32_t length) {
  Common::Utf16String text;
  if (field != nullptr && length > 0) Common::Utf8ToWide(text, reinterpret_cast<const char*>(field), length);
  size_t units = std::min<size_t>(text.size(), kLabelUnits - 1);
  std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(units), label);
  std::fill(label + units, label + kLabelUnits, 0);
}

}  // namespace resizer
