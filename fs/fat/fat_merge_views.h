// Views of FAT volumes as sources of a copy: the common base whose volume-level operations are placeholders, the base
// of the sources that hand their blocks out themselves, and the adapter (source and hand-out) that presents a volume
// of large clusters as one of smaller blocks.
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
// FATComposedSource
//
// A FATSourceProcessorEx that hands its blocks out itself (OpenHandOut gives
// none) and has no real volume behind it: the hand-out's disk and block size
// are the processor's; it has no block positions and no boot area.
// ---------------------------------------------------------------------------
// NOTE: the hand-out is the first base, so that the resizer's calls through
// it need no adjustment of `this`.
class FATComposedSource : public FatBlockHandOut, public FATSourceProcessorEx {
 public:
  FATComposedSource() { hand_out_ = this; }
  FSProcessor& source_processor() const override { return const_cast<FATComposedSource&>(*this); }
  Fdisk::SimpleDisk* disk() const override { return FSProcessor::disk(); }
  uint32_t sectors_per_block() const override { return FSProcessor::sectors_per_block(); }
  std::optional<uint64_t> BlockStartingAt(uint32_t) const override { return std::nullopt; }
  void ReadBootArea(uint32_t, uint8_t*) override {}
};

// ---------------------------------------------------------------------------
// FatForwardingHandOut
//
// A hand-out that answers every call from the hand-out `inner` it owns; the
// views of a merge derive from it and change what they present. Not safe
// for concurrent use.
// ---------------------------------------------------------------------------
class FatForwardingHandOut : public FatBlockHandOut {
 public:
  explicit FatForwardingHandOut(std::unique_ptr<FatBlockHandOut> inner) : inner_(std::move(inner)) {}

  FatBlockHandOut& inner() const { return *inner_; }

  FSProcessor& source_processor() const override { return inner_->source_processor(); }
  Fdisk::SimpleDisk* disk() const override { return inner_->disk(); }
  uint32_t sectors_per_block() const override { return inner_->sectors_per_block(); }
  void Number() override { inner_->Number(); }
  uint32_t numbered_blocks() const override { return inner_->numbered_blocks(); }
  uint32_t used_blocks() const override { return inner_->used_blocks(); }
  uint32_t RootBlockCount() const override { return inner_->RootBlockCount(); }
  uint32_t FirstBlockIndex(uint32_t table_index) const override { return inner_->FirstBlockIndex(table_index); }
  uint32_t BlockHead(uint32_t block) const override { return inner_->BlockHead(block); }
  std::optional<uint32_t> NextBlock(uint32_t block) const override { return inner_->NextBlock(block); }
  std::optional<uint32_t> RootFirstBlock() const override { return inner_->RootFirstBlock(); }
  std::optional<uint64_t> BlockStartingAt(uint32_t cluster) const override { return inner_->BlockStartingAt(cluster); }
  uint32_t RangeState(uint64_t start, uint32_t count) const override { return inner_->RangeState(start, count); }
  std::optional<uint32_t> PlaceExactBlock(uint64_t sector) override { return inner_->PlaceExactBlock(sector); }
  void Start(const FATProcessor* destination) override { inner_->Start(destination); }
  uint32_t NextBlocks(const FATProcessor* destination, uint32_t* list, uint32_t capacity,
                      std::optional<uint32_t>& root_position) override {
    return inner_->NextBlocks(destination, list, capacity, root_position);
  }
  uint64_t CopyPosition() const override { return inner_->CopyPosition(); }
  void ReadBlocksAt(uint8_t* buffer, const uint32_t* list, uint32_t count, uint32_t block_offset,
                    const FatBlockPlaces* map, uint32_t map_offset, uint32_t root_cluster) override {
    inner_->ReadBlocksAt(buffer, list, count, block_offset, map, map_offset, root_cluster);
  }
  void ReadBootArea(uint32_t count, uint8_t* buffer) override { inner_->ReadBootArea(count, buffer); }

 private:
  std::unique_ptr<FatBlockHandOut> inner_;
};

// ---------------------------------------------------------------------------
// FatAdapterHandOut
//
// Presents the hand-out `inner` with each of its blocks as `ratio` blocks: a
// list entry e of the inner hand-out becomes e followed by ratio - 1 fillers
// (the rest of the block), and reading compacts the list again. Owns the
// inner hand-out. Not safe for concurrent use.
// ---------------------------------------------------------------------------
class FatAdapterHandOut final : public FatForwardingHandOut {
 public:
  FatAdapterHandOut(std::unique_ptr<FatBlockHandOut> inner, uint32_t ratio);

  uint32_t ratio() const { return ratio_; }

  uint32_t RootBlockCount() const override { return inner().RootBlockCount() * ratio_; }
  uint32_t NextBlocks(const FATProcessor* destination, uint32_t* list, uint32_t capacity,
                      std::optional<uint32_t>& root_position) override;
  void ReadBlocksAt(uint8_t* buffer, const uint32_t* list, uint32_t count, uint32_t block_offset,
                    const FatBlockPlaces* map, uint32_t map_offset, uint32_t root_cluster) override;

 private:
  uint32_t ratio_;
};

// ---------------------------------------------------------------------------
// FATAdapterProcessor
//
// `inner` as a source whose hand-out presents each of its blocks as `ratio`
// blocks (FatAdapterHandOut over the inner source's hand-out). Owns the
// inner source. Not safe for concurrent use.
// ---------------------------------------------------------------------------
class FATAdapterProcessor : public FATSourceProcessorEx {
 public:
  FATAdapterProcessor(std::unique_ptr<FATSourceProcessor> inner, uint32_t ratio);

  uint32_t GetFSType() const override { return inner_->GetFSType(); }
  FATSourceProcessor& inner() { return *inner_; }
  uint32_t ratio() const { return ratio_; }

  std::unique_ptr<FatBlockHandOut> OpenHandOut(const FatCopyTarget& target) override;
  uint32_t RootEntriesInCopy() const override { return inner_->RootEntriesInCopy(); }
  const FATProcessor* source_volume() const override { return inner_->source_volume(); }
  uint32_t GetDataAlignment(uint32_t* out, uint32_t unit) const override { return inner_->GetDataAlignment(out, unit); }

 private:
  std::unique_ptr<FATSourceProcessor> inner_;
  uint32_t ratio_;
};

}  // namespace resizer
