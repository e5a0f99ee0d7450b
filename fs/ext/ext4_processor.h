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
// descriptor checksums and flex groups (kept by the volume, ExtVolume), huge
// files and extent-mapped inodes (the
// journal file's map). Unsupported features are refused with
// ErrorInSuperblock 0x7000A naming them.
// ---------------------------------------------------------------------------
class Ext4fsProcessor : public Ext3fsProcessor {
 public:
  // The volume's descriptor checksums; the walker's Ext4 scheme (Ext4InodeWalker).
  Ext4fsProcessor() {
    volume_.set_descriptor_checksums(true);
    volume_.set_flex_groups(true);
    walker_ = std::make_unique<Ext4InodeWalker>(block_access_);
  }
  uint32_t GetFSType() const override { return kFSExt4; }
  const ext::ProcessorRules& Rules() const override { return ext::kExt4Rules; }
  // As ext2, plus the large-block-count marker.
  void GetPartitionInformation(PartitionInformation& record) override;
  void SetPartitionInformation(const PartitionInformation& record) override;

  // ---- inodes (the walker's Ext4 scheme, ext4_extents.h) ----
  Ext4InodeWalker& extent_walker() { return static_cast<Ext4InodeWalker&>(*walker_); }
  const Ext4InodeWalker& extent_walker() const { return static_cast<const Ext4InodeWalker&>(*walker_); }
  bool large_block_count_seen() const { return extent_walker().large_block_count_seen(); }

  // ---- flex groups (the volume's, ext4_groups.cpp) ----
  // The volume's flex metadata list f, the descriptors loaded first.
  const BlockRangeList& GetFlexMetadataList(uint32_t f) {
    volume_.EnsureGroupDescriptors();
    return volume_.GetFlexMetadataList(f);
  }
};

}  // namespace resizer
