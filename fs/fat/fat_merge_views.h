// Views of FAT volumes as sources of a copy: the common base whose volume-level operations are placeholders, and the
// adapter that presents a volume of large clusters as one of smaller blocks.
#pragma once

#include <memory>

#include "fs/fat/fat_processor.h"

namespace resizer {

// ---------------------------------------------------------------------------
// FATSourceProcessorEx
//
// A FATSourceProcessor that is only ever a source of blocks: reading,
// planning, resizing, formatting and bitmaps raise the internal error.
// Not safe for concurrent use.
// ---------------------------------------------------------------------------
class FATSourceProcessorEx : public FATSourceProcessor {
 public:
  void ReadSuperblock() override;
  void ReadControlStructures(uint32_t mode, const PartitionInformation* known) override;
  void CalculateParameters(const VolumeParameters* parameters, FSProcessor* source) override;
  void Resize(FSProcessor& source) override;
  void Format() override;
  void GetBitmap(Bitmap& bitmap) override;

 protected:
  // Takes disk, sector size, cluster size and counts, flags, volume id and
  // size totals from `source`; the volume sizes stay 0.
  void CopyFigures(const FSProcessor& source);
};

// ---------------------------------------------------------------------------
// FATAdapterProcessor
//
// Presents `inner` with each of its blocks as `ratio` blocks: a list entry e
// of the inner source becomes e followed by ratio - 1 fillers (the rest of
// the block), and reading compacts the list again. Owns the inner source.
// Not safe for concurrent use.
// ---------------------------------------------------------------------------
class FATAdapterProcessor : public FATSourceProcessorEx {
 public:
  FATAdapterProcessor(std::unique_ptr<FATSourceProcessor> inner, uint32_t ratio);

  uint32_t GetFSType() const override { return inner_->GetFSType(); }
  FATSourceProcessor& inner() { return *inner_; }
  uint32_t ratio() const { return ratio_; }

  void SetCounterpart(const FATSourceProcessor& other) override { inner_->SetCounterpart(other); }
  void BuildInverseFAT() override {
    inner_->BuildInverseFAT();
    source_block_count_ = inner_->source_block_count();
  }
  FATProcessor* GetFATProcessor() override { return inner_->GetFATProcessor(); }
  const FATProcessor* source_volume() const override { return inner_->source_volume(); }
  uint32_t GetFirstBlockIndex(uint32_t table_index) const override { return inner_->GetFirstBlockIndex(table_index); }
  uint32_t GetBlockHead(uint32_t block) const override { return inner_->GetBlockHead(block); }
  uint32_t GetNextBlock(uint32_t block) const override { return inner_->GetNextBlock(block); }
  uint32_t GetRootBlockCount() const override { return inner_->GetRootBlockCount() * ratio_; }
  uint32_t GetRootFirstBlock() const override { return inner_->GetRootFirstBlock(); }
  uint32_t GetBlockCount() const override { return inner_->GetBlockCount(); }
  uint32_t GetDataAlignment(uint32_t* out, uint32_t unit) const override { return inner_->GetDataAlignment(out, unit); }

  uint32_t GetRangeState(uint64_t start, uint32_t count) const override { return inner_->GetRangeState(start, count); }
  uint32_t MapExactBlock(uint64_t sector) override { return inner_->MapExactBlock(sector); }
  void StartCoping(const FATProcessor* destination) override { inner_->StartCoping(destination); }
  uint32_t GetBlocks(const FATProcessor* destination, uint32_t* list, uint32_t capacity, uint32_t& root_position) override;
  uint64_t GetCopyPosition() const override { return inner_->GetCopyPosition(); }
  void ReadBlocks(uint8_t* buffer, const uint32_t* list, uint32_t count, uint32_t block_offset, const FatBlockPlaces* map,
                  uint32_t map_offset) override;

 private:
  std::unique_ptr<FATSourceProcessor> inner_;
  uint32_t ratio_;
};

}  // namespace resizer
