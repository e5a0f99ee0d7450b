// The label rule every format keeps: UTF-8 the label area can hold; and the check of a new label before anything is written.
#pragma once

#include "foundation/common/utf8.h"

#include <cstdint>
#include <string>

namespace resizer {

// The rule `label` breaks as UTF-8 of at most `max_units` UTF-16 units
// without a 0 byte, or empty; `units` (when not null) receives the units of
// a label that keeps it. The families build their own rules on it.
std::string BrokenUtf8Rule(const std::string& label, uint32_t max_units, Common::Utf16String* units);

// The rule the processor of `type` says `label` breaks, or empty. Throws
// Common::Error when the rule needs a library that cannot be loaded (FAT's
// code page converter, ICU).
std::string BrokenLabelRuleOf(uint32_t type, const std::string& label);

}  // namespace resizer
