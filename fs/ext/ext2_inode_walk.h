// The inode visitors of the Ext2 processor: the block-visitor counters, the inode processor that validates one inode and walks it, and the free-block visitors (the check's are in ext_check.cpp).
#pragma once

#include "fs/ext/ext2_processor.h"
#include "fs/ext/ext_name_set.h"

#include <cstdint>
#include <cstring>
#include <string>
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
}  // namespace ext

// ---------------------------------------------------------------------------
// InodeBlocksProcessor: the visitor of one inode's blocks in file order.
// The feeders (AddDataBlock ...) are called by Ext2fsProcessor::WalkInodeBlocks
// only; they keep the three counters. Lives on its creator's stack for one inode.
// ---------------------------------------------------------------------------
class Ext2fsProcessor::InodeBlocksProcessor {
 public:
  virtual ~InodeBlocksProcessor() = default;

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
  static uint32_t Clamp(uint64_t v) { return ext::Clamp32(v); }
  uint32_t position_ = 0;
  uint32_t total_blocks_ = 0;
  uint32_t data_blocks_ = 0;
  uint32_t mapping_level_ = 0;
  bool extent_uninitialized_ = false;
};

// ---------------------------------------------------------------------------
// InodeLocationProcessor: records an inode's data blocks in a BlockRangeList
// (data blocks appended at the position, extents inserted as ranges with
// their uninitialised mark); mapping blocks are not recorded. With `check`, a
// block or run beyond the block count (or wrapping past 2^32) is
// InvalidBlockList. Ext2fsProcessor::CollectInodeBlocks runs it.
// ---------------------------------------------------------------------------
class Ext2fsProcessor::InodeLocationProcessor : public InodeBlocksProcessor {
 public:
  InodeLocationProcessor(Ext2fsProcessor& processor, BlockRangeList& list, bool check)
      : processor_(processor), list_(list), check_(check) {}
  void ProcessBlock(uint32_t block, bool mapping) override;
  void ProcessRun(uint32_t first, uint32_t count) override;

 protected:
  Ext2fsProcessor& processor_;
  BlockRangeList& list_;
  bool check_;
};

// ---------------------------------------------------------------------------
// IndirectsBuilder: lays out the mapping blocks of an inode over a
// BlockRangeList into given blocks. Build fills the inode's 60-byte block
// area and hands each finished mapping block to ProcessBlock (through
// WriteMappingBlock, which keeps the counters), which writes it (one block,
// through FSProcessor::WriteBlockList) unless the builder is a dry run. Lives on its creator's stack for one inode.
// ---------------------------------------------------------------------------
class Ext2fsProcessor::IndirectsBuilder : public InodeBlocksProcessor {
 public:
  IndirectsBuilder(Ext2fsProcessor& processor, uint8_t* inode, const BlockRangeList& list, bool dry_run);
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
  Ext2fsProcessor& processor_;
  bool dry_run_;
  AlignedBuffer write_buffer_;
};

// The block-map builder: twelve direct pointers, then single, double and
// triple indirect blocks (a list that is not sparse; "Internal error:
// unsupported for sparse files" otherwise).
class Ext2fsProcessor::LegacyIndirectsBuilder : public IndirectsBuilder {
 public:
  LegacyIndirectsBuilder(Ext2fsProcessor& processor, uint8_t* inode, const BlockRangeList& list, bool dry_run);
  uint32_t GetIndirectBlocksNeeded() const override { return needed_; }
  void Build(const uint32_t* blocks, uint32_t count) override;

 private:
  uint32_t needed_;
};

// ---------------------------------------------------------------------------
// InodeProcessor: a block visitor bound to one inode of the volume. Process
// validates the inode by index, kind and fields, walks its blocks and
// compares the count with i_blocks. `mode`: 1 marked in use in the inode
// bitmap, 2 an orphan to delete that is not marked, 0 neither.
// ---------------------------------------------------------------------------
class Ext2fsProcessor::InodeProcessor : public InodeBlocksProcessor {
 public:
  InodeProcessor(Ext2fsProcessor& processor, ext::InodeIndex index, uint32_t mode, const uint8_t* inode)
      : processor_(processor), index_(index), mode_(mode), inode_(inode) {}
  void ProcessBlock(uint32_t, bool) override {}
  virtual void StartInode() {}
  virtual void FinishInode() {}
  void Process();

 protected:
  ext::InodeView View() const { return ext::InodeView(inode_); }
  uint32_t FileType() const { return View().mode() & 0xF000u; }
  bool HasAcl() const { return processor_.GetInodeFileAcl(inode_) != 0; }

  Ext2fsProcessor& processor_;
  ext::InodeIndex index_;
  uint32_t mode_;
  const uint8_t* inode_;
};

// Data blocks leave block bitmap A; mapping blocks keep their marks.
class Ext2fsProcessor::FreeLeafsInodeProcessor : public InodeProcessor {
 public:
  FreeLeafsInodeProcessor(Ext2fsProcessor& p, ext::InodeIndex i, const uint8_t* inode) : InodeProcessor(p, i, 1, inode) {}
  void ProcessBlock(uint32_t block, bool mapping) override;
};

// Data blocks leave A, mapping blocks leave B.
class Ext2fsProcessor::FreeBlocksInodeProcessor : public InodeProcessor {
 public:
  FreeBlocksInodeProcessor(Ext2fsProcessor& p, ext::InodeIndex i, const uint8_t* inode) : InodeProcessor(p, i, 1, inode) {}
  void ProcessBlock(uint32_t block, bool mapping) override;
};

namespace ext {
// Whether `bytes` hold a target of `length`: that many non-zero bytes, then a zero.
bool IsProperLinkTarget(const uint8_t* bytes, uint32_t length, uint32_t room);
}  // namespace ext

}  // namespace resizer
