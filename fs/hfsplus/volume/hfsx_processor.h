// The HFSX processor (type 8): the case-sensitive variant of HFS+, with its own signature and version and a binary catalog order.
#pragma once

#include "fs/hfsplus/volume/hfsplus_processor.h"

namespace resizer {

// Everything is the HFS+ processor's work; only the header's signature "HX"
// and version 5, the key compare type a format writes (binary, 0xBC) and the
// catalog order the check and the search use differ.
class HFSXProcessor : public HFSPlusProcessor {
 public:
  uint32_t GetFSType() const override { return kFSHFSX; }

 protected:
  hfsplus::HeaderRules Rules() const override { return {hfsplus::kHfsxSignature, hfsplus::kHfsxVersion}; }
  uint8_t KeyCompareType() const override { return hfsplus::kBinaryCompare; }
  // From the catalog header's key compare type: 0xBC binary, 0xCF case
  // folding, any other value "Internal error: Catalog file is corrupted".
  bool IsCaseSensitive() override;
};

}  // namespace resizer
