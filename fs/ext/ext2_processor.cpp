// The Ext2 processor object: construction, descriptor fields, descriptor placement, geometry, the partition record and block reads through the journal overlay.
#include "fs/ext/ext2_processor.h"

#include "fs/ext/ext2_file_info.h"

#include "engine/engine_errors.h"
#include "fs/ext/ext2_remap.h"
#include "engine/volume_label.h"

#include <algorithm>
#include <cstring>

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x40100002;

}  // namespace

Ext2fsProcessor::Ext2fsProcessor() = default;
Ext2fsProcessor::~Ext2fsProcessor() = default;

// ---- group descriptors ----

const uint8_t* Ext2fsProcessor::GetGroupDescriptor(uint32_t g) const {
  if (g >= groups_) throw CorruptGroupDescriptor(7, kSiteFile);
  return group_table_.At(g, kSiteFile);
}

uint8_t* Ext2fsProcessor::GetGroupDescriptorForUpdate(uint32_t g) {
  return const_cast<uint8_t*>(GetGroupDescriptor(g));
}

uint32_t Ext2fsProcessor::GetGroupsPerFlex() const {
  return (feature_word_ & ext::kFeatFlexBg) ? 1u << (Sb().log_groups_per_flex() & 31) : 1;
}

uint32_t Ext2fsProcessor::GetGroupBlockBitmapBlock(uint32_t g) const {
  return ext::NarrowBlockNumber(Descriptor(g).block_bitmap());
}
uint32_t Ext2fsProcessor::GetGroupInodeBitmapBlock(uint32_t g) const {
  return ext::NarrowBlockNumber(Descriptor(g).inode_bitmap());
}
uint32_t Ext2fsProcessor::GetGroupInodeTableBlock(uint32_t g) const {
  return ext::NarrowBlockNumber(Descriptor(g).inode_table());
}

namespace {

void CheckBlock(uint32_t block, uint32_t blocks) {
  if (block >= blocks) ThrowInternalError(14, kSiteFile, "Internal error: invalid block");
}

}  // namespace

void Ext2fsProcessor::SetGroupBlockBitmapBlock(uint32_t g, uint32_t block) {
  CheckBlock(block, block_count_);
  MutableDescriptor(g).set_block_bitmap(block);
  group_table_.Touch();
}
void Ext2fsProcessor::SetGroupInodeBitmapBlock(uint32_t g, uint32_t block) {
  CheckBlock(block, block_count_);
  MutableDescriptor(g).set_inode_bitmap(block);
  group_table_.Touch();
}
void Ext2fsProcessor::SetGroupInodeTableBlock(uint32_t g, uint32_t block) {
  CheckBlock(block, block_count_);
  MutableDescriptor(g).set_inode_table(block);
  group_table_.Touch();
}
void Ext2fsProcessor::SetGroupFreeBlocksCount(uint32_t g, uint32_t value) {
  if (value > blocks_per_group_) ThrowInternalError(15, kSiteFile, "Internal error: invalid block count");
  MutableDescriptor(g).set_free_blocks_count(value);
}
void Ext2fsProcessor::SetGroupFreeInodesCount(uint32_t g, uint32_t value) {
  if (value > inodes_per_group_) ThrowInternalError(16, kSiteFile, "Internal error: invalid inodes count");
  MutableDescriptor(g).set_free_inodes_count(value);
}
void Ext2fsProcessor::SetGroupUsedDirsCount(uint32_t g, uint32_t value) {
  if (value > inodes_per_group_) ThrowInternalError(17, kSiteFile, "Internal error: invalid dir count");
  MutableDescriptor(g).set_used_dirs_count(value);
}
void Ext2fsProcessor::SetGroupInodeTableTail(uint32_t g, uint32_t count) {
  if ((feature_word_ & ext::kFeatGdtCsum) == 0)
    ThrowInternalError(18, kSiteFile, "Internal error: setting itable_unused doesn't make sense without GDT cksums");
  if (count > inodes_per_group_) ThrowInternalError(19, kSiteFile, "Internal error: invalid itable_unused value");
  MutableDescriptor(g).set_itable_unused(count);
}

void Ext2fsProcessor::EnsureGroupDescriptors() {
  if (!group_table_.loaded()) ReadGroupDescriptors();
}

// ---- geometry ----

uint32_t Ext2fsProcessor::GetInodeTableBlockOfInode(ext::InodeIndex index) const {
  const uint32_t b = index.value / inodes_per_block_;
  return GetGroupInodeTableBlock(b / table_blocks_per_group_) + b % table_blocks_per_group_;
}

uint32_t Ext2fsProcessor::GetDescriptorBlockHome(uint32_t index) const {
  if (index < descriptor_blocks_) return first_data_block_ + 1 + index;
  const uint32_t g = index * DescriptorsPerBlock();
  return GetGroupFirstBlock(g) + (GroupHasSuperblock(g) ? 1 : 0);
}

Ext2fsProcessor::DescriptorCopy Ext2fsProcessor::GetGroupDescriptorCopy(uint32_t g) const {
  const uint32_t p = DescriptorsPerBlock();
  if ((feature_word_ & ext::kFeatMetaBg) != 0 && uint64_t{g} >= uint64_t{descriptor_blocks_} * p) {
    const uint32_t r = g % p;
    if (r == 0 || r == 1 || r == p - 1) return {g / p, 1, r == 0};
    return {};
  }
  if (!GroupHasSuperblock(g)) return {};
  return {0, descriptor_blocks_, g == 0};
}

uint32_t Ext2fsProcessor::GetGroupBackupBlockCount(uint32_t g) const {
  return (GroupHasSuperblock(g) ? 1 : 0) + GetGroupDescriptorCopy(g).count;
}

// NOTE: the closed form of the sum of GetGroupBackupBlockCount over the
// groups (descriptor copies in the first, second and last group of each meta
// group), plus two bitmaps and the inode table per group; a loop over the
// groups would take seconds on volumes of millions of small groups.
uint32_t Ext2fsProcessor::CountMetadataBlocks() const {
  const uint32_t d = DescriptorsPerBlock();
  const uint64_t b = descriptor_blocks_, g = groups_, t = table_blocks_per_group_;
  const uint64_t s = ext::CountSuperblockGroups(feature_word_, groups_);
  uint64_t count = first_data_block_ + s + (t + 2) * g;
  if (g <= b * d) {
    count += b * s;
  } else {
    count += uint64_t{ext::CountSuperblockGroups(feature_word_, static_cast<uint32_t>(b * d))} * b +
             (g / d - b) * 3 + std::min<uint64_t>(g % d, 2);
  }
  return ext::Clamp32(count);
}

void Ext2fsProcessor::AdoptSuperblockCopy() {
  const ext::SuperblockView sb = Sb();
  feature_word_ = ext::CondensedFeatureWord(sb.features());
  free_inodes_ = sb.free_inodes_count();
  free_blocks_ = GetFreeBlocksCount();
  LabelFromUtf8(label_, sb.volume_name(), 16);
  std::memcpy(volume_id_, sb.uuid(), sizeof(volume_id_));
  CalculateUsedDataBlocks();
}

void Ext2fsProcessor::CalculateUsedDataBlocks() {
  const uint64_t total = HasSuperblock() ? GetBlocksCount() : block_count_, free = free_blocks_, meta = CountMetadataBlocks();
  used_data_blocks_ = total > free + meta ? static_cast<uint32_t>(total - free - meta) : 0;
}

// ---- partition record ----

// NOTE: the walk started the processor's counts from zero (the used data
// blocks, the extra index blocks a filtered rewrite keeps adding to).
void Ext2fsProcessor::AdoptCheckTally() {
  const ext::CheckTally& t = tally_;
  used_data_blocks_ += t.used_data_blocks;
  extra_index_blocks_ = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{extra_index_blocks_} + t.extra_index_blocks, ext::kMax32));
  file_count_ = t.file_count;
  directory_count_ = t.directory_count;
  file_bytes_ = t.file_bytes;
  if (t.bad_blocks) bad_blocks_ = *t.bad_blocks;
  if (t.journal) {
    journal_length_ = t.journal->length;
    journal_block_total_ = t.journal->total;
  }
  for (const CheckFinding& f : t.findings.all()) findings_.Add(f);
  tally_.findings.Clear();
}

void Ext2fsProcessor::GetPartitionInformation(PartitionInformation& record) {
  FSProcessor::GetPartitionInformation(record);
  // A superblock read, a layout computed or a record set: the ext part is known.
  if (!HasSuperblock() && groups_ == 0) return;
  ExtPartitionArea& e = record.ext;
  e.feature_word = feature_word_;
  e.inode_size = inode_size_;
  e.inode_count = inodes_count_;
  e.bytes_per_inode =
      table_blocks_per_group_ != 0 ? static_cast<uint32_t>(uint64_t{blocks_per_group_} * inode_size_ /
                                                          table_blocks_per_group_)
                                   : 0;
  e.free_inode_count = free_inodes_;
  e.journal_data_blocks = journal_length_;
  e.used_data_blocks = used_data_blocks_;
  e.journal_total_blocks = journal_block_total_;
  e.first_free_sector = uint64_t{alloc_cursor_} * sectors_per_block_;
  e.large_file = (feature_word_ & ext::kFeatLargeFile) != 0 ? 1 : 0;
  e.group_count = groups_;
  e.inodes_per_group = inodes_per_group_;
  e.blocks_per_group = blocks_per_group_;
  e.first_data_block = first_data_block_;
  e.descriptor_blocks = descriptor_blocks_;
  e.journal_inode = journal_inode_ ? journal_inode_->number().value : 0;
}

// ---- block reads ----

void Ext2fsProcessor::ReadBlocks(uint32_t first, uint32_t count, void* buffer) {
  uint8_t* out = static_cast<uint8_t*>(buffer);
  const uint32_t spb = sectors_per_block_;
  while (count != 0) {
    uint32_t mapped = 0;
    uint8_t flag = 0;
    const uint32_t r = journal_.overlay().Find(first, mapped, flag);
    if (r == RemapTable::kNone || uint64_t{first} + count <= r) {
      ReadSectors(uint64_t{first} * spb, count * spb, out);
      return;
    }
    if (first < r) {
      const uint32_t n = r - first;
      ReadSectors(uint64_t{first} * spb, n * spb, out);
      out += size_t{n} * block_size_;
      first = r;
      count -= n;
    }
    ReadSectors(uint64_t{mapped} * spb, spb, out);
    if (flag != 0) ext::RestoreEscapedMagic(out);
    out += block_size_;
    ++first;
    --count;
  }
}

}  // namespace resizer
