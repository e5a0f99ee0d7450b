// The small processors: Linux swap (type 15), and HPFS (11) and GFS2 (16), which are only recognised.
#pragma once

#include "engine/fs_processor.h"

namespace resizer {

// Linux swap areas of both header versions ("SWAPSPACE2" version 1 and the
// old "SWAP-SPACE" page map). Used blocks: the header page only. Format,
// relabel (SetParameters with a label) and resize write a fresh version-1
// header (no bad pages) that keeps the page count and id it was planned with.
class LinuxSwapProcessor final : public FSProcessor {
 public:
  LinuxSwapProcessor();
  uint32_t GetFSType() const override { return kFSLinuxSwap; }
  void ReadSuperblock() override;
  void ReadControlStructures(uint32_t, const PartitionInformation*) override {}
  void CalculateParameters(const VolumeParameters* parameters, FSProcessor* source) override;
  void Resize(FSProcessor&) override { Format(); }
  void Format() override;
  void SetParameters(const VolumeParameters* parameters) override;
  void GetBitmap(Bitmap& bitmap) override;
};

// HPFS: recognised by its boot sector, superblock and spare block; every
// operation that needs its structures refuses.
class HPFSProcessor final : public FSProcessor {
 public:
  uint32_t GetFSType() const override { return kFSHPFS; }
  void ReadSuperblock() override;
  void ReadControlStructures(uint32_t, const PartitionInformation*) override;
  void CalculateParameters(const VolumeParameters*, FSProcessor*) override;
  void Resize(FSProcessor&) override;
  void Format() override;
  void GetBitmap(Bitmap&) override;
};

// GFS2: recognised by its magic at byte 65,536; nothing else.
class GFS2Processor final : public FSProcessor {
 public:
  uint32_t GetFSType() const override { return kFSGFS2; }
  void ReadSuperblock() override;
  void ReadControlStructures(uint32_t, const PartitionInformation*) override;
  void CalculateParameters(const VolumeParameters*, FSProcessor*) override;
  void Resize(FSProcessor&) override;
  void Format() override;
  void GetBitmap(Bitmap&) override;
};

}  // namespace resizer
