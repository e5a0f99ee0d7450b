// The FAT12/FAT16 processor (type 12): a volume of the fixed-root variant (fat_variant.h).
#pragma once

#include "fs/fat/fat_processor.h"

namespace resizer {

// ---------------------------------------------------------------------------
// FAT16Processor
//
// Volumes with a fixed root directory after the FATs. The cluster count
// alone decides the FAT width: fewer than 4,085 clusters is FAT12 (12-bit
// entries), otherwise FAT16. The variant's rules are fat::FixedRootVariant.
// Not safe for concurrent use.
// ---------------------------------------------------------------------------
class FAT16Processor : public FATProcessor {
 public:
  FAT16Processor() : FATProcessor(Fat16Variant()) {}

  uint32_t GetFSType() const override { return kFSFAT16; }
  uint32_t root_sectors() const { return geometry_.root_sectors; }
};

}  // namespace resizer
