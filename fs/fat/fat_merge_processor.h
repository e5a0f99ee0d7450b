// The merge of two FAT volumes as one copy source: the second volume presented as a folder (FATSecondProcessor) and
// the two volumes joined in one block numbering (FATMergeProcessor).
#pragma once

#include <memory>

#include "foundation/common/utf8.h"
#include "fs/fat/fat_merge_views.h"

namespace resizer {

namespace fat {
// Sectors a root directory of `entries` entries takes.
uint64_t RootSectorsFor(uint32_t entries, uint32_t sector_size);
// Entry j of a minimum cluster table (clusters of 2^j sectors) grown by the
// clusters a root needs more when it grows from `old_sectors` to `new_sectors`.
void GrowClusterTable(std::array<uint32_t, 8>& table, uint64_t old_sectors, uint64_t new_sectors);
}  // namespace fat

// ---------------------------------------------------------------------------
// FATSecondProcessor
//
// The second volume of a merge seen as a subdirectory: its root directory
// becomes an ordinary directory that starts with "." and "..", and a fixed
// FAT12/FAT16 root gets block numbers of its own after the volume's blocks
// (the block offset), so that it travels as a chain of clusters. Owns the
// second volume's processor; its boot-sector copy and label are cleared.
// Not safe for concurrent use.
// ---------------------------------------------------------------------------
class FATSecondProcessor : public FATComposedSource {
 public:
  explicit FATSecondProcessor(std::unique_ptr<FATProcessor> inner);

  uint32_t GetFSType() const override { return inner_->GetFSType(); }
  FATProcessor* GetFATProcessor() override { return inner_.get(); }
  const FATProcessor* source_volume() const override { return inner_.get(); }
  FATProcessor& volume() { return *inner_; }
  uint32_t destination_ratio() const { return ratio_; }
  uint32_t block_offset() const { return offset_; }

  // Block size = min(own, destination cluster size); the destination ratio
  // is the destination cluster size in those blocks.
  void SetCounterpart(const FATSourceProcessor& other) override;
  uint32_t GetRootBlockCount() const override { return inner_->GetRootBlockCount(); }
  uint32_t GetBlockCount() const override { return inner_->GetBlockCount(); }
  uint32_t GetDataAlignment(uint32_t* out, uint32_t unit) const override { return inner_->GetDataAlignment(out, unit); }

  // The inner table, plus one index per destination cluster of a fixed root
  // (one spare index otherwise).
  void Number() override;
  uint32_t numbered_blocks() const override { return numbered_; }
  uint32_t FirstBlockIndex(uint32_t block) const override;
  uint32_t BlockHead(uint32_t table_index) const override;
  std::optional<uint32_t> NextBlock(uint32_t block) const override;
  std::optional<uint32_t> RootFirstBlock() const override;

  uint32_t RangeState(uint64_t start, uint32_t count) const override { return blocks().RangeState(start, count); }
  std::optional<uint32_t> PlaceExactBlock(uint64_t sector) override { return blocks().PlaceExactBlock(sector); }
  void Start(const FATProcessor* destination) override {
    blocks().Start(destination);
    ++pass_;
  }
  // The inner blocks; the root's list positions that hold no block number
  // get the block offset, block offset + 1, ... and no root position is
  // reported (the root is an ordinary directory now).
  uint32_t NextBlocks(const FATProcessor* destination, uint32_t* list, uint32_t capacity,
                      std::optional<uint32_t>& root_position) override;
  uint64_t CopyPosition() const override { return blocks().CopyPosition(); }
  // The inner read; the root's data then gets "." (the merged folder's
  // cluster) and ".." (0) in front of its entries.
  void ReadBlocksAt(uint8_t* buffer, const uint32_t* list, uint32_t count, uint32_t block_offset,
                    const FatBlockPlaces* map, uint32_t map_offset, uint32_t root_cluster) override;

 private:
  FatBlockHandOut& blocks() const { return inner_->hand_out(); }

  std::unique_ptr<FATProcessor> inner_;
  uint32_t numbered_ = 0;     // blocks of the numbering
  uint32_t ratio_ = 1;        // destination cluster / block
  uint32_t offset_ = 0;       // first block number of a fixed root
  uint32_t block_bytes_ = 0;  // bytes per block
  uint32_t inner_table_ = 0;  // inner table size
  uint32_t root_last_ = kNoBlock;  // last block of a cluster-based root's chain
  bool extra_root_block_ = false;  // the root's chain continues in the block offset
  uint32_t pass_ = 0, extra_position_pass_ = 0;
};

// ---------------------------------------------------------------------------
// FATMergeProcessor
//
// Two FAT volumes as one source: the first volume's blocks, then the second
// view's numbered after them (second block offset B; table indexes after the
// first's table size T1). Reading the first volume's root directory inserts
// the merged folder's entry (unique long and 8.3 names); the folder's
// cluster is the destination cluster of the second volume's root.
// Copy state: idle -> Start -> started -> first NextBlocks without a
// destination -> unconstrained. Owns both sources and any adapters. Not safe for
// concurrent use.
// ---------------------------------------------------------------------------
class FATMergeProcessor : public FATComposedSource {
 public:
  // `name`: the folder name (UTF-16 up to a 0, may be null: the second
  // volume's label, else "_"), sanitised before use.
  // Takes both processors over only when construction succeeds.
  FATMergeProcessor(std::unique_ptr<FATProcessor>&& first, std::unique_ptr<FATProcessor>&& second,
                    const uint16_t* name);

  uint32_t GetFSType() const override { return first_->GetFSType(); }
  FATProcessor* GetFATProcessor() override { return first_volume_; }
  const FATProcessor* source_volume() const override { return first_volume_; }
  const Common::Utf16String& folder_name() const { return name_; }
  FATSourceProcessor& first() { return *first_; }
  FATSourceProcessor& second() { return *second_; }
  uint32_t destination_ratio() const { return ratio_; }
  uint32_t second_block_offset() const { return offset_; }

  void SetCounterpart(const FATSourceProcessor& other) override;
  uint32_t GetRootBlockCount() const override { return first_->GetRootBlockCount(); }
  uint32_t GetBlockCount() const override { return offset_ + second_->GetBlockCount(); }
  uint32_t GetDataAlignment(uint32_t* out, uint32_t unit) const override;

  void Number() override;
  uint32_t numbered_blocks() const override { return numbered_; }
  uint32_t FirstBlockIndex(uint32_t block) const override;
  uint32_t BlockHead(uint32_t table_index) const override;
  std::optional<uint32_t> NextBlock(uint32_t block) const override;
  std::optional<uint32_t> RootFirstBlock() const override { return first_->hand_out().RootFirstBlock(); }
  uint32_t RangeState(uint64_t start, uint32_t count) const override;
  std::optional<uint32_t> PlaceExactBlock(uint64_t sector) override;
  void Start(const FATProcessor* destination) override;
  uint32_t NextBlocks(const FATProcessor* destination, uint32_t* list, uint32_t capacity,
                      std::optional<uint32_t>& root_position) override;
  uint64_t CopyPosition() const override;
  // `block_offset` and `map_offset` must be 0.
  void ReadBlocksAt(uint8_t* buffer, const uint32_t* list, uint32_t count, uint32_t block_offset,
                    const FatBlockPlaces* map, uint32_t map_offset, uint32_t root_cluster) override;

 private:
  bool OnDisk(const FATSourceProcessor& source) const { return source.disk() == disk_; }
  // The source a pass starts with: the second when it lies on the merge's
  // disk before the first, else the first.
  FATSourceProcessor* FirstToCopy() const;
  const FATProcessor* DestinationFor(const FATSourceProcessor& source, const FATProcessor* destination) const;
  // Sets the second volume's folder cluster from the destination's block map.
  void ResolveFolderCluster(const FatBlockPlaces& map);
  // The cluster number (index + 2) of the folder the second volume's root
  // becomes on the destination: "." of that folder and the entries of its
  // subfolders naming their root receive it (0 until resolved).
  uint32_t folder_cluster_ = 0;

  std::unique_ptr<FATSourceProcessor> first_;
  std::unique_ptr<FATSourceProcessor> second_;
  FATProcessor* first_volume_;
  FATProcessor* second_volume_;
  // A pass: not started, started (the constrained phase, if any), then the
  // phase without a destination.
  enum class CopyState { Idle, Started, Unconstrained };
  CopyState copy_state_ = CopyState::Idle;
  FATSourceProcessor* current_ = nullptr;
  bool switched_ = false;
  uint32_t ratio_ = 1;   // destination cluster / block
  uint32_t offset_ = 0;  // B: the second volume's first block number
  uint32_t numbered_ = 0;  // blocks of the numbering: both volumes'
  uint32_t first_numbered_ = 0;  // T1: the first volume's numbered blocks
  uint32_t block_bytes_ = 0;
  bool wrapped_ = false;
  Common::Utf16String name_;
};

}  // namespace resizer
