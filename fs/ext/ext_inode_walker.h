// The ext inode walker: one inode's blocks in file order through its block map or extent tree, the counts and builders of those maps, and the visitor every reader of an inode's blocks derives from.
#pragma once

#include "engine/buffers.h"
#include "fs/ext/ext_block_access.h"
#include "fs/ext/ext_block_map.h"
#include "fs/ext/ext_block_range_list.h"
#include "fs/ext/ext_structures.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace resizer {

namespace ext {

// A private copy of one inode's bytes for a walk's visitor: on the stack for
// the usual inode sizes, on the heap for larger ones.
class InodeCopy {
 public:
  InodeCopy(const uint8_t* inode, uint32_t size) {
    if (size > sizeof(local_)) {
      heap_.assign(inode, inode + size);
      data_ = heap_.data();
    }
    std::memcpy(data_, inode, size);
  }
  InodeCopy(const InodeCopy&) = delete;
  InodeCopy& operator=(const InodeCopy&) = delete;
  uint8_t* data() { return data_; }

 private:
  uint8_t local_[1024];
  std::vector<uint8_t> heap_;
  uint8_t* data_ = local_;
};

// ---------------------------------------------------------------------------
// InodeBlockVisitor: the visitor of one inode's blocks in file order.
// The feeders (AddDataBlock ...) are called by ExtInodeWalker::WalkInodeBlocks
// only; they keep the three counters. Lives on its creator's stack for one inode.
// ---------------------------------------------------------------------------
class InodeBlockVisitor {
 public:
  virtual ~InodeBlockVisitor() = default;

  // `mapping`: an indirect block or extent node rather than a data block.
  virtual void ProcessBlock(uint32_t block, bool mapping) = 0;
  // ProcessBlock for each block of the run, position advancing by one per
  // block and restored afterwards.
  virtual void ProcessRun(uint32_t first, uint32_t count);
  virtual void ProcessAclBlock(uint32_t) {}
  // The map walk met something a reader can go past but a checker does not
  // accept (an extent index whose start is not its child's): check visitors
  // record it, other visitors ignore it.
  virtual void NoteOddity(const char*) {}
  virtual void ProcessInode(const uint8_t*, uint32_t) {}

  void AddDataBlock(uint32_t block) {
    ProcessBlock(block, false);
    ++position_;
    ++total_blocks_;
    ++data_blocks_;
  }
  void SkipHole(uint64_t count) { position_ = Clamp(position_ + count); }
  // `level`: the mapping block's level (0: it holds data pointers or leaf
  // extents), readable as mapping_level() while ProcessBlock runs.
  void AddIndirectBlock(uint32_t block, uint32_t level = 0) {
    mapping_level_ = level;
    ProcessBlock(block, true);
    ++total_blocks_;
  }
  void AddAclBlock(uint32_t block) {
    ProcessAclBlock(block);
    ++total_blocks_;
  }
  void BeginInode(const uint8_t* inode, uint32_t size) { ProcessInode(inode, size); }
  // Whether ProcessInode wants the inode's bytes (a visitor that leaves it
  // empty answers false, and the walk makes no copy for it).
  virtual bool TakesInodeBytes() const { return true; }
  // A logical start below position is CorruptInode (extents going backwards).
  // `uninitialized` (an extent allocated but never written) is readable as
  // extent_uninitialized() while ProcessRun runs.
  void AddExtent(uint32_t logical, uint32_t physical, uint32_t count, bool uninitialized = false);

  uint32_t position() const { return position_; }
  uint32_t total_blocks() const { return total_blocks_; }
  uint32_t data_blocks() const { return data_blocks_; }
  uint32_t mapping_level() const { return mapping_level_; }
  bool extent_uninitialized() const { return extent_uninitialized_; }

 protected:
  static uint32_t Clamp(uint64_t v) { return Clamp32(v); }
  uint32_t position_ = 0;
  uint32_t total_blocks_ = 0;
  uint32_t data_blocks_ = 0;
  uint32_t mapping_level_ = 0;
  bool extent_uninitialized_ = false;
};

// ---------------------------------------------------------------------------
// LocationVisitor: records an inode's data blocks in a BlockRangeList (data
// blocks appended at the position, extents inserted as ranges with their
// uninitialised mark); mapping blocks are not recorded. With `check`, a block
// or run at or beyond `block_count` (or wrapping past 2^32) is
// InvalidBlockList. ExtInodeWalker::CollectInodeBlocks runs it.
// ---------------------------------------------------------------------------
class LocationVisitor : public InodeBlockVisitor {
 public:
  LocationVisitor(uint32_t block_count, BlockRangeList& list, bool check)
      : block_count_(block_count), list_(list), check_(check) {}
  void ProcessBlock(uint32_t block, bool mapping) override;
  void ProcessRun(uint32_t first, uint32_t count) override;

 protected:
  uint32_t block_count_;
  BlockRangeList& list_;
  bool check_;
};

// One mapping block of an inode as MappingLocationVisitor records it: `leaf`
// when it is an extent node of depth 0.
struct MappingBlockLocation {
  uint32_t block = 0;
  bool leaf = false;
};

// The location visitor that also records every mapping block, in walk
// order, with whether it is an extent leaf node (`extents`: the inode's map
// is an extent tree).
class MappingLocationVisitor : public LocationVisitor {
 public:
  MappingLocationVisitor(uint32_t block_count, BlockRangeList& list, std::vector<MappingBlockLocation>& mapping,
                         bool extents, bool check = true)
      : LocationVisitor(block_count, list, check), mapping_(mapping), extents_(extents) {}
  void ProcessBlock(uint32_t block, bool mapping) override {
    LocationVisitor::ProcessBlock(block, mapping);
    if (mapping) mapping_.push_back({block, extents_ && mapping_level() == 0});
  }

 private:
  std::vector<MappingBlockLocation>& mapping_;
  bool extents_;
};

// ---------------------------------------------------------------------------
// MapBuilderVisitor: lays out the mapping blocks of an inode over a
// BlockRangeList into given blocks. Build fills the inode's 60-byte block
// area and hands each finished mapping block to ProcessBlock (through
// WriteMappingBlock, which keeps the counters), which writes it (one block,
// through FSProcessor::WriteBlockList) unless the builder is a dry run.
// Lives on its creator's stack for one inode.
// ---------------------------------------------------------------------------
class MapBuilderVisitor : public InodeBlockVisitor {
 public:
  MapBuilderVisitor(ExtBlockAccess& volume, uint8_t* inode, const BlockRangeList& list, bool dry_run);
  void ProcessBlock(uint32_t block, bool mapping) override;
  // The mapping blocks Build needs, exactly.
  virtual uint32_t GetIndirectBlocksNeeded() const = 0;
  // Builds the map using `blocks` (GetIndirectBlocksNeeded of them) for the mapping blocks.
  virtual void Build(const uint32_t* blocks, uint32_t count) = 0;

 protected:
  // The block-size buffer a builder fills with one mapping block at a time.
  uint8_t* NodeBuffer() { return write_buffer_.Get(); }
  // Hands the node buffer, as mapping block `block` of `level`, to ProcessBlock.
  void WriteMappingBlock(uint32_t block, uint32_t level) { AddIndirectBlock(block, level); }

  uint8_t* inode_;
  uint32_t block_size_;
  const BlockRangeList& list_;
  ExtBlockAccess& volume_;
  bool dry_run_;
  AlignedBuffer write_buffer_;
};

// The block-map builder: twelve direct pointers, then single, double and
// triple indirect blocks (a list that is not sparse; "Internal error:
// unsupported for sparse files" otherwise).
class BlockMapBuilder : public MapBuilderVisitor {
 public:
  BlockMapBuilder(ExtBlockAccess& volume, uint8_t* inode, const BlockRangeList& list, bool dry_run);
  uint32_t GetIndirectBlocksNeeded() const override { return needed_; }
  void Build(const uint32_t* blocks, uint32_t count) override;

 private:
  uint32_t needed_;
};

}  // namespace ext

// ---------------------------------------------------------------------------
// ExtInodeWalker
//
// The one walker of inode maps on one volume: it feeds an inode's blocks to
// an ext::InodeBlockVisitor in file order (through ext::WalkIndirectBlocks or
// ext::WalkExtents, every block bounded by the volume first), reads the
// inode's block count and attribute block, and counts and builds maps. It
// sees its volume only through ExtBlockAccess: reads through its ReadBlocks
// (the journal overlay), map writes through its WriteBlockList.
//
// The base is ext2's scheme, the block map; Ext4InodeWalker (ext4_extents.h)
// is the Ext4 scheme: extent trees where the inode asks for one, huge files.
// The processor holds one over its block access and hands it out as walker();
// the inode visitors reach the volume through access().
//
// Not safe for concurrent use: one thread of one engine operation.
// ---------------------------------------------------------------------------
class ExtInodeWalker {
 public:
  explicit ExtInodeWalker(ExtBlockAccess& volume) : volume_(volume) {}
  virtual ~ExtInodeWalker() = default;
  ExtInodeWalker(const ExtInodeWalker&) = delete;
  ExtInodeWalker& operator=(const ExtInodeWalker&) = delete;

  // The volume this walker reads and writes.
  ExtBlockAccess& access() { return volume_; }
  const ExtBlockAccess& access() const { return volume_; }

  // The highest link count an inode of this scheme may hold.
  virtual uint32_t MaxLinkCount() const { return 32000; }
  // Whether this inode's map is an extent tree (the Ext4 scheme).
  virtual bool MapsWithExtents(const ext::InodeView&) const { return false; }
  // Feeds one inode's blocks to the visitor in file order (block map or
  // extent tree), after BeginInode with a copy whose access time is zeroed.
  virtual void WalkInodeBlocks(ext::InodeBlockVisitor& visitor, const uint8_t* inode);
  // The map walk of WalkInodeBlocks alone (no BeginInode).
  void WalkInodeMap(ext::InodeBlockVisitor& visitor, const uint8_t* inode);
  // i_blocks in file-system blocks; CorruptInode when it is not a whole number of them.
  virtual uint32_t GetInodeBlockCount(const uint8_t* inode) const;
  // The inode's extended-attribute block (0: none).
  uint32_t GetInodeFileAcl(const uint8_t* inode) const;
  // The physical blocks of an inode's data in file order, `count` of them
  // (the journal file's map); CorruptInode for holes or a short map,
  // InvalidBlockList for a block outside the volume.
  void MapInodeBlocks(const uint8_t* inode, uint32_t count, std::vector<uint32_t>& out);
  // The inode's data blocks (cleared first), InvalidBlockList for a block beyond the volume.
  void CollectInodeBlocks(const uint8_t* inode, BlockRangeList& list);
  // Clears both outputs, then records the inode's data ranges (range-checked)
  // and its mapping blocks in walk order.
  void CollectInodeLocations(BlockRangeList& list, const uint8_t* inode,
                             std::vector<ext::MappingBlockLocation>& mapping);

  // Indirect blocks a block map of n data blocks needs; "Internal error: too
  // many indirect blocks" beyond one triple-indirect block.
  static uint32_t CountIndirectBlocks(uint32_t n, uint32_t block_size);
  // n blocks plus the mapping blocks a file of them needs.
  virtual uint32_t CountBlocksWithIndirects(uint32_t n) const;
  // The list's mapped blocks plus its mapping blocks (ext2: a sparse list is
  // "Internal error: unsupported for sparse files").
  virtual uint32_t CountFileBlocks(const BlockRangeList& list) const;
  // Lays out the inode's map over `list` using `blocks` (exactly as many as
  // the map needs) and writes its mapping blocks unless `dry_run`.
  virtual void BuildIndirectBlocks(uint8_t* inode, const BlockRangeList& list, const uint32_t* blocks, uint32_t count,
                                   bool dry_run);
  // Asked by the inode check when it finishes an inode, with the mapping
  // blocks it found (`present`, beyond data and attribute blocks) and its data
  // blocks: the blocks an Ext4 inode's tree could need beyond its present
  // ones once its extents split (the check sums them). Block maps: none.
  virtual uint32_t ExtraIndexBlocks(uint32_t present, uint32_t data_blocks, const uint8_t* inode) const {
    (void)present, (void)data_blocks, (void)inode;
    return 0;
  }

 protected:
  ExtBlockAccess& volume_;

 private:
  ext::MappedVolume Mapped();
  ext::MappedVolume mapped_volume_;  // Mapped(), kept for WalkInodeMap
};

}  // namespace resizer
