// The FAT12/FAT16 processor (type 12): fixed root directory, 12-bit and 16-bit FAT entries.
#pragma once

#include "fs/fat/fat_processor.h"
#include "fs/fat/fat_structures.h"

namespace resizer {

// ---------------------------------------------------------------------------
// FAT16Processor
//
// Volumes with a fixed root directory after the FATs. The cluster count
// alone decides the FAT width: fewer than 4,085 clusters is FAT12 (12-bit
// entries), otherwise FAT16. Not safe for concurrent use.
// ---------------------------------------------------------------------------
class FAT16Processor : public FATProcessor {
 public:
  FAT16Processor() { root_first_cluster_ = -2; }

  uint32_t GetFSType() const override { return kFSFAT16; }
  void ParseBootSector(const uint8_t* sector) override;
  uint32_t CalculateFATSize() const override;
  void ReadFAT(uint32_t copy) override;
  void ScanRootDirectory() override;
  int32_t GetFirstCluster(const uint8_t* entry) const override;
  BootCodeKind DetectBootCode(const uint8_t* sector) const override;
  void WriteBootCode(uint8_t* destination, BootCodeKind kind) const override;

  bool is_fat12() const { return block_count_ < fat::kFat12ClusterLimit; }
};

}  // namespace resizer
