// The Ext3 processor (type 5, the Ext2 processor with a journal) and the Ext4 processor (type 4).
#pragma once

#include "fs/ext/ext2_processor.h"

namespace resizer {

// Ext2 with a JBD journal: its own type id and feature rules, everything else inherited.
class Ext3fsProcessor : public Ext2fsProcessor {
 public:
  uint32_t GetFSType() const override { return kFSExt3; }
  bool HasUnsupportedFeatures() const override;
  // InvalidFileSystem for unsupported features and for a volume the Ext2
  // processor takes (no journal and no recovery flag).
  void CheckFeatures() const override;
};

// ---------------------------------------------------------------------------
// Ext4fsProcessor
//
// Ext3 plus the ext4 additions it recognises: 64-bit descriptors and counts
// (a value above 32 bits reads as 0xFFFFFFFF, so range checks fail),
// descriptor checksums, flex groups, huge files and extent-mapped inodes (the
// journal file's map). Its allocation structures are not read yet.
// ---------------------------------------------------------------------------
class Ext4fsProcessor : public Ext3fsProcessor {
 public:
  uint32_t GetFSType() const override { return kFSExt4; }
  bool IsBlockSizeUnsupported() const override;
  uint32_t GetBlocksCount() const override;
  uint32_t GetFreeBlocksCount() const override;
  uint32_t GetReservedBlocksCount() const override;
  void SetBlocksCount(uint32_t value) override;
  void SetFreeBlocksCount(uint32_t value) override;
  void SetReservedBlocksCount(uint32_t value) override;
  bool IsBlocksPerGroupInvalid() const override;
  bool IsInodesPerGroupInvalid() const override;
  bool HasUnsupportedFeatures() const override;
  // ErrorInSuperblock 0x7000A for unsupported features; InvalidFileSystem for
  // a volume the Ext3 processor takes.
  void CheckFeatures() const override;
  void LoadFeatureFlags() override;
  void ReadGroupDescriptors() override;
  void RefreshGroupDescriptorsFromJournal() override;
  uint32_t GetGroupsPerFlex() const override;
  uint32_t GetGroupDescriptorSize() const override;
  bool IsGroupInodesUninit(uint32_t g) const override;
  bool IsGroupBlocksUninit(uint32_t g) const override;
  bool IsGroupInodeTableZeroed(uint32_t g) const override;
  uint32_t GetGroupBlockBitmapBlock(uint32_t g) const override;
  uint32_t GetGroupInodeBitmapBlock(uint32_t g) const override;
  uint32_t GetGroupInodeTableBlock(uint32_t g) const override;
  uint32_t GetGroupFreeBlocksCount(uint32_t g) const override;
  uint32_t GetGroupFreeInodesCount(uint32_t g) const override;
  uint32_t GetGroupUsedDirsCount(uint32_t g) const override;
  // Setters: a block must lie below the block count ("Internal error: invalid
  // block"), counts within their group's limits; high halves are written as 0
  // (blocks) or the count's upper 16 bits (counts).
  void SetGroupBlockBitmapBlock(uint32_t g, uint32_t block) override;
  void SetGroupInodeBitmapBlock(uint32_t g, uint32_t block) override;
  void SetGroupInodeTableBlock(uint32_t g, uint32_t block) override;
  void SetGroupFreeBlocksCount(uint32_t g, uint32_t value) override;
  void SetGroupFreeInodesCount(uint32_t g, uint32_t value) override;
  void SetGroupUsedDirsCount(uint32_t g, uint32_t value) override;
  void SetGroupInodeTableTail(uint32_t g, uint32_t count);
  // With descriptor checksums and changed descriptors: the uninitialised
  // flags, the never-used inode tail and the checksum of every group.
  void UpdateGroupChecksums() override;
  void MapInodeBlocks(const uint8_t* inode, uint32_t count, std::vector<uint32_t>& out) override;
  void GetPartitionInformation(PartitionInformation& record) override;

  // The descriptor checksum of group g.
  uint16_t CalculateGroupChecksum(uint32_t g, const uint8_t* descriptor) const;
  // Stored checksums (with descriptor checksums) and group 0's flags; CorruptGroupDescriptor.
  void VerifyGroupDescriptors() const;

 protected:
  uint8_t* GetGroupDescriptorForUpdate(uint32_t g) override;

 private:
  bool checksums_pending_ = false;
  bool large_block_count_seen_ = false;
};

}  // namespace resizer
