// The FAT32 processor (type 13): the root directory as a cluster chain, 28-bit FAT entries.
#pragma once

#include "fs/fat/fat_processor.h"

namespace resizer {

// ---------------------------------------------------------------------------
// FAT32Processor
//
// Volumes whose root directory is a chain from the root cluster at BPB
// offset 44, with the FAT copy in use and mirroring from the extended flags
// at 40. Not safe for concurrent use.
// ---------------------------------------------------------------------------
class FAT32Processor : public FATProcessor {
 public:
  uint32_t GetFSType() const override { return kFSFAT32; }
  void ParseBootSector(const uint8_t* sector) override;
  uint32_t CalculateFATSize() const override;
  FatTableShape TableShape() const override;
  int32_t GetFirstCluster(const uint8_t* entry) const override;
  BootCodeKind DetectBootCode(const uint8_t* sector) const override;
  void WriteBootCode(uint8_t* destination, BootCodeKind kind) const override;

  // Destination layout and writers.
  void CalculateParameters(const VolumeParameters* parameters, FSProcessor* source) override;
  uint32_t GetMaximalAlignmentSectors() const override;
  void AddAlignmentSectors(uint32_t sectors) override { geometry_.reserved_sectors += sectors; }
  bool FitClusters() override;
  void WriteBackupBootSector(const uint8_t* sector) override;
  void PrepareBootArea() override;
  void ApplyVolumeLabel() override;
  void SetDirtyFlag(uint8_t* sector) const override { sector[65] |= 1; }
  void WriteBootSector() override;
  std::unique_ptr<ChunkEnumerator> CreateFATChunkEnumerator(
      const FATChunkEnumeratorGeometry& g, Bitmap&& image, Bitmap&& starts, Bitmap&& ends,
      std::vector<std::pair<uint32_t, uint32_t>>&& chain_next, std::vector<uint64_t>&& deleted,
      std::vector<std::pair<uint32_t, uint32_t>>&& tails) override;
};

}  // namespace resizer
