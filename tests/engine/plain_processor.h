// A processor with no file system of its own, for tests of the processor base's services and of the block cache.
#pragma once

#include "engine/fs_processor.h"

namespace engine_test {

// Every pure operation does nothing; the block geometry can be set directly.
class PlainProcessor final : public resizer::FSProcessor {
 public:
  uint32_t GetFSType() const override { return 0; }
  void ReadSuperblock() override {}
  void ReadControlStructures(uint32_t, const resizer::PartitionInformation*) override {}
  void CalculateParameters(const resizer::VolumeParameters*, resizer::FSProcessor*) override {}
  void Resize(resizer::FSProcessor&) override {}
  void Format() override {}
  void GetBitmap(Bitmap&) override {}
  void SetBlocks(uint32_t spb) { sectors_per_block_ = spb; }
};

}  // namespace engine_test
