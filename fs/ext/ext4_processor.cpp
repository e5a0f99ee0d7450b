// The Ext4 processor: descriptor checksums and their flags, kept current as descriptors change and verified as they are read.
#include "fs/ext/ext4_processor.h"

#include "engine/engine_errors.h"

#include <cstring>

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x40100006;

}  // namespace

using namespace ext;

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
    MutableDescriptorView d = MutableDescriptor(g);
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
  crc = Crc16(crc, descriptor, kDescriptorChecksumOffset);
  const uint32_t size = GetGroupDescriptorSize();
  if (Sb().is_64bit() && size > kDescriptorSize) crc = Crc16(crc, descriptor + kDescriptorSize, size - kDescriptorSize);
  return crc;
}

void Ext4fsProcessor::VerifyGroupDescriptors() const {
  if (checksums_pending_) ThrowInternalError(3, kSiteFile, "Internal error: checksum recalc was not done");
  if (feature_word_ & kFeatGdtCsum) {
    for (uint32_t g = 0; g < groups_; ++g) {
      const DescriptorView d = Descriptor(g);
      if (d.checksum() != CalculateGroupChecksum(g, d.bytes()))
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
  record.ext.large_block_count = extent_walker().large_block_count_seen() ? 1 : 0;
}

void Ext4fsProcessor::SetPartitionInformation(const PartitionInformation& record) {
  Ext3fsProcessor::SetPartitionInformation(record);
  extent_walker().set_large_block_count_seen(record.ext.large_block_count != 0);
}

}  // namespace resizer
