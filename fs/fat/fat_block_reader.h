// FatBlockReader: the blocks of one FAT volume read for a copy or resize (their numbering, the state of a source sector
// range, the pass that hands them out in chain order, their reading), and FatBlockHandOut, what a resizer reads of any
// FAT copy source's blocks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "engine/bitmap.h"
#include "engine/counted_bitmap.h"
#include "engine/number_array.h"

namespace Fdisk {
class SimpleDisk;
}

namespace resizer {

class FATProcessor;
class FATSourceProcessor;
class FSProcessor;
class FatBlockPlaces;
class FatTable;

// ---------------------------------------------------------------------------
// FatBlockRatios
//
// How a source's clusters become the blocks of a copy or resize into a
// destination of another cluster size: split ratio s (source / destination
// cluster size, else 1), group ratio g (destination / source, else 1) and the
// destination's type id (0: no destination yet, the source's own type
// stands). A value: the plan of one copy, held by the hand-out that reads it.
// ---------------------------------------------------------------------------
struct FatBlockRatios {
  uint32_t split = 1;
  uint32_t group = 1;
  uint32_t other_type = 0;
};

// The ratios of a source of `source_sectors_per_cluster` sectors per cluster
// and `source_used` used clusters against a destination of
// `destination_sectors_per_cluster` of type `destination_type`: the cluster
// sizes must divide each other and the block numbers fit 32 bits, else
// ResizeImpossible. Reads and writes nothing.
FatBlockRatios FatBlockRatiosFor(uint32_t source_sectors_per_cluster, uint32_t source_used,
                                 uint32_t destination_sectors_per_cluster, uint32_t destination_type);
// ---------------------------------------------------------------------------
// FatCopyTarget
//
// The destination side a copy's blocks are planned against: its cluster
// size, its type id and its disk (null when the layout is only planned),
// and the 11-byte label the root of the copy carries (null: the source
// volume's own label). A value the destination hands the source's hand-out;
// the source is not written.
// ---------------------------------------------------------------------------
struct FatCopyTarget {
  uint32_t sectors_per_cluster = 1;
  uint32_t type = 0;
  const Fdisk::SimpleDisk* disk = nullptr;
  const uint8_t* label = nullptr;
};

// The list entries a fixed root of `root_entries` entries occupies when moved
// as a unit from a volume of `sectors_per_cluster` under `ratios`.
uint32_t FatRootBlockCount(const FatBlockRatios& ratios, uint32_t root_entries, uint32_t sectors_per_cluster,
                           uint32_t sector_size);

// ---------------------------------------------------------------------------
// FatListEntry
//
// One entry of a block list as a hand-out writes it, kept as one 32-bit word
// in the lists: a block number, a filler (the rest of a destination cluster
// or of the root's unit), or the start of a fixed root directory. The words
// from 0xFFFFFFFD on are no block numbers (a numbering stops below them).
// ---------------------------------------------------------------------------
class FatListEntry {
 public:
  static constexpr FatListEntry Block(uint32_t block) { return FatListEntry(block); }
  static constexpr FatListEntry Filler() { return FatListEntry(kFillerWord); }
  static constexpr FatListEntry FixedRoot() { return FatListEntry(kFixedRootWord); }
  // The entry a list word holds.
  static constexpr FatListEntry Of(uint32_t word) { return FatListEntry(word); }

  constexpr uint32_t word() const { return word_; }
  constexpr bool is_block() const { return word_ < kFirstMarkerWord; }
  constexpr std::optional<uint32_t> block() const {
    return is_block() ? std::optional<uint32_t>(word_) : std::nullopt;
  }
  constexpr bool is_filler() const { return word_ == kFillerWord; }
  constexpr bool is_fixed_root() const { return word_ == kFixedRootWord; }
  constexpr bool operator==(FatListEntry other) const { return word_ == other.word(); }
  constexpr bool operator!=(FatListEntry other) const { return word_ != other.word(); }

 private:
  static constexpr uint32_t kFillerWord = 0xFFFFFFFFu;
  static constexpr uint32_t kFixedRootWord = 0xFFFFFFFEu;
  static constexpr uint32_t kFirstMarkerWord = 0xFFFFFFFDu;
  constexpr explicit FatListEntry(uint32_t word) : word_(word) {}
  uint32_t word_;
};

// ---------------------------------------------------------------------------
// FatBlockHandOut
//
// The blocks of a copy or resize source as its resizer reads them. A block
// is a destination-cluster-sized piece of a source cluster (split ratio s =
// source / destination cluster size), one cluster (equal sizes), or up to g
// consecutive clusters of one chain from a block head (group ratio g =
// destination / source cluster size); the ratios are the source's, set when
// the destination was planned.
//
// A pass: Start, then NextBlocks until it gives 0; every block is handed out
// at most once per pass. Block-list entries are FatListEntry words. Range states
// are the FATSourceProcessor::kRange* flags. A plain volume's hand-out is a
// FatBlockReader; a merge's a FatMergeHandOut over the hand-outs of its
// volumes (fat_merge_processor.h), each opened with its plan
// (OpenBlockHandOut). Not safe for concurrent use.
// ---------------------------------------------------------------------------
class FatBlockHandOut {
 public:
  virtual ~FatBlockHandOut() = default;

  // The processor the source's blocks are read from (the engine mover's
  // source side; only read), its disk and its cluster size.
  virtual FSProcessor& source_processor() const = 0;
  virtual Fdisk::SimpleDisk* disk() const = 0;
  virtual uint32_t sectors_per_block() const = 0;
  // Builds the block numbering (chain heads, block heads, block map) once.
  virtual void Number() = 0;
  // Blocks of the numbering (at least 1 once numbered), and split ratio x
  // used clusters.
  virtual uint32_t numbered_blocks() const = 0;
  virtual uint32_t used_blocks() const = 0;
  // The list entries the root directory occupies when moved as a unit.
  virtual uint32_t RootBlockCount() const = 0;
  // The block number of a block head's table index; the table index of
  // block `block`'s head; the next block of `block`'s chain (none at its end).
  virtual uint32_t FirstBlockIndex(uint32_t table_index) const = 0;
  virtual uint32_t BlockHead(uint32_t block) const = 0;
  virtual std::optional<uint32_t> NextBlock(uint32_t block) const = 0;
  // The root directory's first block; none for a fixed root.
  virtual std::optional<uint32_t> RootFirstBlock() const = 0;
  // The block number whose data starts at the used cluster index `cluster`
  // of the source's first volume; none for a free cluster, a cluster inside
  // a block or before the numbering.
  virtual std::optional<uint64_t> BlockStartingAt(uint32_t cluster) const = 0;

  // The state of `count` sectors from absolute `start`.
  virtual uint32_t RangeState(uint64_t start, uint32_t count) const = 0;
  // Marks the block that starts at absolute `sector` placed and gives its
  // list entry; none when no exact block starts there.
  virtual std::optional<uint32_t> PlaceExactBlock(uint64_t sector) = 0;
  // Starts a pass, constrained by `destination` on the same disk or not
  // (the destination is only looked at: its range states).
  virtual void Start(const FATProcessor* destination) = 0;
  // Writes up to `capacity` entries of the next blocks to `list`; the root
  // directory's list position goes to `root_position` (none: not in this
  // batch). 0 at the end of the pass. A `destination` asks for the
  // constrained phase (only the blocks whose place there is free).
  virtual uint32_t NextBlocks(const FATProcessor* destination, uint32_t* list, uint32_t capacity,
                              std::optional<uint32_t>& root_position) = 0;
  // The absolute sector of the cluster at the block cursor.
  virtual uint64_t CopyPosition() const = 0;
  // Reads the blocks of `count` list entries into `buffer` (sector-aligned),
  // one after the other, directories converted for the destination through `map`.
  void ReadBlocks(uint8_t* buffer, const uint32_t* list, uint32_t count, const FatBlockPlaces& map) {
    ReadBlocksAt(buffer, list, count, 0, &map, 0, 0);
  }
  // ReadBlocks with `block_offset` (this source's first block number in a
  // shared numbering) and a map indexed by block number + `map_offset`
  // (null: first clusters kept); directory entries naming the source's root
  // receive `root_cluster` (0, or the cluster of the folder a merge makes of
  // that root).
  virtual void ReadBlocksAt(uint8_t* buffer, const uint32_t* list, uint32_t count, uint32_t block_offset,
                            const FatBlockPlaces* map, uint32_t map_offset, uint32_t root_cluster) = 0;
  // Reads min(count, reserved sectors) sectors from the start of the
  // source's first volume.
  virtual void ReadBootArea(uint32_t count, uint8_t* buffer) = 0;
};

// ---------------------------------------------------------------------------
// FatBlockReader
//
// The blocks of one FAT volume (`volume`, read and walked, with the ratios of
// its counterpart set): the volume's layout and table are only read; the
// reader keeps the numbering and a pass's state (cursor, placed blocks, the
// pieces over free destination space). The one change it makes to the
// volume: the directory bits are sized to the table when no walk sized them.
// Not safe for concurrent use.
//
// The numbering (fat_blocks.cpp):
//  1. chain heads: every table index without a predecessor whose chain is
//     valid; two predecessors of one cluster, or a bad or invalid cluster
//     that is some chain's successor, cannot be inverted;
//  2. group ratio 1: the block map gives every directory cluster the rank
//     of its chain's first directory cluster (directories travel whole);
//  3. group ratio g > 1: members 1, g+1, 2g+1 ... of every chain head block
//     heads; the block map gives every cluster its block number, a
//     directory chain keeping the number of its first block throughout.
//
// A pass (fat_block_reader.cpp):
//  1. Start clears the placed-blocks bitmap; with a destination on the same
//     disk and source clusters split into pieces it also notes the pieces
//     whose destination position is free space there;
//  2. NextBlocks walks the table indexes from the block cursor: a directory
//     travels as one unit (its whole chain), a file block of a group of
//     clusters as one unit, a split file cluster piece by piece;
//  3. every block is handed out at most once per pass.
// ---------------------------------------------------------------------------
class FatBlockReader final : public FatBlockHandOut {
 public:
  // A reader with `ratios` of its own (a copy's plan); the volume's own
  // reader starts with none (1, 1) and takes them from SetRatios, and counts
  // the volume's own root entries and label. A copy's reader holds
  // `root_entries` root entries (the volume's count, or more when a merge
  // adds entries to it) and makes the root's label entry `copy_label`
  // (null: the volume's own label).
  explicit FatBlockReader(FATProcessor& volume, const FatBlockRatios& ratios = {});
  FatBlockReader(FATProcessor& volume, const FatBlockRatios& ratios, uint32_t root_entries, const uint8_t* copy_label);
  FatBlockReader(const FatBlockReader&) = delete;
  FatBlockReader& operator=(const FatBlockReader&) = delete;

  FSProcessor& source_processor() const override;
  Fdisk::SimpleDisk* disk() const override;
  uint32_t sectors_per_block() const override;
  void Number() override;
  uint32_t numbered_blocks() const override { return numbered_blocks_; }
  uint32_t used_blocks() const override;
  uint32_t RootBlockCount() const override;
  uint32_t FirstBlockIndex(uint32_t table_index) const override;
  uint32_t BlockHead(uint32_t block) const override;
  std::optional<uint32_t> NextBlock(uint32_t block) const override;
  std::optional<uint32_t> RootFirstBlock() const override;
  std::optional<uint64_t> BlockStartingAt(uint32_t cluster) const override;

  uint32_t RangeState(uint64_t start, uint32_t count) const override;
  std::optional<uint32_t> PlaceExactBlock(uint64_t sector) override;
  void Start(const FATProcessor* destination) override;
  uint32_t NextBlocks(const FATProcessor* destination, uint32_t* list, uint32_t capacity,
                      std::optional<uint32_t>& root_position) override;
  uint64_t CopyPosition() const override;
  void ReadBlocksAt(uint8_t* buffer, const uint32_t* list, uint32_t count, uint32_t block_offset,
                    const FatBlockPlaces* map, uint32_t map_offset, uint32_t root_cluster) override;
  void ReadBootArea(uint32_t count, uint8_t* buffer) override;

  const FatBlockRatios& ratios() const { return ratios_; }
  // The root's entries in the copy and the 11-byte label its label entry
  // carries.
  uint32_t root_entries() const;
  const uint8_t* copy_label() const;
  // Takes new ratios and drops the numbering.
  void SetRatios(const FatBlockRatios& ratios) {
    ratios_ = ratios;
    Forget();
  }
  // The blocks of the used clusters: split ratio x used clusters.
  uint32_t BlockCount() const;
  // Drops the numbering (the table or the ratios changed).
  void Forget() {
    block_view_.reset();
    TakeFigures();
  }
  // The block number the block map gives table index `i` (with group ratio
  // 1: directory rank `i`); none when it has none.
  std::optional<uint32_t> BlockMapValue(uint32_t i) const {
    const uint32_t word = block_map_.Get(i);
    return word >= kFirstNumberWord ? std::optional<uint32_t>(word - kFirstNumberWord) : std::nullopt;
  }

 private:
  // The unit NextBlocks moves for table index t: its first table index, its
  // clusters and used sectors; `single` for a file cluster handed out piece
  // by piece.
  struct BlockSpan {
    uint32_t start = 0;
    uint32_t clusters = 0;
    uint64_t sectors = 0;
    bool single = false;
  };
  BlockSpan GetBlockSpan(uint32_t t) const;
  // The volume's figures the numbering and a pass read at every block, held
  // here so that a loop reads them once: taken when the numbering is built
  // or dropped, when a pass starts and at each batch (the ratios change only
  // through SetRatios, which drops the numbering).
  struct Figures {
    uint32_t spc = 1;  // sectors per cluster
    uint32_t s = 1;    // split ratio
    uint32_t g = 1;    // group ratio
    uint32_t b = 1;    // sectors per block: spc / s
    const FatTable* table = nullptr;
    const Bitmap* directories = nullptr;
  };
  void TakeFigures();
  bool IsPlaced(uint64_t block) const { return block < placed_.End() && placed_.Test(static_cast<uint32_t>(block)); }
  // The block map while it is built: each entry a block number, or a head
  // whose block is not numbered yet, or nothing.
  enum class MapState : uint32_t { None = 0, ChainHead = 1, BlockHead = 2, Numbered = 3 };
  MapState StateOf(uint32_t i) const {
    const uint32_t word = block_map_.Get(i);
    return word >= kFirstNumberWord ? MapState::Numbered : static_cast<MapState>(word);
  }
  void SetBlockNumber(uint32_t i, uint32_t block) { block_map_.Set(i, block + kFirstNumberWord); }
  void MarkUnnumbered(uint32_t i, MapState head) { block_map_.Set(i, static_cast<uint32_t>(head)); }
  // A block number that BlockMapValue does not give: an internal error.
  uint32_t NumberedBlock(uint32_t i) const;
  // The map's words: the states below, then block numbers from this one on.
  static constexpr uint32_t kFirstNumberWord = static_cast<uint32_t>(MapState::Numbered);

  FATProcessor& volume_;
  FatBlockRatios ratios_;
  std::optional<uint32_t> root_entries_;  // none: the volume's own count
  std::optional<std::array<uint8_t, 11>> copy_label_;  // none: the volume's own label
  Figures f_;

  // The numbering.
  Bitmap block_heads_;                                 // per table index
  std::unique_ptr<CountedBitmap<Bitmap>> block_view_;  // over block_heads_ (or the directory clusters)
  NumberArray block_map_;                              // per table index (or directory rank): MapState words
  uint32_t numbered_blocks_ = 0;

  // A pass.
  enum class Pass { Idle, Started, Unconstrained };  // Unconstrained: the phase without a destination
  Pass pass_ = Pass::Idle;
  Bitmap placed_;     // per block: handed out or mapped in this pass
  Bitmap over_free_;  // per piece: its destination position is free space there
  uint32_t block_cursor_ = 0;
};

// The hand-out a copy or resize from `source` into `target` reads: a reader
// of its own over a plain volume, the merge's hand-out over a merge
// (FATSourceProcessor::OpenHandOut), each holding the plan it was opened
// with; null for a source that hands its blocks out itself
// (FATSourceProcessor::hand_out). ResizeImpossible when the cluster sizes do
// not suit each other. The source is not written.
std::unique_ptr<FatBlockHandOut> OpenBlockHandOut(FATSourceProcessor& source, const FatCopyTarget& target);
// A plain volume's reader for `target`, its root holding `root_entries`
// entries in the copy (FatBlockRatiosFor's refusals).
std::unique_ptr<FatBlockReader> OpenVolumeReader(FATProcessor& volume, const FatCopyTarget& target,
                                                 uint32_t root_entries);

}  // namespace resizer
