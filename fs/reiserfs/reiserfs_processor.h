// The ReiserFS processor (type 2): recognition by the superblock at 64 KiB, the bitmaps read through the journal, metadata marks, partition information and the label.
#pragma once

#include "engine/bitmap.h"
#include "engine/fs_processor.h"
#include "engine/partition_information.h"
#include "engine/remap_table.h"
#include "fs/reiserfs/reiserfs_superblock_validator.h"

#include <cstdint>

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
// The journal: a volume whose journal still holds transactions that are not
// on their home blocks (or that was not unmounted cleanly) is refused with
// UnfinishedTransactions, so that nothing is imaged without them.
//
// NOTE: the journal replay into the remap table, the tree walk that proves
// the bitmaps and counts the objects, the format and the resize are not here
// yet: the remap table stays empty, the check reads superblock and bitmaps
// only (the capability record says so), and CalculateParameters, Format and
// Resize refuse.
class ReiserFSProcessor final : public FSProcessor {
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

  const reiserfs::SuperblockGeometry& geometry() const { return geometry_; }
  bool old_layout() const { return geometry_.old_layout; }

 private:
  // Read states: each reading step runs once.
  enum : uint32_t { kNothingRead = 0, kJournalRead = 1, kBitmapsRead = 2 };

  void RequireSuperblock() const;
  void ReadJournal();
  void ReadBitmaps();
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
  uint32_t used_area_end_ = 0;
};

}  // namespace resizer
