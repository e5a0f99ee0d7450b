// The Ext2 processor object: construction, superblock and descriptor field accessors, geometry, the partition record and block reads through the journal overlay.
#include "fs/ext/ext2_processor.h"

#include "engine/engine_errors.h"
#include "engine/volume_label.h"

#include <algorithm>
#include <cstring>

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x40100002;

}  // namespace

Ext2fsProcessor::Ext2fsProcessor() = default;
Ext2fsProcessor::~Ext2fsProcessor() = default;

// ---- operations this processor does not provide yet ----

void Ext2fsProcessor::ReadControlStructures(uint32_t, const PartitionInformation*) {
  ThrowInternalError(1, kSiteFile, "Internal error: ext2 allocation structures are not supported");
}
void Ext2fsProcessor::CalculateParameters(const VolumeParameters*, FSProcessor*) {
  throw FormatImpossible(2, kSiteFile);
}
void Ext2fsProcessor::Resize(FSProcessor&) { throw ResizeImpossible(3, kSiteFile); }
void Ext2fsProcessor::Format() { throw FormatImpossible(4, kSiteFile); }
void Ext2fsProcessor::GetBitmap(Bitmap&) {
  ThrowInternalError(5, kSiteFile, "Internal error: ext2 allocation structures are not supported");
}

// ---- superblock fields ----

bool Ext2fsProcessor::IsBlockSizeUnsupported() const { return Sb().log_block_size() > 3; }
uint32_t Ext2fsProcessor::GetBlocksCount() const { return Sb().blocks_count_lo(); }
uint32_t Ext2fsProcessor::GetFreeBlocksCount() const { return Sb().free_blocks_count_lo(); }
uint32_t Ext2fsProcessor::GetReservedBlocksCount() const { return Sb().r_blocks_count_lo(); }
void Ext2fsProcessor::SetBlocksCount(uint32_t value) { Sb().set_blocks_count_lo(value); }
void Ext2fsProcessor::SetFreeBlocksCount(uint32_t value) { Sb().set_free_blocks_count_lo(value); }
void Ext2fsProcessor::SetReservedBlocksCount(uint32_t value) { Sb().set_r_blocks_count_lo(value); }

namespace {

bool PerGroupInvalid(uint32_t value, uint32_t block_size, uint32_t limit) {
  return value == 0 || uint64_t{value} > 8ull * block_size || value >= limit;
}

}  // namespace

bool Ext2fsProcessor::IsBlocksPerGroupInvalid() const {
  return PerGroupInvalid(Sb().blocks_per_group(), 1024u << (Sb().log_block_size() & 31), 65529);
}
bool Ext2fsProcessor::IsInodesPerGroupInvalid() const {
  return PerGroupInvalid(Sb().inodes_per_group(), 1024u << (Sb().log_block_size() & 31), 65529);
}

bool Ext2fsProcessor::HasUnsupportedFeatures() const {
  const ext::SuperblockView sb = Sb();
  return (sb.feature_compat() & ~0x39u) != 0 || (sb.feature_incompat() & ~0x12u) != 0 ||
         sb.feature_ro_compat() >= 4;
}

void Ext2fsProcessor::CheckFeatures() const {
  if (HasUnsupportedFeatures()) throw InvalidFileSystem(6, kSiteFile);
}

void Ext2fsProcessor::LoadFeatureFlags() {
  using namespace ext;
  const SuperblockView sb = Sb();
  uint32_t word = 0;
  if (sb.feature_compat() & kCompatDirPrealloc) word |= kFeatDirPrealloc;
  if (sb.feature_compat() & kCompatExtAttr) word |= kFeatExtAttr;
  if (sb.feature_compat() & kCompatResizeInode) word |= kFeatResizeInode;
  if (sb.feature_compat() & kCompatDirIndex) word |= kFeatDirIndex;
  if (sb.feature_incompat() & kIncompatFileType) word |= kFeatFileType;
  if (sb.feature_incompat() & kIncompatMetaBg) word |= kFeatMetaBg;
  if (sb.feature_ro_compat() & kRoCompatSparseSuper) word |= kFeatSparseSuper;
  if (sb.feature_ro_compat() & kRoCompatLargeFile) word |= kFeatLargeFile;
  feature_word_ = word;
}

// ---- group descriptors ----

const uint8_t* Ext2fsProcessor::GetGroupDescriptor(uint32_t g) const {
  if (g >= groups_ || !descriptors_loaded_) throw CorruptGroupDescriptor(7, kSiteFile);
  return descriptors_.Get() + size_t{g} * GetGroupDescriptorSize();
}

uint8_t* Ext2fsProcessor::GetGroupDescriptorForUpdate(uint32_t g) {
  return const_cast<uint8_t*>(GetGroupDescriptor(g));
}

uint32_t Ext2fsProcessor::GetGroupBlockBitmapBlock(uint32_t g) const { return Descriptor(g).block_bitmap_lo(); }
uint32_t Ext2fsProcessor::GetGroupInodeBitmapBlock(uint32_t g) const { return Descriptor(g).inode_bitmap_lo(); }
uint32_t Ext2fsProcessor::GetGroupInodeTableBlock(uint32_t g) const { return Descriptor(g).inode_table_lo(); }
uint32_t Ext2fsProcessor::GetGroupFreeBlocksCount(uint32_t g) const { return Descriptor(g).free_blocks_lo(); }
uint32_t Ext2fsProcessor::GetGroupFreeInodesCount(uint32_t g) const { return Descriptor(g).free_inodes_lo(); }
uint32_t Ext2fsProcessor::GetGroupUsedDirsCount(uint32_t g) const { return Descriptor(g).used_dirs_lo(); }

void Ext2fsProcessor::SetGroupBlockBitmapBlock(uint32_t g, uint32_t block) {
  ext::DescriptorView(GetGroupDescriptorForUpdate(g), GetGroupDescriptorSize()).set_block_bitmap_lo(block);
}
void Ext2fsProcessor::SetGroupInodeBitmapBlock(uint32_t g, uint32_t block) {
  ext::DescriptorView(GetGroupDescriptorForUpdate(g), GetGroupDescriptorSize()).set_inode_bitmap_lo(block);
}
void Ext2fsProcessor::SetGroupInodeTableBlock(uint32_t g, uint32_t block) {
  ext::DescriptorView(GetGroupDescriptorForUpdate(g), GetGroupDescriptorSize()).set_inode_table_lo(block);
}
void Ext2fsProcessor::SetGroupFreeBlocksCount(uint32_t g, uint32_t value) {
  ext::DescriptorView(GetGroupDescriptorForUpdate(g), GetGroupDescriptorSize())
      .set_free_blocks_lo(static_cast<uint16_t>(value));
}
void Ext2fsProcessor::SetGroupFreeInodesCount(uint32_t g, uint32_t value) {
  ext::DescriptorView(GetGroupDescriptorForUpdate(g), GetGroupDescriptorSize())
      .set_free_inodes_lo(static_cast<uint16_t>(value));
}
void Ext2fsProcessor::SetGroupUsedDirsCount(uint32_t g, uint32_t value) {
  ext::DescriptorView(GetGroupDescriptorForUpdate(g), GetGroupDescriptorSize())
      .set_used_dirs_lo(static_cast<uint16_t>(value));
}

void Ext2fsProcessor::EnsureGroupDescriptors() {
  if (!descriptors_loaded_) ReadGroupDescriptors();
}

// ---- geometry ----

uint32_t Ext2fsProcessor::GetInodeTableBlockOfInode(uint32_t index) const {
  const uint32_t b = index / inodes_per_block_;
  return GetGroupInodeTableBlock(b / table_blocks_per_group_) + b % table_blocks_per_group_;
}

uint32_t Ext2fsProcessor::GetGroupBackupBlockCount(uint32_t g) const {
  const uint32_t p = block_size_ / GetGroupDescriptorSize();
  const bool super = GroupHasSuperblock(g);
  if ((feature_word_ & ext::kFeatMetaBg) != 0 && uint64_t{g} >= uint64_t{Sb().first_meta_bg()} * p) {
    const uint32_t r = g % p;
    return (super ? 1 : 0) + ((r == 0 || r == 1 || r == p - 1) ? 1 : 0);
  }
  return super ? descriptor_blocks_ + 1 : 0;
}

uint32_t Ext2fsProcessor::CountMetadataBlocks() const {
  const uint32_t d = block_size_ / GetGroupDescriptorSize();
  const uint64_t b = descriptor_blocks_, g = groups_, t = table_blocks_per_group_;
  const uint64_t s = ext::CountSuperblockGroups(feature_word_, groups_);
  uint64_t count = first_data_block_ + s + (t + 2) * g;
  if (g <= b * d) {
    count += b * s;
  } else {
    count += uint64_t{ext::CountSuperblockGroups(feature_word_, static_cast<uint32_t>(b * d))} * b +
             (g / d - b) * 3 + std::min<uint64_t>(g % d, 2);
  }
  return count > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(count);
}

void Ext2fsProcessor::CalculateUsedDataBlocks() {
  const uint64_t total = GetBlocksCount(), free = GetFreeBlocksCount(), meta = CountMetadataBlocks();
  used_data_blocks_ = total > free + meta ? static_cast<uint32_t>(total - free - meta) : 0;
}

void Ext2fsProcessor::TakeLabelAndId() {
  LabelFromUtf8(label_, Sb().volume_name(), 16);
  std::memcpy(volume_id_, Sb().uuid(), sizeof(volume_id_));
}

// ---- partition record ----

void Ext2fsProcessor::GetPartitionInformation(PartitionInformation& record) {
  FSProcessor::GetPartitionInformation(record);
  if (!HasSuperblock()) return;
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
  e.large_file = (feature_word_ & ext::kFeatLargeFile) != 0 ? 1 : 0;
  e.group_count = groups_;
  e.inodes_per_group = inodes_per_group_;
  e.blocks_per_group = blocks_per_group_;
  e.first_data_block = first_data_block_;
  e.descriptor_blocks = descriptor_blocks_;
  e.journal_inode = journal_inode_index_ == kNoJournal ? 0 : journal_inode_index_ + 1;
}

// ---- block reads ----

void Ext2fsProcessor::ReadBlocks(uint32_t first, uint32_t count, void* buffer) {
  uint8_t* out = static_cast<uint8_t*>(buffer);
  const uint32_t spb = sectors_per_block_;
  while (count != 0) {
    uint32_t mapped = 0;
    uint8_t flag = 0;
    const uint32_t r = journal_overlay_.Find(first, mapped, flag);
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
    if (flag != 0) ext::PutBe32(out, ext::kJournalMagic);
    out += block_size_;
    ++first;
    --count;
  }
}

}  // namespace resizer
