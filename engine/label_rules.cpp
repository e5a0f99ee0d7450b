// The label rule every format keeps: UTF-8 the label area can hold; and the check of a new label before anything is written.
#include "engine/label_rules.h"

#include "engine/fs_processor.h"
#include "engine/fs_registry.h"
#include "foundation/common/utf8.h"

namespace resizer {

std::string BrokenUtf8Rule(const std::string& label, uint32_t max_units, Common::Utf16String* units) {
  if (label.find('\0') != std::string::npos) return "a label holds no 0 byte";
  Common::Utf16String wide;
  if (!Common::Utf8ToWide(wide, label.data(), static_cast<unsigned>(label.size())))
    return "the label holds bytes that are not UTF-8 (or characters beyond U+FFFF)";
  if (wide.size() > max_units)
    return "a label holds at most " + std::to_string(max_units) + " characters; this one has " +
           std::to_string(wide.size());
  if (units != nullptr) *units = wide;
  return std::string();
}

std::string FSProcessor::BrokenLabelRule(const std::string& label) const {
  return BrokenUtf8Rule(label, kLabelAreaUnits - 1, nullptr);
}

std::string BrokenLabelRuleOf(uint32_t type, const std::string& label) {
  std::unique_ptr<FSProcessor> p;
  try {
    p = CreateProcessor(type);
  } catch (const Common::Error&) {
    return BrokenUtf8Rule(label, kLabelAreaUnits - 1, nullptr);
  }
  return p != nullptr ? p->BrokenLabelRule(label) : BrokenUtf8Rule(label, kLabelAreaUnits - 1, nullptr);
}

}  // namespace resizer
