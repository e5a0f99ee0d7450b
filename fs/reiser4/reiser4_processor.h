// The Reiser4 processor: recognises format-40 volumes with 4 KiB blocks, verifies their Adler-32 bitmap blocks and copies their used blocks without resizing.
#pragma once

#include "engine/bitmap.h"
#include "engine/noresize_processor.h"
#include "engine/partition_information.h"

#include <cstdint>
#include <optional>

namespace resizer {

// A volume whose wandered log holds committed transactions not yet written
// home is either replayed (ReplayJournal) or, when only read, its used-block
// bitmap carries the whole log (heads, records and wandered blocks used, their
// home blocks free) so that a block-for-block copy keeps it for the next mount.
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
  // Writes the committed transactions home and marks the log flushed. Only a
  // contiguous history from the last flushed transaction is written: when a
  // transaction had to be dropped, what came before it is written and the
  // call ends with UnfinishedTransactions.
  void ReplayJournal(const VolumeParameters* parameters) override;

  // After the used blocks were read: when the log held transactions that
  // failed validation, the head a copy's journal header names instead (the
  // newest kept transaction, or the last flushed one). A copy carries only
  // the kept history, so a header naming the dropped transactions would point
  // at blocks the copy does not hold.
  std::optional<uint32_t> log_cut_head() const { return log_cut_head_; }

 protected:
  // The copy's journal header names only the history the copy holds.
  void FinishCopy(const FSProcessor& source) override;

 private:
  friend class Reiser4LogReplay;

  void ReadBitmaps();
  // The log's adjustment of the used-block bitmap (after the bitmaps are read).
  void MarkLog();
  // Sets a block's bit in the used-block bitmap, keeping the free count.
  void SetUsed(uint32_t block, bool used);
  // Blocks neither free nor bitmap blocks, by the block and free counts.
  int64_t CountUsedNonBitmapBlocks() const;
  bool IsLogClean();
  void ReadBlock(uint64_t block, uint8_t* out);

  bool have_superblock_ = false;
  uint32_t root_block_ = 0;
  Bitmap used_;
  bool bitmaps_read_ = false;
  uint64_t carried_word_ = 0;
  uint32_t last_committed_ = 0;  // head blocks named by the journal header
  uint32_t last_flushed_ = 0;    // and footer
  std::optional<uint32_t> log_cut_head_;
};

}  // namespace resizer
