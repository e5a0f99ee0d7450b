// The HFS+ label rule: the volume name (the root folder's catalog name, an HFSUniStr255) holds at most 255 UTF-16 units of UTF-8 given text.
#include "fs/hfsplus/volume/hfsplus_processor.h"

#include "engine/label_rules.h"

namespace resizer {

namespace {

constexpr uint32_t kVolumeNameUnits = 255;

}  // namespace

// Never cut or replaced: a label longer than the name, bytes that are not
// UTF-8 or a 0 byte are refused before anything is written.
std::string HFSPlusProcessor::BrokenLabelRule(const std::string& label) const {
  Common::Utf16String units;
  std::string broken = BrokenUtf8Rule(label, kLabelAreaUnits - 1, &units);
  if (!broken.empty()) return broken;
  if (units.size() > kVolumeNameUnits)
    return "an HFS+ volume name holds at most 255 UTF-16 units; this one has " + std::to_string(units.size());
  return std::string();
}

}  // namespace resizer
