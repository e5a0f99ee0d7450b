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
// becomes an ordinary directory that starts with "." and ".." (two more
// root entries in the copy), and a fixed FAT12/FAT16 root gets block
// numbers of its own after the volume's blocks (FatSecondHandOut). Owns the
// second volume's processor; its boot-sector copy and label are cleared.
// Not safe for concurrent use.
// ---------------------------------------------------------------------------
class FATSecondProcessor : public FATSourceProcessorEx {
 public:
  explicit FATSecondProcessor(std::unique_ptr<FATProcessor> inner);

  uint32_t GetFSType() const override { return inner_->GetFSType(); }
  const FATProcessor* source_volume() const override { return inner_.get(); }
  FATProcessor& volume() { return *inner_; }

  // Block size = min(own, destination cluster size); the destination ratio
  // is the destination cluster size in those blocks. The inner volume is
  // read through a reader of its own (the copy's root label stays its own).
  std::unique_ptr<FatBlockHandOut> OpenHandOut(const FatCopyTarget& target) override;
  // The inner root's entries and "." and "..".
  uint32_t RootEntriesInCopy() const override { return inner_->RootEntriesInCopy() + kDotEntries; }
  uint32_t GetDataAlignment(uint32_t* out, uint32_t unit) const override { return inner_->GetDataAlignment(out, unit); }

 private:
  static constexpr uint32_t kDotEntries = 2;
  std::unique_ptr<FATProcessor> inner_;
};

// ---------------------------------------------------------------------------
// FatSecondHandOut
//
// The blocks of a FATSecondProcessor: the inner volume's reader, plus one
// index per destination cluster of a fixed root (one spare index otherwise)
// numbered from the block offset (the inner reader's block count). Not safe
// for concurrent use.
// ---------------------------------------------------------------------------
class FatSecondHandOut final : public FatForwardingHandOut {
 public:
  // `reader`: the inner volume's; `ratio`: destination cluster / block;
  // `block_bytes`: bytes per block.
  FatSecondHandOut(FSProcessor& source, const FATProcessor& volume, std::unique_ptr<FatBlockHandOut> reader,
                   uint32_t ratio, uint32_t block_bytes);

  uint32_t destination_ratio() const { return ratio_; }
  uint32_t block_offset() const { return offset_; }

  FSProcessor& source_processor() const override { return source_; }
  void Number() override;
  uint32_t numbered_blocks() const override { return numbered_; }
  uint32_t FirstBlockIndex(uint32_t block) const override;
  uint32_t BlockHead(uint32_t table_index) const override;
  std::optional<uint32_t> NextBlock(uint32_t block) const override;
  std::optional<uint32_t> RootFirstBlock() const override;
  void Start(const FATProcessor* destination) override {
    inner().Start(destination);
    ++pass_;
  }
  // The inner blocks; the root's list positions that hold no block number
  // get the block offset, block offset + 1, ... and no root position is
  // reported (the root is an ordinary directory now).
  uint32_t NextBlocks(const FATProcessor* destination, uint32_t* list, uint32_t capacity,
                      std::optional<uint32_t>& root_position) override;
  // The inner read; the root's data then gets "." (the merged folder's
  // cluster) and ".." (0) in front of its entries.
  void ReadBlocksAt(uint8_t* buffer, const uint32_t* list, uint32_t count, uint32_t block_offset,
                    const FatBlockPlaces* map, uint32_t map_offset, uint32_t root_cluster) override;

 private:
  bool fixed_root() const;

  FSProcessor& source_;
  const FATProcessor& volume_;
  uint32_t ratio_;        // destination cluster / block
  uint32_t block_bytes_;  // bytes per block
  uint32_t offset_;       // first block number of a fixed root
  uint32_t numbered_ = 0;     // blocks of the numbering
  uint32_t inner_table_ = 0;  // inner table size
  uint32_t root_last_ = FATSourceProcessor::kNoBlock;  // last block of a cluster-based root's chain
  bool extra_root_block_ = false;  // the root's chain continues in the block offset
  uint32_t pass_ = 0, extra_position_pass_ = 0;
};

// ---------------------------------------------------------------------------
// FatMergeBlockPlan
//
// How a merge's blocks meet a destination: the disk a pass is constrained
// on (the destination's when the second volume lies there, else the first
// volume's), the common block (the smaller of the merge's and the
// destination's cluster size) in bytes, the destination ratio (destination
// cluster / common block), the entries each volume's blocks take in a list
// (an adapter when more than 1), the first volume's ratios and the second
// volume's first block number B. A value, held by the merge's hand-out.
// ---------------------------------------------------------------------------
struct FatMergeBlockPlan {
  Fdisk::SimpleDisk* disk = nullptr;
  uint32_t block_bytes = 0;
  uint32_t ratio = 1;
  uint32_t first_adapter = 1;
  uint32_t second_adapter = 1;
  FatBlockRatios first;
  uint32_t second_offset = 0;
};

// The plan of a merge of `first` and `second` in blocks of up to
// `sectors_per_block` sectors against `target` (ResizeImpossible when the
// cluster sizes do not divide each other or the first volume's block
// numbers do not fit). Reads the volumes only.
FatMergeBlockPlan FatMergeBlockPlanFor(const FATProcessor& first, const FATProcessor& second,
                                       uint32_t sectors_per_block, const FatCopyTarget& target);

// ---------------------------------------------------------------------------
// FATMergeProcessor
//
// Two FAT volumes as one source: the first volume's blocks, then the second
// view's numbered after them (FatMergeHandOut). Reading the first volume's
// root directory inserts the merged folder's entry (unique long and 8.3
// names), which the first root's entries in the copy count. Owns both
// sources. Not safe for concurrent use.
// ---------------------------------------------------------------------------
class FATMergeProcessor : public FATSourceProcessorEx {
 public:
  // `name`: the folder name (UTF-16 up to a 0, may be null: the second
  // volume's label, else "_"), sanitised before use.
  // Takes both processors over only when construction succeeds.
  FATMergeProcessor(std::unique_ptr<FATProcessor>&& first, std::unique_ptr<FATProcessor>&& second,
                    const uint16_t* name);

  uint32_t GetFSType() const override { return first_->GetFSType(); }
  const FATProcessor* source_volume() const override { return first_.get(); }
  const Common::Utf16String& folder_name() const { return name_; }
  FATProcessor& first() { return *first_; }
  FATSecondProcessor& second() { return *second_; }

  // The merge's hand-out for `target` (FatMergeBlockPlanFor, then each
  // volume's hand-out of its own). The folder's entry goes into the first
  // root; the copy's label, when given, too.
  std::unique_ptr<FatBlockHandOut> OpenHandOut(const FatCopyTarget& target) override;
  // The first root's entries and the folder's long-name and 8.3 entries.
  uint32_t RootEntriesInCopy() const override { return first_->RootEntriesInCopy() + folder_entries_; }
  uint32_t GetDataAlignment(uint32_t* out, uint32_t unit) const override;

 private:
  std::unique_ptr<FATProcessor> first_;
  std::unique_ptr<FATSecondProcessor> second_;
  uint32_t folder_entries_ = 0;  // root entries the folder's entry takes
  Common::Utf16String name_;
};

// ---------------------------------------------------------------------------
// FatMergeHandOut
//
// The blocks of a merge under one plan: the first volume's blocks, then the
// second view's numbered after them (second block offset B; table indexes
// after the first's table size T1). The folder's cluster is the destination
// cluster of the second volume's root. Copy state: idle -> Start -> started
// -> first NextBlocks without a destination -> unconstrained. Owns both
// volumes' hand-outs (adapters when the plan wants them). Not safe for
// concurrent use.
// ---------------------------------------------------------------------------
class FatMergeHandOut final : public FatBlockHandOut {
 public:
  FatMergeHandOut(FSProcessor& source, const FatMergeBlockPlan& plan, std::unique_ptr<FatBlockHandOut> first,
                  std::unique_ptr<FatBlockHandOut> second, const FATProcessor& first_volume,
                  const FATProcessor& second_volume, const Common::Utf16String& name);

  const FatMergeBlockPlan& plan() const { return plan_; }
  FatBlockHandOut& first() const { return *first_; }
  FatBlockHandOut& second() const { return *second_; }
  uint32_t destination_ratio() const { return plan_.ratio; }
  uint32_t second_block_offset() const { return plan_.second_offset; }

  FSProcessor& source_processor() const override { return source_; }
  Fdisk::SimpleDisk* disk() const override { return plan_.disk; }
  uint32_t sectors_per_block() const override { return source_.sectors_per_block(); }
  void Number() override;
  uint32_t numbered_blocks() const override { return numbered_; }
  uint32_t used_blocks() const override { return plan_.second_offset + second_->used_blocks(); }
  uint32_t RootBlockCount() const override { return first_->RootBlockCount(); }
  uint32_t FirstBlockIndex(uint32_t block) const override;
  uint32_t BlockHead(uint32_t table_index) const override;
  std::optional<uint32_t> NextBlock(uint32_t block) const override;
  std::optional<uint32_t> RootFirstBlock() const override { return first_->RootFirstBlock(); }
  std::optional<uint64_t> BlockStartingAt(uint32_t cluster) const override { return first_->BlockStartingAt(cluster); }
  uint32_t RangeState(uint64_t start, uint32_t count) const override;
  std::optional<uint32_t> PlaceExactBlock(uint64_t sector) override;
  void Start(const FATProcessor* destination) override;
  uint32_t NextBlocks(const FATProcessor* destination, uint32_t* list, uint32_t capacity,
                      std::optional<uint32_t>& root_position) override;
  uint64_t CopyPosition() const override;
  // `block_offset` and `map_offset` must be 0.
  void ReadBlocksAt(uint8_t* buffer, const uint32_t* list, uint32_t count, uint32_t block_offset,
                    const FatBlockPlaces* map, uint32_t map_offset, uint32_t root_cluster) override;
  void ReadBootArea(uint32_t count, uint8_t* buffer) override { first_->ReadBootArea(count, buffer); }

 private:
  bool OnDisk(const FatBlockHandOut& part) const { return part.disk() == plan_.disk; }
  // The part a pass starts with: the second when it lies on the merge's
  // disk before the first, else the first.
  FatBlockHandOut* FirstToCopy() const;
  const FATProcessor* DestinationFor(const FatBlockHandOut& part, const FATProcessor* destination) const;
  // Sets the second volume's folder cluster from the destination's block map.
  void ResolveFolderCluster(const FatBlockPlaces& map);

  FSProcessor& source_;
  const FatMergeBlockPlan plan_;
  std::unique_ptr<FatBlockHandOut> first_;
  std::unique_ptr<FatBlockHandOut> second_;
  const FATProcessor& first_volume_;
  const FATProcessor& second_volume_;
  const Common::Utf16String& name_;
  // The cluster number (index + 2) of the folder the second volume's root
  // becomes on the destination: "." of that folder and the entries of its
  // subfolders naming their root receive it (0 until resolved).
  uint32_t folder_cluster_ = 0;
  // A pass: not started, started (the constrained phase, if any), then the
  // phase without a destination.
  enum class CopyState { Idle, Started, Unconstrained };
  CopyState copy_state_ = CopyState::Idle;
  FatBlockHandOut* current_ = nullptr;
  bool switched_ = false;
  uint32_t numbered_ = 0;        // blocks of the numbering: both volumes'
  uint32_t first_numbered_ = 0;  // T1: the first volume's numbered blocks
};

}  // namespace resizer
