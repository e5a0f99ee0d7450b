// The Ext volume: adopting a geometry, the superblock copy, loading the descriptor table, descriptor fields and
// checksums, and the placement of the superblock and descriptor copies.
#include "fs/ext/ext_volume.h"

#include <algorithm>
#include <cstring>

#include "engine/buffers.h"
#include "engine/engine_errors.h"

namespace resizer {

namespace {

// Holds an ext volume's superblock copy and group descriptor table in memory and works out where
// their copies lie on disk. A table is either read from disk by ReadGroupDescriptors or started
// empty by StartDescriptorTable, and both take their sizes from geometry_, so the geometry must be
// in place first. Setters change descriptors through MutableDescriptor, which may mark the
// checksums stale. UpdateGroupChecksums must then run before VerifyGroupDescriptors, and
// BuildBackupBlocks runs it itself before copying the table out.
constexpr unsigned kSiteFile = 0x40100184;

// Block numbers start at 0, so a block equal to the count is already out of range.
void CheckBlock(uint32_t block, uint32_t blocks) {
  if (block >= blocks) ThrowInternalError(14, kSiteFile, "Internal error: invalid block");
}

}  // namespace

using namespace ext;

// The descriptor size is kept in both geometry_ and table_. They must agree, since the table is
// cut up by one and the block arithmetic uses the other.
void ExtVolume::Adopt(const ExtGeometry& geometry) {
  geometry_ = geometry;
  table_.set_descriptor_size(geometry.descriptor_size);
}

// ---- superblock copy ----

void ExtVolume::TakeFirstBytes(const uint8_t* bytes) {
  SetBootBlock(bytes);
  superblock_.Reset(new uint8_t[kSuperblockSize]);
  std::memcpy(superblock_.Get(), bytes + kSuperblockOffset, kSuperblockSize);
}

void ExtVolume::SetBootBlock(const uint8_t* bytes) {
  boot_block_.Reset(new uint8_t[1024]);
  std::memcpy(boot_block_.Get(), bytes, 1024);
}

// The trailing parentheses zero the new bytes, so a field that nobody sets afterwards reads as 0.
MutableSuperblockView ExtVolume::NewSuperblock() {
  superblock_.Reset(new uint8_t[kSuperblockSize]());
  return mutable_superblock();
}

// Copies over the fields that do not depend on the layout, and needs superblock_ to be allocated
// already. The gaps are deliberate limits: 0x104, between two kept ranges, is first_meta_bg, which
// belongs to the layout.
void ExtVolume::KeepSuperblockFields(const uint8_t* s) {
  uint8_t* t = superblock_.Get();
  auto keep = [&](uint32_t offset, uint32_t length) { std::memcpy(t + offset, s + offset, length); };
  keep(0x2C, 4);   // mount time
  keep(0x34, 4);   // mount counts
  keep(0x3C, 2);   // error behaviour
  keep(0x40, 12);  // last check, check interval, creator OS
  keep(0x50, 4);   // reserved uid and gid
  keep(0x88, 64);  // last mount point
  // 0xEC + 17 ends at 0xFD, just short of the journal backup type that SetJournalBackup writes and
  // the descriptor size after it.
  keep(0xEC, 17);  // hash seed, default hash version
  keep(0x100, 4);  // default mount options
  keep(0x108, 4);  // creation time
  keep(0x15C, 4);  // minimum and wanted inode extra size
  keep(0x160, 4);  // signed or unsigned directory hash
}

void ExtVolume::SetJournalBackup(const uint8_t* inode) {
  const InodeView journal(inode);
  MutableSuperblockView sb = mutable_superblock();
  std::memcpy(sb.jnl_blocks(), journal.block_area(), kBlockAreaSize);
  sb.set_jnl_size(journal.size());
  sb.set_jnl_backup_type(1);
}

// ---- group descriptors ----

const uint8_t* ExtVolume::GetGroupDescriptor(uint32_t g) const {
  if (g >= geometry_.groups) throw CorruptGroupDescriptor(7, kSiteFile);
  return table_.At(g, kSiteFile);
}

// Fills the table in two passes: the contiguous blocks after the primary superblock in one read,
// then, with meta_bg, each remaining block from its own meta group.
void ExtVolume::ReadGroupDescriptors() {
  if (reader_ == nullptr) ThrowInternalError(20, kSiteFile, "Internal error: no block reader for the descriptors");
  const uint32_t size = table_.descriptor_size();
  table_.StartEmpty(size_t{geometry_.groups} * size, size);
  // With first_meta_bg 0 there is no contiguous part, but the loop below still needs room for one
  // block.
  AlignedBuffer blocks(size_t{std::max<uint32_t>(geometry_.descriptor_blocks, 1)} * geometry_.block_size,
                       reader_->sector_size());
  if (geometry_.descriptor_blocks != 0) {
    reader_->ReadBlocks(GetDescriptorBlockHome(0), geometry_.descriptor_blocks, blocks.Get());
    TakeDescriptorBlocks(0, geometry_.descriptor_blocks, blocks.Get());
  }
  for (uint32_t i = geometry_.descriptor_blocks; i < GetTableDescriptorBlocks(); ++i) {
    reader_->ReadBlocks(GetDescriptorBlockHome(i), 1, blocks.Get());
    TakeDescriptorBlocks(i, 1, blocks.Get());
  }
  // Marked loaded before verification, which reads the descriptors back through the table. A
  // checksum failure therefore throws with the table already marked.
  table_.MarkLoaded();
  VerifyGroupDescriptors();
}

// Returns a view that writes straight into the table. Asking for the view is enough to mark the
// checksums stale, whether or not anything is then written.
MutableDescriptorView ExtVolume::MutableDescriptor(uint32_t g) {
  uint8_t* d = const_cast<uint8_t*>(GetGroupDescriptor(g));
  if (descriptor_checksums_ && (geometry_.feature_word & kFeatGdtCsum) != 0) checksums_pending_ = true;
  return MutableDescriptorView(d, table_.descriptor_size());
}

uint32_t ExtVolume::GetGroupsPerFlex() const {
  return (geometry_.feature_word & kFeatFlexBg) ? 1u << (superblock().log_groups_per_flex() & 31) : 1;
}

uint32_t ExtVolume::GetGroupBlockBitmapBlock(uint32_t g) const {
  return NarrowBlockNumber(Descriptor(g).block_bitmap());
}
uint32_t ExtVolume::GetGroupInodeBitmapBlock(uint32_t g) const {
  return NarrowBlockNumber(Descriptor(g).inode_bitmap());
}
uint32_t ExtVolume::GetGroupInodeTableBlock(uint32_t g) const { return NarrowBlockNumber(Descriptor(g).inode_table()); }

// The range check comes first, so a rejected block leaves the descriptor and the pending flag
// untouched.
void ExtVolume::SetGroupBlockBitmapBlock(uint32_t g, uint32_t block) {
  CheckBlock(block, block_count_);
  MutableDescriptor(g).set_block_bitmap(block);
  table_.Touch();
}
void ExtVolume::SetGroupInodeBitmapBlock(uint32_t g, uint32_t block) {
  CheckBlock(block, block_count_);
  MutableDescriptor(g).set_inode_bitmap(block);
  table_.Touch();
}
void ExtVolume::SetGroupInodeTableBlock(uint32_t g, uint32_t block) {
  CheckBlock(block, block_count_);
  MutableDescriptor(g).set_inode_table(block);
  table_.Touch();
}
// The limit is the nominal group size, also for a last group that is shorter.
void ExtVolume::SetGroupFreeBlocksCount(uint32_t g, uint32_t value) {
  if (value > geometry_.blocks_per_group) ThrowInternalError(15, kSiteFile, "Internal error: invalid block count");
  MutableDescriptor(g).set_free_blocks_count(value);
}
void ExtVolume::SetGroupFreeInodesCount(uint32_t g, uint32_t value) {
  if (value > geometry_.inodes_per_group) ThrowInternalError(16, kSiteFile, "Internal error: invalid inodes count");
  MutableDescriptor(g).set_free_inodes_count(value);
}
void ExtVolume::SetGroupUsedDirsCount(uint32_t g, uint32_t value) {
  if (value > geometry_.inodes_per_group) ThrowInternalError(17, kSiteFile, "Internal error: invalid dir count");
  MutableDescriptor(g).set_used_dirs_count(value);
}
void ExtVolume::SetGroupInodeTableTail(uint32_t g, uint32_t count) {
  if ((geometry_.feature_word & kFeatGdtCsum) == 0)
    ThrowInternalError(18, kSiteFile, "Internal error: setting itable_unused doesn't make sense without GDT cksums");
  if (count > geometry_.inodes_per_group)
    ThrowInternalError(19, kSiteFile, "Internal error: invalid itable_unused value");
  MutableDescriptor(g).set_itable_unused(count);
}

// Takes a zero-based index. With 16 inodes per block and 512 table blocks per group, index 8208
// gives b = 513, which is the second block (offset 1) of group 1's table.
uint32_t ExtVolume::GetInodeTableBlockOfInode(InodeIndex index) const {
  const uint32_t b = index.value / geometry_.inodes_per_block;
  return GetGroupInodeTableBlock(b / geometry_.table_blocks_per_group) + b % geometry_.table_blocks_per_group;
}

// Needs at least one group, as groups - 1 would wrap at 0. The size is rounded up to whole blocks,
// unlike in ReadGroupDescriptors, which reserves exactly groups x size bytes.
void ExtVolume::StartDescriptorTable(uint32_t alignment) {
  table_.set_descriptor_size(kDescriptorSize);
  geometry_.descriptor_size = kDescriptorSize;
  geometry_.descriptor_blocks = (geometry_.groups - 1) / DescriptorsPerBlock() + 1;
  table_.StartEmpty(size_t{geometry_.descriptor_blocks} * geometry_.block_size, alignment);
  table_.MarkLoaded();
}

// ---- descriptor checksums ----

void ExtVolume::UpdateGroupChecksums() {
  // Makes repeated calls cheap, such as one from BuildBackupBlocks for every group written.
  if (!checksums_pending_) return;
  const ExtGeometry& m = geometry_;
  const bool flex = (m.feature_word & kFeatFlexBg) != 0;
  for (uint32_t g = 0; g < m.groups; ++g) {
    const uint32_t free_blocks = GetGroupFreeBlocksCount(g), free_inodes = GetGroupFreeInodesCount(g);
    uint16_t flags = 0;
    if (free_inodes == m.inodes_per_group) {
      flags |= kBgInodeUninit;
      // Without flex_bg an untouched group still holds two bitmaps and its table: with 32768
      // blocks and 512 table blocks it must have 32254 free. A superblock copy lowers the count
      // and so rules the flag out. With flex_bg the group must be entirely free. The last group
      // never gets the flag.
      if (g + 1 != m.groups && uint64_t{free_blocks} + (flex ? 0 : m.table_blocks_per_group + 2) == m.blocks_per_group)
        flags |= kBgBlockUninit;
    }
    MutableDescriptorView d = MutableDescriptor(g);
    d.set_flags(flags);
    // The tail is all or nothing: a group with any inode in use gets 0, so its whole table counts
    // as used.
    SetGroupInodeTableTail(g, (flags & kBgInodeUninit) != 0 ? m.inodes_per_group : 0);
    // Must come last, because the checksum covers the flags and the tail just written.
    d.set_checksum(CalculateGroupChecksum(g, d.bytes()));
  }
  // Cleared only after the loop, since each MutableDescriptor call above may set it again.
  checksums_pending_ = false;
}

// Chains the UUID, the little-endian group number and the descriptor without its checksum field. A
// descriptor moved to another group or volume thus no longer matches.
uint16_t ExtVolume::CalculateGroupChecksum(uint32_t g, const uint8_t* descriptor) const {
  uint16_t crc = Crc16(0xFFFF, superblock().uuid(), 16);
  uint8_t group[4];
  PutLe32(group, g);
  crc = Crc16(crc, group, 4);
  crc = Crc16(crc, descriptor, kDescriptorChecksumOffset);
  const uint32_t size = GetGroupDescriptorSize();
  if (superblock().is_64bit() && size > kDescriptorSize)
    crc = Crc16(crc, descriptor + kDescriptorSize, size - kDescriptorSize);
  return crc;
}

void ExtVolume::VerifyGroupDescriptors() const {
  if (!descriptor_checksums_) return;
  if (checksums_pending_) ThrowInternalError(3, kSiteFile, "Internal error: checksum recalc was not done");
  const uint32_t features = geometry_.feature_word;
  if (features & kFeatGdtCsum) {
    for (uint32_t g = 0; g < geometry_.groups; ++g) {
      const DescriptorView d = Descriptor(g);
      if (d.checksum() != CalculateGroupChecksum(g, d.bytes())) throw CorruptGroupDescriptor(4, kSiteFile);
    }
  }
  // Group 0 holds the reserved inodes, so it can never be uninitialized, even when its checksum
  // matches.
  if (geometry_.groups != 0 && (Descriptor(0).flags() & (kBgBlockUninit | kBgInodeUninit)) != 0 &&
      (features & kFeatGdtCsum) != 0)
    throw CorruptGroupDescriptor(5, kSiteFile);
}

// ---- placement ----

uint32_t ExtVolume::GetDescriptorBlockHome(uint32_t index) const {
  if (index < geometry_.descriptor_blocks) return geometry_.first_data_block + 1 + index;
  // Past the contiguous part, block index describes the groups from index x descriptors per block
  // on, and lies in the first of them, after the superblock copy if there is one.
  const uint32_t g = index * DescriptorsPerBlock();
  return GetGroupFirstBlock(g) + (GroupHasSuperblock(g) ? 1 : 0);
}

ExtVolume::DescriptorCopy ExtVolume::GetGroupDescriptorCopy(uint32_t g) const {
  const uint32_t p = DescriptorsPerBlock();
  // Without meta_bg, or in the groups the contiguous blocks cover, the whole run follows each
  // superblock copy. Beyond them a meta group keeps its single block in its first, second and last
  // group, the first being the home.
  if ((geometry_.feature_word & kFeatMetaBg) != 0 && uint64_t{g} >= uint64_t{geometry_.descriptor_blocks} * p) {
    const uint32_t r = g % p;
    if (r == 0 || r == 1 || r == p - 1) return {g / p, 1, r == 0};
    return {};
  }
  if (!GroupHasSuperblock(g)) return {};
  return {0, geometry_.descriptor_blocks, g == 0};
}

uint32_t ExtVolume::GetGroupBackupBlockCount(uint32_t g) const {
  return (GroupHasSuperblock(g) ? 1 : 0) + GetGroupDescriptorCopy(g).count;
}

// NOTE: the closed form of the sum of GetGroupBackupBlockCount over the
// groups (descriptor copies in the first, second and last group of each meta
// group), plus two bitmaps and the inode table per group; a loop over the
// groups would take seconds on volumes of millions of small groups.
uint32_t ExtVolume::CountMetadataBlocks() const {
  const ExtGeometry& m = geometry_;
  const uint32_t d = DescriptorsPerBlock();
  const uint64_t b = m.descriptor_blocks, g = m.groups, t = m.table_blocks_per_group;
  const uint64_t s = CountSuperblockGroups(m.feature_word, m.groups);
  uint64_t count = m.first_data_block + s + (t + 2) * g;
  // Always true without meta_bg, as the descriptor blocks then cover all groups.
  if (g <= b * d) {
    count += b * s;
  } else {
    // With 64 descriptors per block, no contiguous blocks and 200 groups, three whole meta groups
    // give 9 copies and the remaining 8 groups give 2. A partial meta group has no last group yet,
    // hence the limit of 2.
    count += uint64_t{CountSuperblockGroups(m.feature_word, static_cast<uint32_t>(b * d))} * b + (g / d - b) * 3 +
             std::min<uint64_t>(g % d, 2);
  }
  return Clamp32(count);
}

// Returns the number of blocks filled. The buffer needs room for GetGroupBackupBlockCount(g)
// blocks, though fewer are filled when the group's descriptors are the home copy.
uint32_t ExtVolume::BuildBackupBlocks(uint32_t g, uint8_t* buffer) {
  UpdateGroupChecksums();
  const uint32_t block_size = geometry_.block_size;
  uint32_t count = 0;
  if (GroupHasSuperblock(g)) {
    std::memset(buffer, 0, block_size);
    uint32_t offset = 0;
    // When block 0 belongs to group 0, the superblock shares it with the boot block and starts at
    // byte 1024. With 1024-byte blocks it has a block of its own.
    if (g == 0 && geometry_.first_data_block == 0) {
      std::memcpy(buffer, boot_block_.Get(), 1024);
      offset = 1024;
    }
    std::memcpy(buffer + offset, superblock_.Get(), kSuperblockSize);
    MutableSuperblockView(buffer + offset).set_block_group_nr(static_cast<uint16_t>(g));
    count = 1;
  }
  const DescriptorCopy copy = GetGroupDescriptorCopy(g);
  if (copy.count == 0 || copy.home) return count;
  uint8_t* out = buffer + size_t{count} * block_size;
  const uint64_t table = uint64_t{geometry_.groups} * table_.descriptor_size(), at = uint64_t{copy.first} * block_size;
  std::memset(out, 0, size_t{copy.count} * block_size);
  // The table ends at the last group, not at a block boundary. With 200 descriptors of 64 bytes
  // and 4096-byte blocks, block 3 starts at 12288 of 12800, so 512 bytes are copied and the rest
  // stays zero.
  std::memcpy(out, table_.bytes().Get() + at, std::min<uint64_t>(uint64_t{copy.count} * block_size, table - at));
  return count + copy.count;
}

}  // namespace resizer
