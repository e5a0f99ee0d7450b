// The NTFS label rule: $VOLUME_NAME holds at most 128 UTF-16 units.
#include "fs/ntfs/ntfs_processor.h"

#include "engine/label_rules.h"

namespace resizer {

std::string NTFSProcessor::BrokenLabelRule(const std::string& label) const {
  Common::Utf16String units;
  std::string broken = BrokenUtf8Rule(label, kLabelAreaUnits - 1, &units);
  if (!broken.empty()) return broken;
  if (units.size() > 128)
    return "an NTFS label ($VOLUME_NAME) holds at most 128 characters; this one has " + std::to_string(units.size());
  return std::string();
}

}  // namespace resizer
