// The Ext4 processor's recognition and validation: feature rules, 64-bit fields, descriptor checksums, flex groups and the extent map of the journal file.
#include "fs/ext/ext3_processor.h"

#include "engine/engine_errors.h"

#include <cstring>

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x40100006;

}  // namespace

using namespace ext;

bool Ext4fsProcessor::IsBlockSizeUnsupported() const { return Sb().log_block_size() > 6; }

uint32_t Ext4fsProcessor::GetBlocksCount() const {
  return (feature_word_ & kFeat64Bit) ? NarrowBlockNumber(Sb().blocks_count_lo(), Sb().blocks_count_hi())
                                      : Sb().blocks_count_lo();
}
uint32_t Ext4fsProcessor::GetFreeBlocksCount() const {
  return (feature_word_ & kFeat64Bit)
             ? NarrowBlockNumber(Sb().free_blocks_count_lo(), Sb().free_blocks_count_hi())
             : Sb().free_blocks_count_lo();
}
uint32_t Ext4fsProcessor::GetReservedBlocksCount() const {
  return (feature_word_ & kFeat64Bit) ? NarrowBlockNumber(Sb().r_blocks_count_lo(), Sb().r_blocks_count_hi())
                                      : Sb().r_blocks_count_lo();
}
void Ext4fsProcessor::SetBlocksCount(uint32_t value) {
  Sb().set_blocks_count_lo(value);
  if (feature_word_ & kFeat64Bit) Sb().set_blocks_count_hi(0);
}
void Ext4fsProcessor::SetFreeBlocksCount(uint32_t value) {
  Sb().set_free_blocks_count_lo(value);
  if (feature_word_ & kFeat64Bit) Sb().set_free_blocks_count_hi(0);
}
void Ext4fsProcessor::SetReservedBlocksCount(uint32_t value) {
  Sb().set_r_blocks_count_lo(value);
  if (feature_word_ & kFeat64Bit) Sb().set_r_blocks_count_hi(0);
}

namespace {

bool PerGroupInvalid(uint32_t value, uint32_t log_block) {
  return value == 0 || uint64_t{value} > 8ull * (uint64_t{1024} << (log_block & 31)) || value >= 0x7FFF9;
}

}  // namespace

bool Ext4fsProcessor::IsBlocksPerGroupInvalid() const {
  return PerGroupInvalid(Sb().blocks_per_group(), Sb().log_block_size());
}
bool Ext4fsProcessor::IsInodesPerGroupInvalid() const {
  return PerGroupInvalid(Sb().inodes_per_group(), Sb().log_block_size());
}

bool Ext4fsProcessor::HasUnsupportedFeatures() const {
  const SuperblockView sb = Sb();
  return (sb.feature_compat() & ~0x3Du) != 0 || (sb.feature_incompat() & ~0x3D6u) != 0 ||
         (sb.feature_ro_compat() & ~0x7Bu) != 0;
}

void Ext4fsProcessor::CheckFeatures() const {
  if (HasUnsupportedFeatures())
    throw ErrorInSuperblock(1, kSiteFile, kUnsupportedFSVersionCode, EngineErrorText(kUnsupportedFSVersionCode));
  if (!Ext3fsProcessor::HasUnsupportedFeatures()) throw InvalidFileSystem(2, kSiteFile);
}

void Ext4fsProcessor::LoadFeatureFlags() {
  Ext2fsProcessor::LoadFeatureFlags();
  const SuperblockView sb = Sb();
  if (sb.feature_ro_compat() & kRoCompatHugeFile) feature_word_ |= kFeatHugeFile;
  if (sb.feature_ro_compat() & kRoCompatGdtCsum) feature_word_ |= kFeatGdtCsum;
  if (sb.feature_ro_compat() & kRoCompatDirNlink) feature_word_ |= kFeatDirNlink;
  if (sb.feature_incompat() & kIncompatExtents) feature_word_ |= kFeatExtents;
  if (sb.feature_incompat() & kIncompat64Bit) feature_word_ |= kFeat64Bit;
  if (sb.feature_incompat() & kIncompatFlexBg) feature_word_ |= kFeatFlexBg;
}

uint32_t Ext4fsProcessor::GetGroupsPerFlex() const {
  return (feature_word_ & kFeatFlexBg) ? 1u << (Sb().log_groups_per_flex() & 31) : 1;
}

uint32_t Ext4fsProcessor::GetGroupDescriptorSize() const {
  if ((feature_word_ & kFeat64Bit) == 0) return kDescriptorSize;
  return HasSuperblock() ? Sb().desc_size() : 64;
}

bool Ext4fsProcessor::IsGroupInodesUninit(uint32_t g) const {
  return (feature_word_ & kFeatGdtCsum) && (Descriptor(g).flags() & kBgInodeUninit);
}
bool Ext4fsProcessor::IsGroupBlocksUninit(uint32_t g) const {
  return (feature_word_ & kFeatGdtCsum) && (Descriptor(g).flags() & kBgBlockUninit);
}
bool Ext4fsProcessor::IsGroupInodeTableZeroed(uint32_t g) const {
  return (feature_word_ & kFeatGdtCsum) && (Descriptor(g).flags() & kBgInodeZeroed);
}

uint32_t Ext4fsProcessor::GetGroupBlockBitmapBlock(uint32_t g) const {
  const DescriptorView d = Descriptor(g);
  return NarrowBlockNumber(d.block_bitmap_lo(), d.block_bitmap_hi());
}
uint32_t Ext4fsProcessor::GetGroupInodeBitmapBlock(uint32_t g) const {
  const DescriptorView d = Descriptor(g);
  return NarrowBlockNumber(d.inode_bitmap_lo(), d.inode_bitmap_hi());
}
uint32_t Ext4fsProcessor::GetGroupInodeTableBlock(uint32_t g) const {
  const DescriptorView d = Descriptor(g);
  return NarrowBlockNumber(d.inode_table_lo(), d.inode_table_hi());
}
uint32_t Ext4fsProcessor::GetGroupFreeBlocksCount(uint32_t g) const {
  const DescriptorView d = Descriptor(g);
  return d.free_blocks_lo() | (uint32_t{d.free_blocks_hi()} << 16);
}
uint32_t Ext4fsProcessor::GetGroupFreeInodesCount(uint32_t g) const {
  const DescriptorView d = Descriptor(g);
  return d.free_inodes_lo() | (uint32_t{d.free_inodes_hi()} << 16);
}
uint32_t Ext4fsProcessor::GetGroupUsedDirsCount(uint32_t g) const {
  const DescriptorView d = Descriptor(g);
  return d.used_dirs_lo() | (uint32_t{d.used_dirs_hi()} << 16);
}

namespace {

void CheckBlock(uint32_t block, uint32_t blocks) {
  if (block >= blocks) ThrowInternalError(14, kSiteFile, "Internal error: invalid block");
}

}  // namespace

void Ext4fsProcessor::SetGroupBlockBitmapBlock(uint32_t g, uint32_t block) {
  CheckBlock(block, block_count_);
  DescriptorView d(GetGroupDescriptorForUpdate(g), GetGroupDescriptorSize());
  d.set_block_bitmap_lo(block);
  d.set_block_bitmap_hi(0);
}
void Ext4fsProcessor::SetGroupInodeBitmapBlock(uint32_t g, uint32_t block) {
  CheckBlock(block, block_count_);
  DescriptorView d(GetGroupDescriptorForUpdate(g), GetGroupDescriptorSize());
  d.set_inode_bitmap_lo(block);
  d.set_inode_bitmap_hi(0);
}
void Ext4fsProcessor::SetGroupInodeTableBlock(uint32_t g, uint32_t block) {
  CheckBlock(block, block_count_);
  DescriptorView d(GetGroupDescriptorForUpdate(g), GetGroupDescriptorSize());
  d.set_inode_table_lo(block);
  d.set_inode_table_hi(0);
}
void Ext4fsProcessor::SetGroupFreeBlocksCount(uint32_t g, uint32_t value) {
  if (value > blocks_per_group_) ThrowInternalError(15, kSiteFile, "Internal error: invalid block count");
  DescriptorView d(GetGroupDescriptorForUpdate(g), GetGroupDescriptorSize());
  d.set_free_blocks_lo(static_cast<uint16_t>(value));
  d.set_free_blocks_hi(static_cast<uint16_t>(value >> 16));
}
void Ext4fsProcessor::SetGroupFreeInodesCount(uint32_t g, uint32_t value) {
  if (value > inodes_per_group_) ThrowInternalError(16, kSiteFile, "Internal error: invalid inodes count");
  DescriptorView d(GetGroupDescriptorForUpdate(g), GetGroupDescriptorSize());
  d.set_free_inodes_lo(static_cast<uint16_t>(value));
  d.set_free_inodes_hi(static_cast<uint16_t>(value >> 16));
}
void Ext4fsProcessor::SetGroupUsedDirsCount(uint32_t g, uint32_t value) {
  if (value > inodes_per_group_) ThrowInternalError(17, kSiteFile, "Internal error: invalid dir count");
  DescriptorView d(GetGroupDescriptorForUpdate(g), GetGroupDescriptorSize());
  d.set_used_dirs_lo(static_cast<uint16_t>(value));
  d.set_used_dirs_hi(static_cast<uint16_t>(value >> 16));
}
void Ext4fsProcessor::SetGroupInodeTableTail(uint32_t g, uint32_t count) {
  if ((feature_word_ & kFeatGdtCsum) == 0)
    ThrowInternalError(18, kSiteFile, "Internal error: setting itable_unused doesn't make sense without GDT cksums");
  if (count > inodes_per_group_) ThrowInternalError(19, kSiteFile, "Internal error: invalid itable_unused value");
  DescriptorView d(GetGroupDescriptorForUpdate(g), GetGroupDescriptorSize());
  d.set_itable_unused_lo(static_cast<uint16_t>(count));
  d.set_itable_unused_hi(static_cast<uint16_t>(count >> 16));
}

void Ext4fsProcessor::UpdateGroupChecksums() {
  if (!checksums_pending_) return;
  const bool flex = (feature_word_ & kFeatFlexBg) != 0;
  for (uint32_t g = 0; g < groups_; ++g) {
    const uint32_t free_blocks = GetGroupFreeBlocksCount(g), free_inodes = GetGroupFreeInodesCount(g);
    uint16_t flags = 0;
    if (free_inodes == inodes_per_group_) {
      flags |= kBgInodeUninit;
      if (g + 1 != groups_ && uint64_t{free_blocks} + (flex ? 0 : table_blocks_per_group_ + 2) == blocks_per_group_)
        flags |= kBgBlockUninit;
    }
    DescriptorView d(GetGroupDescriptorForUpdate(g), GetGroupDescriptorSize());
    d.set_flags(flags);
    SetGroupInodeTableTail(g, (flags & kBgInodeUninit) != 0 ? inodes_per_group_ : 0);
    d.set_checksum(CalculateGroupChecksum(g, d.bytes()));
  }
  checksums_pending_ = false;
}

uint8_t* Ext4fsProcessor::GetGroupDescriptorForUpdate(uint32_t g) {
  uint8_t* d = Ext3fsProcessor::GetGroupDescriptorForUpdate(g);
  if (feature_word_ & kFeatGdtCsum) checksums_pending_ = true;
  return d;
}

uint16_t Ext4fsProcessor::CalculateGroupChecksum(uint32_t g, const uint8_t* descriptor) const {
  uint16_t crc = Crc16(0xFFFF, Sb().uuid(), 16);
  uint8_t group[4];
  PutLe32(group, g);
  crc = Crc16(crc, group, 4);
  crc = Crc16(crc, descriptor, 30);
  const uint32_t size = GetGroupDescriptorSize();
  if ((Sb().feature_incompat() & kIncompat64Bit) && size > 32) crc = Crc16(crc, descriptor + 32, size - 32);
  return crc;
}

void Ext4fsProcessor::VerifyGroupDescriptors() const {
  if (checksums_pending_) ThrowInternalError(3, kSiteFile, "Internal error: checksum recalc was not done");
  if (feature_word_ & kFeatGdtCsum) {
    for (uint32_t g = 0; g < groups_; ++g) {
      const uint8_t* d = GetGroupDescriptor(g);
      if (DescriptorView(const_cast<uint8_t*>(d), GetGroupDescriptorSize()).checksum() != CalculateGroupChecksum(g, d))
        throw CorruptGroupDescriptor(4, kSiteFile);
    }
  }
  if (groups_ != 0 && (Descriptor(0).flags() & (kBgBlockUninit | kBgInodeUninit)) != 0 &&
      (feature_word_ & kFeatGdtCsum) != 0)
    throw CorruptGroupDescriptor(5, kSiteFile);
}

void Ext4fsProcessor::ReadGroupDescriptors() {
  Ext3fsProcessor::ReadGroupDescriptors();
  VerifyGroupDescriptors();
}

void Ext4fsProcessor::RefreshGroupDescriptorsFromJournal() {
  Ext3fsProcessor::RefreshGroupDescriptorsFromJournal();
  VerifyGroupDescriptors();
}

void Ext4fsProcessor::GetPartitionInformation(PartitionInformation& record) {
  Ext3fsProcessor::GetPartitionInformation(record);
  record.ext.large_block_count = large_block_count_seen_ ? 1 : 0;
}

// The journal file of an ext4 volume is usually extent-mapped: its extents
// must cover logical blocks 0 .. count-1 without holes, in order.
void Ext4fsProcessor::MapInodeBlocks(const uint8_t* inode, uint32_t count, std::vector<uint32_t>& out) {
  const InodeView view(inode);
  if ((view.flags() & kInodeFlagExtents) == 0) return Ext3fsProcessor::MapInodeBlocks(inode, count, out);
  out.clear();
  out.reserve(count);
  // Node reads are bounded: every leaf must add at least one block.
  uint64_t reads_left = uint64_t{count} * kExtentMaxDepth + 16;
  std::vector<AlignedBuffer> levels;
  for (uint32_t l = 0; l < kExtentMaxDepth; ++l) levels.emplace_back(block_size_, sector_size_);
  struct Walker {
    Ext4fsProcessor& p;
    std::vector<AlignedBuffer>& levels;
    std::vector<uint32_t>& out;
    uint32_t count;
    uint64_t& reads_left;
    // One node of `size` bytes whose depth must be `depth` (-1: the root, any depth up to the maximum).
    void Walk(const uint8_t* node, uint32_t size, int depth) {
      if (Le16(node) != kExtentMagic) throw CorruptInode(6, kSiteFile);
      const uint32_t entries = Le16(node + 2), max = Le16(node + 4), d = Le16(node + 6);
      if (entries == 0 || entries > max || 12 + uint64_t{max} * kExtentEntrySize > size) throw CorruptInode(7, kSiteFile);
      if ((depth < 0 && d > kExtentMaxDepth) || (depth >= 0 && d != static_cast<uint32_t>(depth)))
        throw CorruptInode(8, kSiteFile);
      for (uint32_t i = 0; i < entries && out.size() < count; ++i) {
        const uint8_t* e = node + 12 + i * kExtentEntrySize;
        if (d == 0) {
          const uint32_t logical = Le32(e);
          uint32_t length = Le16(e + 4);
          if (length > kExtentInitMaxLength) length -= kExtentInitMaxLength;
          const uint32_t physical = NarrowBlockNumber(Le32(e + 8), Le16(e + 6));
          if (logical != out.size() || length == 0) throw CorruptInode(9, kSiteFile);
          if (physical >= p.block_count_ || length > p.block_count_ - physical) throw InvalidBlockList(10, kSiteFile);
          for (uint32_t k = 0; k < length && out.size() < count; ++k) out.push_back(physical + k);
        } else {
          const uint32_t child = NarrowBlockNumber(Le32(e + 4), Le16(e + 8));
          if (child >= p.block_count_) throw InvalidBlockList(11, kSiteFile);
          if (reads_left == 0) throw CorruptInode(12, kSiteFile);
          --reads_left;
          uint8_t* data = levels[d - 1].Get();
          p.ReadBlocks(child, 1, data);
          Walk(data, p.block_size_, static_cast<int>(d) - 1);
        }
      }
    }
  } walker{*this, levels, out, count, reads_left};
  walker.Walk(view.block_area(), 60, -1);
  if (out.size() < count) throw CorruptInode(13, kSiteFile);
}

}  // namespace resizer
