// The FAT volume label: the 11-byte field and its UTF-16 form converted both ways, the boot sector's "NO NAME" field,
// the copy's label and the new label entry's stamp.
#include "fs/fat/fat_volume_label.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>

#include "foundation/common/text_conversion.h"
#include "fs/fat/fat_structures.h"

namespace resizer {

namespace {

// The packed local time of new directory entries: time in the low half,
// date in the high half.
uint32_t PackedDosTime() {
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  const int year = std::max(local.tm_year + 1900, 1980);
  return static_cast<uint32_t>(local.tm_sec / 2) | static_cast<uint32_t>(local.tm_min) << 5 |
         static_cast<uint32_t>(local.tm_hour) << 11 | static_cast<uint32_t>(local.tm_mday) << 16 |
         static_cast<uint32_t>(local.tm_mon + 1) << 21 | static_cast<uint32_t>(std::min(year - 1980, 127)) << 25;
}

}  // namespace

void FatVolumeLabel::Blank() { label8_.fill(' '); }

bool FatVolumeLabel::blank() const {
  for (uint8_t c : label8_)
    if (c != ' ') return false;
  return true;
}

const uint8_t* FatVolumeLabel::BootSectorField() const {
  static const uint8_t kNoName[11] = {'N', 'O', ' ', 'N', 'A', 'M', 'E', ' ', ' ', ' ', ' '};
  return blank() ? kNoName : label8_.data();
}

void FatVolumeLabel::SetFromField(const uint8_t* field11) {
  std::memcpy(label8_.data(), field11, 11);
  std::memset(wide_, 0, kLabelAreaUnits * sizeof(uint16_t));
  uint32_t n = 11;
  while (n > 0 && (field11[n - 1] == ' ' || field11[n - 1] == 0)) --n;
  if (n == 0) return;
  char text[12] = {};
  std::memcpy(text, field11, n);
  if (text[0] == static_cast<char>(fat::kEntryE5Escape)) text[0] = static_cast<char>(fat::kEntryDeleted);
  Common::Utf16String converted;
  if (!Common::TextToUnicode(converted, text, n)) return;
  for (size_t i = 0; i < converted.size() && i + 1 < kLabelAreaUnits; ++i) wide_[i] = converted[i];
}

void FatVolumeLabel::Set(const uint8_t* label11) {
  std::memset(wide_, 0, kLabelAreaUnits * sizeof(uint16_t));
  for (int i = 0; i < 11; ++i) label8_[i] = label11[i] == 0 ? ' ' : label11[i];
  uint32_t n = 11;
  while (n > 0 && label8_[n - 1] == ' ') --n;
  if (n == 0) return;
  Common::Utf16String converted;
  if (!Common::TextToUnicode(converted, reinterpret_cast<const char*>(label8_.data()), n)) return;
  for (size_t i = 0; i < converted.size() && i + 1 < kLabelAreaUnits; ++i) wide_[i] = converted[i];
}

bool FatVolumeLabel::SetWide(const uint16_t* label) {
  uint32_t length = 0;
  while (length < kLabelAreaUnits && label[length] != 0) ++length;
  const uint16_t* from = label;
  uint32_t n = std::min<uint32_t>(length, 11);
  std::string text;
  if (!Common::UnicodeToText(text, from, n)) return false;
  bool x = false;
  if (!text.empty() && static_cast<uint8_t>(text[0]) == fat::kEntryDeleted) {
    ++from;
    --length;
    n = std::min<uint32_t>(length, 11);
    x = true;
    if (!Common::UnicodeToText(text, from, n)) return false;
  }
  while (text.size() > (x ? 10u : 11u)) {
    --n;
    if (!Common::UnicodeToText(text, from, n)) return false;
  }
  uint8_t field[11];
  std::memset(field, ' ', sizeof field);
  size_t at = 0;
  if (x) field[at++] = 'x';
  for (char c : text) field[at++] = static_cast<uint8_t>(c);
  Set(field);
  return true;
}

void FatVolumeLabel::Forget() {
  Blank();
  std::memset(wide_, 0, kLabelAreaUnits * sizeof(uint16_t));
}

uint32_t FatVolumeLabel::EntryStamp() {
  if (dos_time_ == 0) dos_time_ = PackedDosTime();
  return dos_time_;
}

}  // namespace resizer
