// The Ext4 processor (type 4): Ext3 plus 64-bit fields, descriptor checksums, flex groups and extent-mapped files.
#pragma once

#include "fs/ext/ext3_processor.h"
#include "fs/ext/ext4_extents.h"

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
  // The volume's descriptor checksums; the walker's Ext4 scheme (Ext4InodeWalker).
  Ext4fsProcessor() {
    volume_.set_descriptor_checksums(true);
    walker_ = std::make_unique<Ext4InodeWalker>(block_access_);
  }
  uint32_t GetFSType() const override { return kFSExt4; }
  const ext::ProcessorRules& Rules() const override { return ext::kExt4Rules; }
  uint32_t GetDefaultFeatureFlags() const override {
    return Ext3fsProcessor::GetDefaultFeatureFlags() | ext::kFeatGdtCsum | ext::kFeatExtents | ext::kFeatFlexBg;
  }
  // As ext2, plus the large-block-count marker.
  void GetPartitionInformation(PartitionInformation& record) override;
  void SetPartitionInformation(const PartitionInformation& record) override;

  // ---- inodes (the walker's Ext4 scheme, ext4_extents.h) ----
  Ext4InodeWalker& extent_walker() { return static_cast<Ext4InodeWalker&>(*walker_); }
  const Ext4InodeWalker& extent_walker() const { return static_cast<const Ext4InodeWalker&>(*walker_); }
  bool large_block_count_seen() const { return extent_walker().large_block_count_seen(); }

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

 private:
  // Every flex metadata range by physical start: its flex group and logical position.
  struct FlexRange {
    uint32_t physical, count, flex, logical;
  };
  // From the loaded descriptors; the lists and the index are a cache.
  void BuildFlexMetadata() const;
  const FlexRange* FindFlexRange(uint32_t block) const;

  mutable std::vector<BlockRangeList> flex_lists_;  // one per flex group, empty until first use
  mutable std::vector<FlexRange> flex_index_;       // sorted by physical start
  mutable std::optional<uint64_t> flex_epoch_;      // the descriptor epoch they were built from
};

}  // namespace resizer
