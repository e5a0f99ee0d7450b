// The XFS processor: recognises version 1 to 4 volumes with an internal log on 512-byte sectors and copies their used blocks without resizing.
#pragma once

#include "engine/bitmap.h"
#include "engine/noresize_processor.h"
#include "engine/partition_information.h"
#include "fs/xfs/xfs_superblock_validator.h"

#include <cstdint>

namespace resizer {

// A thin adapter: the superblock validator gives the geometry, the
// free-space walk the used blocks; the copy is the no-resize base's.
class XFSProcessor final : public NoResizeFSProcessor {
 public:
  uint32_t GetFSType() const override { return kFSXFS; }
  void ReadSuperblock() override;
  // Bit 0 of `mode`: nothing. A known record gives the figures; otherwise
  // the free space of every group is walked.
  void ReadControlStructures(uint32_t mode, const PartitionInformation* known) override;
  // FormatImpossible on a device whose sector size is not 512.
  void CalculateParameters(const VolumeParameters* parameters, FSProcessor* source) override;
  // The base record, the file-system size of the data blocks, the log length
  // and the used-area end, and flag 0x400 for a version-4 superblock.
  void GetPartitionInformation(PartitionInformation& record) override;
  void SetPartitionInformation(const PartitionInformation& record) override;
  // A new label into the volume name of every group's superblock (a
  // secondary that has lost its magic is left alone).
  void SetParameters(const VolumeParameters* parameters) override;
  // A copy of the used-block bitmap (read first when it has not been): the
  // processor keeps its own, so a later copy still sees every used block.
  void GetBitmap(Bitmap& bitmap) override;

 private:
  void ReadBitmaps();

  xfs::Geometry geometry_;
  bool have_superblock_ = false;
  Bitmap used_;
  bool bitmaps_read_ = false;
  uint64_t used_area_end_ = 0;      // blocks; carried from a record
  uint64_t log_length_ = 0;
};

}  // namespace resizer
