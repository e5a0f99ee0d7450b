// The Reiser4 processor: recognises format-40 volumes with 4 KiB blocks, verifies their Adler-32 bitmap blocks and copies their used blocks without resizing.
#pragma once

#include "engine/bitmap.h"
#include "engine/noresize_processor.h"
#include "engine/partition_information.h"

#include <cstdint>

namespace resizer {

// A volume whose wandered log holds committed transactions not yet written
// home is refused (UnfinishedTransactions) before anything is read from its
// bitmaps: a copy of its used blocks could leave the log's blocks behind.
class Reiser4Processor final : public NoResizeFSProcessor {
 public:
  uint32_t GetFSType() const override { return kFSReiser4; }
  // Master, format and status blocks; InvalidFileSystem, ErrorInSuperblock
  // 0x7000A (format or status magic) or 0x70006 (larger than the partition).
  void ReadSuperblock() override;
  void ReadControlStructures(uint32_t mode, const PartitionInformation* known) override;
  void GetPartitionInformation(PartitionInformation& record) override;
  void SetPartitionInformation(const PartitionInformation& record) override;
  // A new label into the master superblock and its backup copies.
  void SetParameters(const VolumeParameters* parameters) override;
  // A copy of the used blocks (read first when they have not been), with the
  // fixed area and every bitmap block marked used.
  void GetBitmap(Bitmap& bitmap) override;

 private:
  void ReadBitmaps();
  bool IsLogClean();
  void ReadBlock(uint64_t block, uint8_t* out);

  bool have_superblock_ = false;
  uint32_t root_block_ = 0;
  Bitmap used_;
  bool bitmaps_read_ = false;
  uint64_t carried_word_ = 0;
  EntryCounts entries_;
};

}  // namespace resizer
