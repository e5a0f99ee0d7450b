// The Ext4 processor (type 4): Ext3 plus 64-bit fields, descriptor checksums, flex groups and extent-mapped files.
#pragma once

#include "fs/ext/ext3_processor.h"

namespace resizer {

// ---------------------------------------------------------------------------
// Ext4fsProcessor
//
// Ext3 plus the ext4 additions it recognises: 64-bit descriptors and counts
// (a value above 32 bits reads as 0xFFFFFFFF, so range checks fail),
// descriptor checksums (kept by the volume, ExtVolume), flex groups, huge
// files and extent-mapped inodes (the
// journal file's map). Unsupported features are refused with
// ErrorInSuperblock 0x7000A naming them.
// ---------------------------------------------------------------------------
class Ext4fsProcessor : public Ext3fsProcessor {
 public:
  Ext4fsProcessor() { volume_.set_descriptor_checksums(true); }
  uint32_t GetFSType() const override { return kFSExt4; }
  const ext::ProcessorRules& Rules() const override { return ext::kExt4Rules; }
  uint32_t GetDefaultFeatureFlags() const override {
    return Ext3fsProcessor::GetDefaultFeatureFlags() | ext::kFeatGdtCsum | ext::kFeatExtents | ext::kFeatFlexBg;
  }
  bool MapsWithExtents(const ext::InodeView& inode) const override {
    return (inode.flags() & ext::kInodeFlagExtents) != 0;
  }
  // As ext2, plus the large-block-count marker.
  void GetPartitionInformation(PartitionInformation& record) override;
  void SetPartitionInformation(const PartitionInformation& record) override;

  // ---- inodes (ext4_groups.cpp) ----
  // The walk of ext2 plus: the extra access-time field zeroed in the
  // visitor's copy too (with the extra-inode-size feature; an extra size
  // beyond the inode is CorruptInode), the large-block-count marker set by
  // a block count of 2^32 sectors or more (huge files), and CorruptInode for
  // an extent-mapped inode on a volume without the extents feature.
  void WalkInodeBlocks(InodeBlocksProcessor& visitor, const uint8_t* inode) override;
  // i_blocks with its high 16 bits: in blocks for a huge file, else in
  // 512-byte units (a whole number of blocks). CorruptInode for a huge flag or
  // high bits without the huge-file feature, and for a count that needs more
  // than 32 bits or is not below the block count.
  uint32_t GetInodeBlockCount(const uint8_t* inode) const override;
  bool large_block_count_seen() const { return large_block_count_; }

  // ---- flex groups (ext4_groups.cpp) ----
  // Flex group f's metadata as a list: its groups' block bitmaps, then their
  // inode bitmaps, then their inode tables (one range per table), at logical
  // positions from 0. "Internal error: flex index out of range" beyond the
  // last flex group. Built on first use from the descriptors, and again
  // after their block locations change (which ends the reference's life).
  const BlockRangeList& GetFlexMetadataList(uint32_t f);
  // With more than one group per flex group, through the flex metadata
  // (a bitmap or inode table placed in any group is found); else the ext2 rule.
  bool IsMetadataBlock(uint32_t block) const override;
  std::optional<uint32_t> GetInodeTableBlockIndex(uint32_t block) const override;

  // ---- extent trees (ext4_extents.cpp) ----
  class ExtentsIndirectsBuilder;
  class InodeLocationProcessorEx;
  // One mapping block of an inode as InodeLocationProcessorEx records it:
  // `leaf` when it is an extent node of depth 0.
  struct MappingBlockLocation {
    uint32_t block = 0;
    bool leaf = false;
  };
  // Index blocks (extent nodes below the root) of a tree over n extents
  // with nodes of `block_size`, exactly the nodes ExtentsIndirectsBuilder
  // writes: 0 while n fits the inode's root (4 extents); the tree depth into
  // `depth` when given.
  static uint32_t IndexBlocksFor(uint32_t n, uint32_t block_size, uint32_t* depth = nullptr);
  // A leaf entry (12 bytes) and its decoded range; a physical start with a
  // non-zero high half reads as 0xFFFFFFFF. EncodeExtent: "Internal error:
  // invalid extent length" for a length above 32768 (32767 uninitialised).
  static BlockRange DecodeExtent(const uint8_t* entry);
  static void EncodeExtent(const BlockRange& extent, uint8_t* entry);
  // The list with every range longer than an extent can be (32768 blocks,
  // 32767 uninitialised) cut into extents of the largest length; `out` is
  // reset first. "Internal error: invalid block" for a range passing 2^32.
  static void SplitIntoExtents(const BlockRangeList& list, BlockRangeList& out);
  // Clears both outputs, then records the inode's data ranges (range-checked)
  // and its mapping blocks in walk order.
  static void CollectInodeLocations(Ext4fsProcessor& processor, BlockRangeList& list, const uint8_t* inode,
                                    std::vector<MappingBlockLocation>& mapping);
  // With the extents feature: n (or the list's mapped blocks) plus the
  // index blocks of a tree over n (the list's range count) extents.
  uint32_t CountBlocksWithIndirects(uint32_t n) const override;
  uint32_t CountFileBlocks(const BlockRangeList& list) const override;
  // An inode with the extents flag gets an extent tree, any other the block map.
  void BuildIndirectBlocks(uint8_t* inode, const BlockRangeList& list, const uint32_t* blocks, uint32_t count,
                           bool dry_run) override;

  // ---- resize support (ext4_resizer.h does the resize) ----
  // For an extent-mapped inode: max(IndexBlocksFor(data blocks), present) -
  // present, the index blocks its tree could need beyond the present ones
  // when every data block became an extent of its own (no tree over those
  // blocks needs more, so a rebuild never takes more than the sum).
  uint32_t ExtraIndexBlocks(uint32_t present, uint32_t data_blocks, const uint8_t* inode) const override;
  // The sum the check gathered over the inode tables.
  uint32_t GetExtraIndexBlocks() const override { return extra_index_blocks_; }

 private:
  // Every flex metadata range by physical start: its flex group and logical position.
  struct FlexRange {
    uint32_t physical, count, flex, logical;
  };
  // From the loaded descriptors; the lists and the index are a cache.
  void BuildFlexMetadata() const;
  const FlexRange* FindFlexRange(uint32_t block) const;

  bool large_block_count_ = false;
  mutable std::vector<BlockRangeList> flex_lists_;  // one per flex group, empty until first use
  mutable std::vector<FlexRange> flex_index_;       // sorted by physical start
  mutable std::optional<uint64_t> flex_epoch_;      // the descriptor epoch they were built from
};

}  // namespace resizer
