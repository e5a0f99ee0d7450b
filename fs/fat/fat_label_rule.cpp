// The FAT label rule: at most 11 bytes in the code page, none of the characters FAT forbids.
#include "fs/fat/fat_processor.h"

#include "engine/label_rules.h"
#include "foundation/common/text_conversion.h"

namespace resizer {

namespace {

// The characters a FAT label cannot hold besides the control characters.
constexpr char kForbidden[] = "\"*+,./:;<=>?[\\]|";

}  // namespace

std::string FATProcessor::BrokenLabelRule(const std::string& label) const {
  Common::Utf16String units;
  std::string broken = BrokenUtf8Rule(label, kLabelAreaUnits - 1, &units);
  if (!broken.empty()) return broken;
  for (unsigned short u : units) {
    if (u < 0x20 || u == 0x7F)
      return "a FAT label holds no control characters";
    for (const char* f = kForbidden; *f != 0; ++f)
      if (u == static_cast<unsigned char>(*f))
        return std::string("a FAT label cannot hold '") + *f + "' (FAT forbids \" * + , . / : ; < = > ? [ \\ ] | "
               "and control characters)";
  }
  std::string text;
  if (!Common::UnicodeToText(text, units.data(), static_cast<unsigned>(units.size())))
    return "the label \"" + label + "\" holds characters the FAT code page cannot store";
  if (text.size() > 11)
    return "a FAT label holds at most 11 bytes in the code page; \"" + label + "\" needs " +
           std::to_string(text.size());
  return std::string();
}

}  // namespace resizer
