// The JFS processor (type 3): recognition by the superblock, the block map's used blocks, partition information and the label in both superblocks.
#pragma once

#include "engine/bitmap.h"
#include "engine/fs_processor.h"
#include "fs/jfs/jfs_superblock_validator.h"
#include "fs/jfs/jfs_volume_check.h"

#include <cstdint>
#include <memory>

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
// A volume marked mounted whose inline log still holds committed
// transactions is replayed (jfs_log_replay.h): ReplayJournal writes the
// replay onto the volume and marks it clean; every reading operation instead
// replays into memory and reads the volume through that view from then on
// (nothing is written), so a check, bitmap or image sees the volume as it
// will be after recovery. A label is not written to such a volume
// (UnfinishedTransactions): it would be lost in the view.
//
// CalculateParameters without a source lays out a new volume (jfs_format.h)
// and Format writes it.
//
// CalculateParameters with a source lays out a copy of it on this placement
// and Resize writes it (jfs_resize.h). NOTE: a resize in place or a move over
// the source's own sectors is not built: refused with the reason, before
// anything is read or written.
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
  void SetMinimalSizeWanted(bool wanted) override { minimal_size_wanted_ = wanted; }
  void SetParameters(const VolumeParameters* parameters) override;
  void GetBitmap(Bitmap& bitmap) override;
  void ReplayJournal(const VolumeParameters* parameters) override;

  // Replays the log when the volume needs it: `write` set onto the volume,
  // else into the in-memory view. Nothing happens for a volume that is not
  // marked mounted or whose log is redone.
  void ReplayLog(bool write);
  // Whether reads go through the in-memory replay.
  bool reads_replayed_view() const { return replayed_view_ != nullptr; }

  // Points the sector services at `view` (null: back at the placement's
  // disk, with the cancel flag and gate of then). The least-size search (jfs_least_size.h) plans shrinks in place
  // with this volume and the destination on one view of its disk that reads
  // through and stops at the first write.
  void SetPlanningView(Fdisk::SimpleDisk* view);

  const jfs::SuperblockGeometry& geometry() const { return geometry_; }
  // What the last full check collected (empty before one, and after the
  // quick form or a known record): the input of a resize of this volume.
  const jfs::VolumeCollections& collections() const { return collections_; }
  bool check_done() const { return check_done_; }

 private:
  void RequireSuperblock() const;
  bool LogNeedsReplay();
  void PrepareLog();
  void CheckVolume();
  void ReadQuick();
  void PlanCopy(const VolumeParameters* parameters, FSProcessor& source);
  void AdoptLayout(const jfs::SuperblockGeometry& g);

  bool superblock_read_ = false;
  jfs::SuperblockGeometry geometry_;
  uint16_t sectors_per_512_ = 0;   // 512 / sector size, 0 for larger sectors
  uint32_t inode_count_ = 0;       // backed inodes
  uint32_t free_inode_count_ = 0;  // free backed inodes
  EntryCounts entries_;             // found by the walk
  uint64_t data_block_count_ = 0;
  uint64_t directory_page_count_ = 0;
  bool check_done_ = false;
  bool least_size_wanted_ = false;  // the full check is done, the least size not yet searched
  bool minimal_size_wanted_ = true;  // GetPartitionInformation's caller reads the minimal size
  bool format_planned_ = false;    // CalculateParameters laid out a new volume
  bool copy_planned_ = false;      // CalculateParameters laid out a copy of a source
  Bitmap used_;                    // B + F + L bits found by the walk, the log set
  jfs::VolumeCollections collections_;  // inode map, extents and bitmaps the walk collected
  std::unique_ptr<Fdisk::SimpleDisk> replayed_view_;  // the volume as replayed, over the placement's disk
  Fdisk::SimpleDisk* before_planning_view_ = nullptr;  // the disk SetPlanningView replaced
  OperationCancel cancel_before_planning_;  // and the cancel state (flag and gate) then
};

}  // namespace resizer
