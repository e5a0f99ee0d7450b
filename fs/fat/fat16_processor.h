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
  FAT16Processor() { geometry_.root = fat::RootPlace::Fixed(); }

  uint32_t GetFSType() const override { return kFSFAT16; }
  void ParseBootSector(const uint8_t* sector) override;
  uint32_t CalculateFATSize() const override;
  FatTableShape TableShape() const override;
  int32_t GetFirstCluster(const uint8_t* entry) const override;
  BootCodeKind DetectBootCode(const uint8_t* sector) const override;
  void WriteBootCode(uint8_t* destination, BootCodeKind kind) const override;

  // Destination layout and writers.
  void SetRootDirectorySize(const VolumeParameters& parameters) override;
  uint32_t GetMinimalClusterCount() const override;
  uint32_t GetMaximalAlignmentSectors() const override;
  void AddAlignmentSectors(uint32_t sectors) override { geometry_.root_sectors += sectors; }
  bool FitClusters() override;
  void PrepareBootArea() override;
  void ApplyVolumeLabel() override;
  void SetDirtyFlag(uint8_t* sector) const override { sector[37] |= 1; }
  void WriteBootSector() override;
  // Copies whole sectors of `entries` entries (at most the root's size) into
  // the new root directory buffer and zeroes the rest.
  void WriteRootDirectory(const uint8_t* data, uint32_t entries) override;
  std::unique_ptr<ChunkEnumerator> CreateFATChunkEnumerator(
      const FATChunkEnumeratorGeometry& g, Bitmap&& image, Bitmap&& starts, Bitmap&& ends,
      std::vector<std::pair<uint32_t, uint32_t>>&& chain_next, std::vector<uint64_t>&& deleted,
      std::vector<std::pair<uint32_t, uint32_t>>&& tails) override;

  bool is_fat12() const { return block_count_ < fat::kFat12ClusterLimit; }
  uint32_t root_sectors() const { return geometry_.root_sectors; }

 private:
  AlignedBuffer root_buffer_;  // the whole fixed root directory of a new layout
};

}  // namespace resizer
