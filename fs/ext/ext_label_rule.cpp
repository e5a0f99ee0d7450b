// The ext label rule: s_volume_name holds at most 16 bytes of UTF-8.
#include "fs/ext/ext2_processor.h"

#include "engine/label_rules.h"

namespace resizer {

std::string Ext2fsProcessor::BrokenLabelRule(const std::string& label) const {
  std::string broken = BrokenUtf8Rule(label, kLabelAreaUnits - 1, nullptr);
  if (!broken.empty()) return broken;
  if (label.size() > 16)
    return "an ext label (s_volume_name) holds at most 16 bytes; \"" + label + "\" has " +
           std::to_string(label.size());
  return std::string();
}

}  // namespace resizer
