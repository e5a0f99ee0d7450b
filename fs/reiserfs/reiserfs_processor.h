// The ReiserFS processor (type 2): recognition by the superblock at 64 KiB, the bitmaps read through the journal, the tree walk, format, resize, partition information and the label.
#pragma once

#include "engine/bitmap.h"
#include "engine/fs_processor.h"
#include "engine/partition_information.h"
#include "engine/remap_table.h"
#include "fs/reiserfs/reiserfs_superblock_validator.h"
#include "fs/reiserfs/reiserfs_resize.h"
#include "fs/reiserfs/reiserfs_tree_walk.h"

#include <cstdint>
#include <memory>
#include <string>

namespace resizer {

// A ReiserFS 3.5 or 3.6 volume. ReadSuperblock validates the superblock
// (reiserfs_superblock_validator.h); a superblock missing at 64 KiB is looked
// for at 8 KiB, where the oldest layout is recognised and refused. The
// bitmaps are read through the journal's remap table; GetBitmap hands over a
// copy with the metadata zone and the bitmap blocks marked, so that a second
// call (or a later reader) sees the same bits. SetParameters writes a new label
// into the superblock; an old-layout volume has no label field and refuses
// with UnableToSetVolumeLabel.
//
// The journal: the committed transactions that a mount would replay are
// found (header path, else a scan of the log) and every logged home block is
// read from its newest journal copy; nothing is written. A transaction that
// logs a block outside the volume or inside the journal, or a journalled
// superblock that does not validate, refuses the volume with
// UnfinishedTransactions. Every walk over the log is bounded by its length.
//
// The tree walk (reiserfs_tree_walk.h) proves the bitmaps, counts the
// objects and keeps the node bits the resize rewrites. Format
// (reiserfs_format.cpp) writes new 3.6 volumes; a resize or copy
// (reiserfs_resize.h) runs on the destination over the source's
// source_layout(). A source whose journal still holds committed
// transactions has them written home first when the destination overlaps
// it; a copy elsewhere never writes its source and reads it through the
// journal instead (CreateRemapDisk), so the copy holds what the next mount
// would see, with an empty journal.
class ReiserFSProcessor final : public FSProcessor {
 public:
  uint32_t GetFSType() const override;
  void ReadSuperblock() override;
  void ReadControlStructures(uint32_t mode, const PartitionInformation* known) override;
  void CalculateParameters(const VolumeParameters* parameters, FSProcessor* source) override;
  void Resize(FSProcessor& source) override;
  void Format() override;
  // Writes the journal's committed transactions home and marks them flushed.
  void ReplayJournal(const VolumeParameters* parameters) override;
  void GetPartitionInformation(PartitionInformation& record) override;
  void SetPartitionInformation(const PartitionInformation& record) override;
  void SetParameters(const VolumeParameters* parameters) override;
  void GetBitmap(Bitmap& bitmap) override;
  void GetRemappedBlocks(NumberArray& numbers) override;
  std::unique_ptr<Fdisk::SimpleDisk> CreateRemapDisk() override;
  // At most 16 bytes of UTF-8 (the superblock's label field).
  std::string BrokenLabelRule(const std::string& label) const override;

  // The 64-bit block total rounded down to a multiple of 8, at most 0xFFFFFFF8.
  static uint32_t ClampBlockCount(uint64_t blocks);

  const reiserfs::SuperblockGeometry& geometry() const { return geometry_; }
  // What a resize reads of this volume as its source: valid after the tree
  // walk (ReadControlStructures without a record), never changed by the resize.
  reiserfs::SourceLayout source_layout() const;
  bool old_layout() const { return geometry_.old_layout; }

 private:
  // Read states: each reading step runs once.
  enum : uint32_t { kNothingRead = 0, kJournalRead = 1, kBitmapsRead = 2, kTreeWalked = 3 };

  void RequireSuperblock() const;
  // A planned layout (format or resize destination) becomes this processor's.
  void AdoptLayout(const reiserfs::SuperblockGeometry& g);
  // Format (reiserfs_format.cpp): the layout of a new volume on this placement.
  void PlanNewVolume(const VolumeParameters* parameters);
  // Resize (reiserfs_resize.cpp): the destination's layout for `source`'s blocks.
  void PlanResize(const VolumeParameters* parameters, ReiserFSProcessor& source);
  // The journal (reiserfs_journal.cpp): the committed transactions a mount
  // would replay, recorded in the remap table.
  void ReadJournal();
  bool IsValidTransaction(uint8_t* buffer, uint32_t block, uint32_t& oldest_invalid, uint32_t newest_mount);
  bool ReplayTransaction(uint8_t* buffer, uint32_t block, uint32_t oldest_id, uint32_t newest_mount);
  void TakeJournaledSuperblock();
  uint32_t LogBlock(uint32_t offset) const { return geometry_.journal_first_block + offset % geometry_.journal_size; }
  void ReadBitmaps();
  // The walk over the whole tree (reiserfs_tree_walk.h): proves the bitmaps,
  // counts the objects and keeps the ranks and node bits for the resize.
  void CheckTree();
  void ReadJournaledBlockList(const uint32_t* list, uint32_t n, uint8_t* buffer);
  // Sets or clears the metadata zone and every bitmap block in `bits`.
  void MarkMetadata(Bitmap& bits, bool value) const;
  void ReadJournaledBlocks(uint32_t first, uint32_t count, uint8_t* buffer);
  void ReadBlocks(uint32_t first, uint32_t count, uint8_t* buffer);

  bool superblock_read_ = false;
  reiserfs::SuperblockGeometry geometry_;
  uint32_t read_state_ = kNothingRead;
  Bitmap used_;          // tree and data blocks (the metadata zone and bitmaps clear)
  RemapTable remap_;     // home block -> newest journal copy
  EntryCounts entries_;  // filled by the tree walk
  reiserfs::TreeLayout tree_;  // ranks over used_ and node bits, after the walk
  uint32_t used_area_end_ = 0;
  uint32_t trans_max_ = 0;             // logged blocks one transaction may hold
  uint32_t journal_start_offset_ = 0;  // log offset after the last replayed transaction
  uint32_t last_trans_id_ = 0;
  uint32_t next_mount_id_ = 0;
};

}  // namespace resizer
