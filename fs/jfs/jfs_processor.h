// The JFS processor (type 3): recognition by the superblock, the block map's used blocks, partition information and the label in both superblocks.
#pragma once

#include "engine/bitmap.h"
#include "engine/fs_processor.h"
#include "fs/jfs/jfs_superblock_validator.h"

#include <cstdint>

namespace resizer {

// A JFS volume with its inline log. ReadSuperblock validates the primary
// superblock (jfs_superblock_validator.h) and takes its geometry, label and
// id; a refused superblock leaves the processor's placement as it was.
// ReadControlStructures walks the whole metadata (jfs_volume_check.h) and
// proves it against the block map; its quick form reads only the block map.
// GetBitmap hands out the walk's used blocks as a copy, so that every call
// gives the same bits. SetParameters writes a new
// label into both superblocks.
//
// A volume marked mounted is read only when its log says every committed
// transaction is on the volume: a log that still holds some is refused with
// UnfinishedTransactions (the block map would miss what they allocated).
//
// NOTE: the log replay, the format and the resize are not here yet: CalculateParameters, Format and
// Resize refuse, and the capability record declares none of them.
class JFSProcessor : public FSProcessor {
 public:
  uint32_t GetFSType() const override;
  void ReadSuperblock() override;
  void ReadControlStructures(uint32_t mode, const PartitionInformation* known) override;
  void CalculateParameters(const VolumeParameters* parameters, FSProcessor* source) override;
  void Resize(FSProcessor& source) override;
  void Format() override;
  void GetPartitionInformation(PartitionInformation& record) override;
  void SetPartitionInformation(const PartitionInformation& record) override;
  void SetParameters(const VolumeParameters* parameters) override;
  void GetBitmap(Bitmap& bitmap) override;

  const jfs::SuperblockGeometry& geometry() const { return geometry_; }

 private:
  void RequireSuperblock() const;
  void RequireNoPendingLog();
  void CheckVolume();
  void ReadQuick();

  bool superblock_read_ = false;
  jfs::SuperblockGeometry geometry_;
  uint16_t sectors_per_512_ = 0;   // 512 / sector size, 0 for larger sectors
  uint32_t inode_count_ = 0;       // backed inodes
  uint32_t free_inode_count_ = 0;  // free backed inodes
  EntryCounts entries_;             // found by the walk
  uint64_t data_block_count_ = 0;
  uint64_t directory_page_count_ = 0;
  bool check_done_ = false;
  Bitmap used_;                    // B + F + L bits found by the walk, the log set
};

}  // namespace resizer
