// The Ext4 processor (type 4): Ext3 plus 64-bit fields, descriptor checksums, flex groups and extent-mapped files.
#pragma once

#include "fs/ext/ext3_processor.h"

namespace resizer {

// ---------------------------------------------------------------------------
// Ext4fsProcessor
//
// Ext3 plus the ext4 additions it recognises: 64-bit descriptors and counts
// (a value above 32 bits reads as 0xFFFFFFFF, so range checks fail),
// descriptor checksums, flex groups, huge files and extent-mapped inodes (the
// journal file's map). Unsupported features are refused with
// ErrorInSuperblock 0x7000A naming them.
// ---------------------------------------------------------------------------
class Ext4fsProcessor : public Ext3fsProcessor {
 public:
  uint32_t GetFSType() const override { return kFSExt4; }
  const ext::ProcessorRules& Rules() const override { return ext::kExt4Rules; }
  uint32_t GetDefaultFeatureFlags() const override {
    return Ext3fsProcessor::GetDefaultFeatureFlags() | ext::kFeatGdtCsum | ext::kFeatExtents | ext::kFeatFlexBg;
  }
  bool MapsWithExtents(const ext::InodeView& inode) const override {
    return (inode.flags() & ext::kInodeFlagExtents) != 0;
  }
  void ReadGroupDescriptors() override;
  void RefreshGroupDescriptorsFromJournal() override;
  // With descriptor checksums and changed descriptors: the uninitialised
  // flags, the never-used inode tail and the checksum of every group.
  void UpdateGroupChecksums() override;
  void GetPartitionInformation(PartitionInformation& record) override;

  // The descriptor checksum of group g.
  uint16_t CalculateGroupChecksum(uint32_t g, const uint8_t* descriptor) const;
  // Stored checksums (with descriptor checksums) and group 0's flags; CorruptGroupDescriptor.
  void VerifyGroupDescriptors() const;

 protected:
  uint8_t* GetGroupDescriptorForUpdate(uint32_t g) override;

 private:
  bool checksums_pending_ = false;
};

}  // namespace resizer
