// The FAT32 processor (type 13): a volume of the cluster-root variant (fat_variant.h).
#pragma once

#include "fs/fat/fat_processor.h"

namespace resizer {

// ---------------------------------------------------------------------------
// FAT32Processor
//
// Volumes whose root directory is a chain from the root cluster at BPB
// offset 44, with the FAT copy in use and mirroring from the extended flags
// at 40. The variant's rules are fat::ClusterRootVariant. Not safe for
// concurrent use.
// ---------------------------------------------------------------------------
class FAT32Processor : public FATProcessor {
 public:
  FAT32Processor() : FATProcessor(Fat32Variant()) {}

  uint32_t GetFSType() const override { return kFSFAT32; }
};

}  // namespace resizer
