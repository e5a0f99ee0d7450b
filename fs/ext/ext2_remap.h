// The position classes of an Ext resize: the layout views of one processor and the counted classes that give every moved block and inode its destination.
#pragma once

#include "engine/bitmap.h"
#include "engine/bitmap_views.h"
#include "engine/counted_bitmap.h"
#include "engine/typed_index.h"
#include "fs/ext/ext2_moved_blocks.h"
#include "fs/ext/ext2_position_words.h"
#include "fs/ext/ext2_processor.h"
#include "fs/ext/ext2_resizer.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace resizer {

// The views below answer from the processor's metadata map (the metadata
// blocks of its placement, as ExtAllocation::MarkMetadata leaves them) when it is
// given and covers the block count: a block outside it is no metadata and no
// inode-table block, without a walk of the descriptors.
// NOTE: the map must describe the placement the views see while they live.
inline const Bitmap* UsableMetadataMap(const Ext2fsProcessor* p, const Bitmap* map) {
  return map != nullptr && map->End() == p->block_count() ? map : nullptr;
}

// Ordinary data blocks of a processor: below its block count and not fixed
// metadata. The processor must outlive the view.
class Ext2NonMetadataView {
 public:
  explicit Ext2NonMetadataView(const Ext2fsProcessor* p, const Bitmap* metadata = nullptr)
      : p_(p), metadata_(UsableMetadataMap(p, metadata)) {}
  uint32_t Begin() const { return 0; }
  uint32_t End() const { return p_->block_count(); }
  bool Test(uint32_t b) const {
    if (b >= p_->block_count()) return false;
    return metadata_ != nullptr ? !metadata_->Test(b) : !p_->volume().IsMetadataBlock(b);
  }
  uint64_t Bits(uint64_t b) const {
    if (metadata_ == nullptr) return ext_words::BitsByTests(*this, b);
    return ~ext_words::BitmapBits(*metadata_, b) & ext_words::BelowEnd(b, p_->block_count());
  }

 private:
  const Ext2fsProcessor* p_;
  const Bitmap* metadata_;
};

// The inode-table blocks of a processor's placement as sorted runs of
// consecutive blocks with consecutive table indexes, taken once from
// GetInodeTableBlockIndex over every group's table: Index(b) answers as that
// function does, by a binary search. The placement must not change while
// the runs are used.
class Ext2InodeTableRuns {
 public:
  explicit Ext2InodeTableRuns(const Ext2fsProcessor* p);
  std::optional<uint32_t> Index(uint32_t b) const;
  // f (low, high, index) for every piece [low, high) of a run inside
  // [from, to), in block order; index is the table index of block low.
  template <class F>
  void ForEachPiece(uint64_t from, uint64_t to, F f) const {
    auto it = std::upper_bound(runs_.begin(), runs_.end(), from, [](uint64_t x, const Run& r) { return x < r.block; });
    if (it != runs_.begin()) --it;
    for (; it != runs_.end() && it->block < to; ++it) {
      const uint64_t low = std::max<uint64_t>(from, it->block);
      const uint64_t high = std::min<uint64_t>(to, uint64_t{it->block} + it->count);
      if (low < high) f(low, high, static_cast<uint32_t>(it->index + (low - it->block)));
    }
  }

 private:
  struct Run {
    uint32_t block, count, index;
  };
  std::vector<Run> runs_;
};

// The blocks of a view of inode-table blocks as a bitmap over the volume:
// those of the table runs whose table index `keep` (index) takes, cut to the
// metadata map when one is given. The views answer tests and words from it.
template <class Keep>
Bitmap TableBlockBits(const Ext2fsProcessor* p, const Ext2InodeTableRuns& runs, const Bitmap* metadata, Keep keep) {
  Bitmap bits;
  bits.Reset(p->block_count());
  runs.ForEachPiece(0, p->block_count(), [&](uint64_t low, uint64_t high, uint32_t index) {
    for (uint64_t b = low; b < high; ++b)
      if (keep(static_cast<uint32_t>(index + (b - low)))) bits.Set(static_cast<uint32_t>(b));
  });
  if (metadata != nullptr) {
    unsigned char* d = bits.Data();
    const unsigned char* m = metadata->Data();
    for (uint64_t i = 0; i < Bitmap::StorageBytes(bits.End()); ++i) d[i] &= m[i];
  }
  return bits;
}

// Inode-table blocks beyond those that hold the reserved inodes.
class Ext2InodeTableView {
 public:
  Ext2InodeTableView(const Ext2fsProcessor* p, uint32_t reserved_blocks, const Bitmap* metadata = nullptr)
      : p_(p), tables_(p), bits_(TableBlockBits(p, tables_, UsableMetadataMap(p, metadata),
                                                [reserved_blocks](uint32_t index) { return index >= reserved_blocks; })) {}
  uint32_t Begin() const { return 0; }
  uint32_t End() const { return p_->block_count(); }
  bool Test(uint32_t b) const { return bits_.Test(b); }
  // The processor's GetInodeTableBlockIndex (b).
  std::optional<uint32_t> TableIndex(uint32_t b) const { return tables_.Index(b); }
  uint64_t Bits(uint64_t b) const { return ext_words::BitmapBits(bits_, b); }

 private:
  const Ext2fsProcessor* p_;
  Ext2InodeTableRuns tables_;
  Bitmap bits_;
};

// Inode-table blocks beyond the reserved ones that hold at least one used
// inode (by the processor's inode bitmap). Owns its bitmap over table indexes.
class Ext2UsedInodeTableView {
 public:
  Ext2UsedInodeTableView(const Ext2fsProcessor* p, uint32_t reserved_blocks, const Bitmap* metadata = nullptr);
  uint32_t Begin() const { return 0; }
  uint32_t End() const { return p_->block_count(); }
  bool Test(uint32_t b) const { return bits_.Test(b); }
  // False only for an inode-table block beyond the reserved ones, in a group
  // with initialised inodes, that holds no used inode.
  bool IsBlockNeeded(uint32_t b) const;
  // The processor's GetInodeTableBlockIndex (b).
  std::optional<uint32_t> TableIndex(uint32_t b) const { return tables_.Index(b); }
  uint64_t Bits(uint64_t b) const { return ext_words::BitmapBits(bits_, b); }

 private:
  const Ext2fsProcessor* p_;
  uint32_t reserved_;
  const Bitmap* metadata_;
  Bitmap used_;  // by table index
  Ext2InodeTableRuns tables_;
  Bitmap bits_;
};

// Internal inode indexes [0, count): set where the source inode the index
// stands for (by the resizer's InodeInt2Src) is used. Counts work a block of
// inodes at a time.
class Ext2InodeIndexView {
 public:
  Ext2InodeIndexView(Ext2Resizer* resizer, uint32_t count) : resizer_(resizer), p_(&resizer->old_fs()), count_(count) {}
  uint32_t Begin() const { return 0; }
  uint32_t End() const { return count_; }
  bool Test(uint32_t i) const;
  uint32_t CountSet(uint32_t from, uint32_t to) const;

 private:
  Ext2Resizer* resizer_;
  const Ext2fsProcessor* p_;
  uint32_t count_;
};

// The frozen state of one resize, held by its resizer from the set-up to
// its end. Positions: source block b is at b + source offset, destination
// block d at d + destination offset.
struct Ext2ResizeState {
  template <class V>
  using At = ext_words::OffsetWords<V>;

  Ext2ResizeState(const Ext2fsProcessor& source, Ext2fsProcessor& destination, uint32_t reserved_blocks,
                  uint32_t source_offset, uint32_t destination_offset);
  Ext2ResizeState(const Ext2ResizeState&) = delete;
  Ext2ResizeState& operator=(const Ext2ResizeState&) = delete;

  const Ext2fsProcessor& source;
  Ext2fsProcessor& destination;
  uint32_t reserved_blocks;  // R: inode-table blocks holding the reserved inodes (both volumes)
  uint32_t inodes_per_block;
  uint32_t destination_offset;

  // Sets of each volume and their shifted forms.
  ext_words::UnionWords used_data;  // the source's A or B, metadata cleared
  At<ext_words::UnionWords> used_data_at;
  Ext2UsedInodeTableView inode_blocks;
  At<Ext2UsedInodeTableView> inode_blocks_at;
  Ext2NonMetadataView dest_data;
  At<Ext2NonMetadataView> dest_data_at;
  Ext2InodeTableView dest_tables;
  At<Ext2InodeTableView> dest_tables_at;

  using UsedData = At<ext_words::UnionWords>;
  using InodeBlocks = At<Ext2UsedInodeTableView>;
  using DestData = At<Ext2NonMetadataView>;
  using DestTables = At<Ext2InodeTableView>;
  template <class A, class B>
  using Both = ext_words::BothWords<A, B>;
  template <class A, class B, class C>
  using Less = ext_words::LessWords<A, B, C>;

  // Sets the bounds below for the present number of taken positions.
  void UpdateUseBounds();
  // Whether destination data block dn is in use once the copy is done (as
  // DestBlockIsUsed answers, after UpdateUseBounds): a moved or kept block,
  // or a free or vacated position that a moved or allocated block takes.
  bool DestDataIsUsed(uint32_t dn) const;
  // DestDataIsUsed for destination blocks dn to dn + 63 as one word (bit k:
  // block dn + k), with the destination data blocks among them in `data`.
  uint64_t DestDataUsedBits(uint64_t dn, uint64_t& data) const;

  // The classes of positions, in the order they are built.
  Both<UsedData, DestTables> used_on_tables_set;
  Both<InodeBlocks, DestTables> inodes_on_tables_set;
  Both<InodeBlocks, DestData> inodes_on_data_set;
  Less<UsedData, DestData, DestTables> used_on_metadata_set;
  Less<InodeBlocks, DestData, DestTables> inodes_on_metadata_set;
  Less<DestData, UsedData, InodeBlocks> free_data_set;
  Less<DestTables, UsedData, InodeBlocks> free_tables_set;

  std::unique_ptr<CountedBitmap<Both<UsedData, DestTables>>> used_on_tables;
  std::unique_ptr<CountedBitmap<Both<InodeBlocks, DestTables>>> inodes_on_tables;
  std::unique_ptr<CountedBitmap<Both<InodeBlocks, DestData>>> inodes_on_data;
  std::unique_ptr<CountedBitmap<Less<UsedData, DestData, DestTables>>> used_on_metadata;
  std::unique_ptr<CountedBitmap<Less<InodeBlocks, DestData, DestTables>>> inodes_on_metadata;
  std::unique_ptr<CountedBitmap<Less<DestData, UsedData, InodeBlocks>>> free_data;
  std::unique_ptr<CountedBitmap<Less<DestTables, UsedData, InodeBlocks>>> free_tables;

  uint32_t used_on_tables_count = 0;
  uint32_t inodes_on_tables_count = 0;
  uint32_t inodes_on_data_count = 0;
  uint32_t inodes_on_metadata_count = 0;
  uint32_t free_data_count = 0;
  uint32_t used_on_metadata_count = 0;
  uint32_t moved_to_free_count = 0;

  // The old-to-new map of the blocks that move, built from the classes once
  // they are counted (BuildPositionClasses).
  std::unique_ptr<Ext2MovedBlocks> moved;

  std::unique_ptr<Ext2InodeIndexView> index_view;
  std::unique_ptr<CountedBitmap<Ext2InodeIndexView>> inode_indexes;
  uint32_t filled_inode_bound = 0;

  // AllocateBlocks: the rank cursor, whether it moved on to vacated
  // inode-table positions, and how many blocks it gave out.
  uint32_t alloc_cursor = kNoBlock32;
  bool alloc_on_vacated = false;
  uint32_t allocated = 0;

  // DestInodeIsUsed: the internal index of the first inode of the last
  // destination inode-table block it ranked (the classes do not change
  // once built, so the answer holds for every inode of that block).
  uint32_t ranked_block = kNoBlock32;
  uint64_t ranked_first = 0;
  // RemapInode: the last source inode-table block whose inodes all keep
  // their order in one destination block, and that block's first inode.
  uint32_t remapped_block = kNoBlock32;
  uint32_t remapped_first = 0;
  // DestBlockIsUsed: the number of destination data positions taken by
  // moved and allocated blocks it last answered for, and from which position
  // on the free-data and inodes-on-data classes are left free under it (the
  // ranks grow with the position, so a rank bound is a position bound).
  uint64_t use_limit = ~uint64_t{0};
  uint32_t free_data_bound = 0;
  uint32_t inodes_on_data_bound = 0;
  // InodeInt2Src: the last internal inode-table block it resolved and the
  // source inode-table block (by table index) that block stands for.
  uint32_t resolved_block = kNoBlock32;
  uint32_t resolved_source = 0;

  // Destination blocks given back after the copy (surplus nodes of rebuilt trees), sorted.
  std::vector<uint32_t> released;

  // The file type of every source inode by its mode (when the file-type
  // byte of directory entries must be filled), indexed by source inode index.
  std::vector<uint8_t> file_types;
};

}  // namespace resizer
