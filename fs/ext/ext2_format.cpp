// The Ext format: superblock and descriptor preparation, the new volume's bitmaps, inode tables, directories and journal, the metadata writer, the partition record in and the label change.
#include "fs/ext/ext2_processor.h"

#include "engine/engine_errors.h"
#include "engine/volume_label.h"
#include "foundation/common/random.h"
#include "fs/ext/ext_file_map_writer.h"

#include <algorithm>
#include <cstring>
#include <ctime>

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x40100011;
constexpr uint32_t kPieceBytes = 0x1E000;
constexpr uint32_t kZeroRunBlocks = 8192;  // blocks zeroed per request (progress steps)
constexpr uint32_t kRootInode = 2;
constexpr uint32_t kLostFoundInode = 11;
constexpr uint32_t kLogGroupsPerFlex = 4;

using ext::PutLe16;
using ext::PutLe32;

void PutDirEntry(uint8_t* p, uint32_t inode, uint16_t length, const char* name, uint8_t type) {
  const size_t n = std::strlen(name);
  PutLe32(p, inode);
  PutLe16(p + 4, length);
  p[6] = static_cast<uint8_t>(n);
  p[7] = type;
  std::memcpy(p + 8, name, n);
}

void PutDirectoryInode(uint8_t* p, uint16_t mode, uint32_t block_size, uint16_t links, uint32_t block, uint32_t now) {
  ext::MutableInodeView inode(p);
  inode.set_mode(mode);
  inode.set_size(block_size);
  inode.set_access_time(now);
  inode.set_change_time(now);
  inode.set_modification_time(now);
  inode.set_links_count(links);
  inode.set_blocks_lo(block_size / 512);
  PutLe32(inode.block_area(), block);  // block map entry 0
}

}  // namespace

void Ext2fsProcessor::PrepareSuperblock() {
  if ((feature_word_ & (ext::kFeatMetaBg | ext::kFeatResizeInode)) != 0)
    ThrowInternalError(2, kSiteFile, "Internal error: invalid options for destination fs");
  superblock_.Reset(new uint8_t[ext::kSuperblockSize]());
  uint8_t* s = superblock_.Get();
  const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  uint32_t compat = 0, incompat = 0, ro = 0;
  if (feature_word_ & ext::kFeatFileType) incompat |= ext::kIncompatFileType;
  if (feature_word_ & ext::kFeatExtents) incompat |= ext::kIncompatExtents;
  if (feature_word_ & ext::kFeat64Bit) incompat |= ext::kIncompat64Bit;
  if (feature_word_ & ext::kFeatFlexBg) incompat |= ext::kIncompatFlexBg;
  if (feature_word_ & ext::kFeatSparseSuper) ro |= ext::kRoCompatSparseSuper;
  if (feature_word_ & ext::kFeatLargeFile) ro |= ext::kRoCompatLargeFile;
  if (feature_word_ & ext::kFeatHugeFile) ro |= ext::kRoCompatHugeFile;
  if (feature_word_ & ext::kFeatGdtCsum) ro |= ext::kRoCompatGdtCsum;
  if (feature_word_ & ext::kFeatDirNlink) ro |= ext::kRoCompatDirNlink;
  if (feature_word_ & ext::kFeatExtAttr) compat |= ext::kCompatExtAttr;
  if (feature_word_ & ext::kFeatDirPrealloc) compat |= ext::kCompatDirPrealloc;
  if (feature_word_ & ext::kFeatDirIndex) compat |= ext::kCompatDirIndex;
  const bool journal = GetFSType() != kFSExt2 && journal_inode_.has_value();
  if (journal) compat |= ext::kCompatHasJournal;

  ext::MutableSuperblockView sb(s);
  sb.set_feature_compat(compat);
  sb.set_feature_incompat(incompat);
  sb.set_feature_ro_compat(ro);
  sb.set_inodes_count(inodes_count_);
  sb.set_blocks_count(block_count_);
  sb.set_first_data_block(first_data_block_);
  sb.set_log_block_size(block_shift_ - 10);
  sb.set_log_frag_size(block_shift_ - 10);
  sb.set_blocks_per_group(blocks_per_group_);
  sb.set_frags_per_group(blocks_per_group_);
  sb.set_inodes_per_group(inodes_per_group_);
  sb.set_mtime(now);
  sb.set_wtime(now);
  sb.set_magic(ext::kExtMagic);
  sb.set_state(1);  // cleanly unmounted
  sb.set_last_check(now);
  sb.set_rev_level(1);  // dynamic inode sizes
  sb.set_first_ino(reserved_inodes_ + 1);
  sb.set_inode_size(static_cast<uint16_t>(inode_size_));
  sb.set_uuid(volume_id_);
  LabelToUtf8(sb.mutable_volume_name(), label_, 16);
  if (journal) sb.set_journal_inum(journal_inode_->number().value);
  if (feature_word_ & ext::kFeatDirIndex) sb.set_flags(0x1);  // signed directory hash
  if (feature_word_ & ext::kFeatFlexBg) sb.set_log_groups_per_flex(kLogGroupsPerFlex);

  // Descriptor table, bitmaps and inode tables.
  descriptor_size_ = ext::kDescriptorSize;
  descriptor_blocks_ = (groups_ - 1) / DescriptorsPerBlock() + 1;
  descriptors_.Reset(size_t{descriptor_blocks_} * block_size_, sector_size_);
  std::memset(descriptors_.Get(), 0, descriptors_.Size());
  descriptors_loaded_ = true;
  allocator_.Reset(block_count_);
  allocator_.Take(0, first_data_block_);
  for (uint32_t g = 0; g < groups_; ++g) {
    const uint32_t n = GetGroupBackupBlockCount(g);
    if (n != 0) allocator_.Take(GetGroupFirstBlock(g), GetGroupFirstBlock(g) + n);
  }
  const uint32_t flex = GetGroupsPerFlex();
  for (uint32_t first = 0; first < groups_; first += flex) {
    const uint32_t last = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{first} + flex, groups_));
    const uint32_t limit =
        static_cast<uint32_t>(std::min<uint64_t>(uint64_t{GetGroupFirstBlock(first)} + uint64_t{blocks_per_group_} * flex,
                                                 block_count_));
    uint32_t cursor = GetGroupFirstBlock(first);
    // The places kept from a source first, then the others in the free blocks left.
    std::vector<bool> kept(last - first, false);
    if (kept_groups_per_flex_ == flex)
      for (uint32_t g = first; g < last; ++g) kept[g - first] = TakeKeptPlace(g, GetGroupFirstBlock(first), limit);
    for (uint32_t g = first; g < last; ++g)
      if (!kept[g - first]) SetGroupBlockBitmapBlock(g, allocator_.AllocateRunAvoiding(1, cursor, limit));
    for (uint32_t g = first; g < last; ++g)
      if (!kept[g - first]) SetGroupInodeBitmapBlock(g, allocator_.AllocateRunAvoiding(1, cursor, limit));
    for (uint32_t g = first; g < last; ++g)
      if (!kept[g - first]) SetGroupInodeTableBlock(g, allocator_.AllocateRunAvoiding(table_blocks_per_group_, cursor, limit));
  }
  for (uint32_t g = 0; g < groups_; ++g) SetGroupFreeInodesCount(g, inodes_per_group_);
  kept_places_.clear();
  kept_groups_per_flex_ = 0;
  allocator_.SetAvoided(nullptr, nullptr);
}


bool Ext2fsProcessor::TakeKeptPlace(uint32_t g, uint32_t area, uint32_t limit) {
  if (g >= kept_places_.size()) return false;
  const GroupPlace& k = kept_places_[g];
  auto free_in_area = [&](uint32_t block, uint32_t count) {
    return block >= area && uint64_t{block} + count <= limit && block >= first_data_block_ &&
           allocator_.IsFree(block, count);
  };
  const uint32_t t = table_blocks_per_group_;
  // The three must also be apart from each other.
  const bool apart = k.block_bitmap != k.inode_bitmap &&
                     (k.block_bitmap < k.inode_table || k.block_bitmap >= uint64_t{k.inode_table} + t) &&
                     (k.inode_bitmap < k.inode_table || k.inode_bitmap >= uint64_t{k.inode_table} + t);
  if (!apart || !free_in_area(k.block_bitmap, 1) || !free_in_area(k.inode_bitmap, 1) || !free_in_area(k.inode_table, t))
    return false;
  allocator_.Take(k.block_bitmap, k.block_bitmap + 1);
  allocator_.Take(k.inode_bitmap, k.inode_bitmap + 1);
  allocator_.Take(k.inode_table, k.inode_table + t);
  SetGroupBlockBitmapBlock(g, k.block_bitmap);
  SetGroupInodeBitmapBlock(g, k.inode_bitmap);
  SetGroupInodeTableBlock(g, k.inode_table);
  return true;
}

void Ext2fsProcessor::Format() {
  PrepareSuperblock();
  ext::MutableSuperblockView sb(superblock_.Get());
  sb.set_max_mnt_count(20);
  sb.set_errors(1);  // continue
  sb.set_checkinterval(15552000);  // 180 days
  sb.set_r_blocks_count((uint64_t{free_blocks_} + used_data_blocks_) / 20);
  sb.set_def_hash_version(1);  // half MD4
  if (!Common::GetRandomBytes(sb.hash_seed(), 16, true))
    ThrowInternalError(3, kSiteFile, "Internal error: no strong random source for the directory hash seed");
  sb.set_mkfs_time(sb.wtime());
  alloc_cursor_ = 0;
  const uint32_t now = sb.last_check();

  // Journal blocks, then the two directory blocks.
  journal_list_.clear();
  journal_list_ready_ = false;
  const bool extents = (feature_word_ & ext::kFeatExtents) != 0;
  if (journal_inode_ && journal_length_ != 0) {
    for (uint32_t i = 0; i < journal_length_; ++i) journal_list_.push_back(allocator_.AllocateRun(1, alloc_cursor_, block_count_));
    const uint32_t mapping = ext::CountMappingBlocks(extents, journal_list_.data(), journal_length_, block_size_);
    if (mapping == kNoBlock32 || uint64_t{journal_length_} + mapping > journal_block_total_)
      ThrowInternalError(4, kSiteFile, "Internal error: journal size was incorrectly calculated");
    const uint32_t surplus = journal_block_total_ - journal_length_ - mapping;
    free_blocks_ += surplus;
    used_data_blocks_ -= surplus;
    journal_block_total_ = journal_length_ + mapping;
    for (uint32_t i = 0; i < mapping; ++i) journal_list_.push_back(allocator_.AllocateRun(1, alloc_cursor_, block_count_));
    journal_list_ready_ = true;
  }
  const uint32_t root_block = allocator_.AllocateRun(1, alloc_cursor_, block_count_);
  const uint32_t lost_block = allocator_.AllocateRun(1, alloc_cursor_, block_count_);

  // Inode and block counts of the groups.
  if (uint64_t{inodes_per_group_} * groups_ < used_inodes_)
    ThrowInternalError(5, kSiteFile, "Internal error: not enough free inodes in group");
  for (uint32_t g = 0; g < groups_; ++g) {
    const uint64_t below = uint64_t{g} * inodes_per_group_;
    const uint32_t used = used_inodes_ > below ? static_cast<uint32_t>(std::min<uint64_t>(used_inodes_ - below, inodes_per_group_)) : 0;
    SetGroupFreeInodesCount(g, inodes_per_group_ - used);
  }
  SetGroupUsedDirsCount((kRootInode - 1) / inodes_per_group_, GetGroupUsedDirsCount((kRootInode - 1) / inodes_per_group_) + 1);
  SetGroupUsedDirsCount((kLostFoundInode - 1) / inodes_per_group_,
                        GetGroupUsedDirsCount((kLostFoundInode - 1) / inodes_per_group_) + 1);
  uint64_t free_total = 0;
  for (uint32_t g = 0; g < groups_; ++g) {
    const uint32_t start = GetGroupFirstBlock(g);
    const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{start} + blocks_per_group_, block_count_));
    const uint32_t free = (end - start) - allocator_.CountTaken(start, end);
    SetGroupFreeBlocksCount(g, free);
    free_total += free;
  }
  if (free_total != free_blocks_) ThrowInternalError(6, kSiteFile, "Internal error: incorrect free block count");
  UpdateGroupChecksums();

  uint64_t work = uint64_t{block_count_} - free_blocks_;
  for (uint32_t g = 0; g < groups_; ++g) {
    if (IsGroupBlocksUninit(g)) work -= 1;
    if (IsGroupInodesUninit(g)) work -= uint64_t{table_blocks_per_group_} + 1;
  }
  StartProgress(work * sectors_per_block_);

  AlignedBuffer buffer(kPieceBytes, sector_size_);
  uint8_t* b = buffer.Get();
  const uint8_t dir_type = (feature_word_ & ext::kFeatFileType) != 0 ? 2 : 0;
  std::memset(b, 0, size_t{2} * block_size_);
  PutDirEntry(b, kRootInode, 12, ".", dir_type);
  PutDirEntry(b + 12, kRootInode, 12, "..", dir_type);
  PutDirEntry(b + 24, kLostFoundInode, static_cast<uint16_t>(block_size_ - 24), "lost+found", dir_type);
  uint8_t* lf = b + block_size_;
  PutDirEntry(lf, kLostFoundInode, 12, ".", dir_type);
  PutDirEntry(lf + 12, kRootInode, static_cast<uint16_t>(block_size_ - 12), "..", dir_type);
  const uint32_t dirs[2] = {root_block, lost_block};
  WriteBlockList(dirs, 2, b);

  const uint32_t pieces_blocks = kPieceBytes / block_size_;
  for (uint32_t g = 0; g < groups_; ++g) {
    CheckCancel();
    const uint32_t start = GetGroupFirstBlock(g);
    if (!IsGroupBlocksUninit(g)) {
      std::memset(b, 0xFF, block_size_);
      const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{start} + blocks_per_group_, block_count_));
      for (uint32_t i = 0; i < end - start; ++i)
        if (!allocator_.Taken(start + i)) b[i / 8] = static_cast<uint8_t>(b[i / 8] & ~(1u << (i % 8)));
      WriteSectors(uint64_t{GetGroupBlockBitmapBlock(g)} * sectors_per_block_, sectors_per_block_, b);
    }
    const uint64_t below = uint64_t{g} * inodes_per_group_;
    const bool holds_used = below < used_inodes_ || (journal_inode_ && below <= journal_inode_->value &&
                                                     journal_inode_->value < below + inodes_per_group_);
    if (!IsGroupInodesUninit(g)) {
      std::memset(b, 0xFF, block_size_);
      const uint32_t first_free = static_cast<uint32_t>(std::max<uint64_t>(used_inodes_, below) - below);
      for (uint32_t i = first_free; i < inodes_per_group_; ++i) b[i / 8] = static_cast<uint8_t>(b[i / 8] & ~(1u << (i % 8)));
      WriteSectors(uint64_t{GetGroupInodeBitmapBlock(g)} * sectors_per_block_, sectors_per_block_, b);
    }
    if (!IsGroupInodesUninit(g) || holds_used) {
      // The first piece of a table that holds used inodes is written with
      // them; the rest of the table becomes zeros through the disk's
      // zero-range request.
      const uint32_t table = GetGroupInodeTableBlock(g);
      uint32_t done = 0;
      if (holds_used) {
        const uint32_t n = std::min(pieces_blocks, table_blocks_per_group_);
        std::memset(b, 0, size_t{n} * block_size_);
        const uint64_t fits = uint64_t{n} * inodes_per_block_;
        auto at = [&](uint32_t number) -> uint8_t* {
          const uint64_t index = number - 1;
          return index >= below && index < below + fits ? b + (index - below) * inode_size_ : nullptr;
        };
        if (uint8_t* p = at(kRootInode)) PutDirectoryInode(p, 0x41ED, block_size_, 3, root_block, now);
        if (uint8_t* p = at(kLostFoundInode)) PutDirectoryInode(p, 0x41C0, block_size_, 2, lost_block, now);
        if (journal_list_ready_) {
          if (uint8_t* p = at(journal_inode_->number().value)) WriteJournalInode(p);
        }
        WriteSectors(uint64_t{table} * sectors_per_block_, n * sectors_per_block_, b);
        done = n;
      }
      if (done < table_blocks_per_group_)
        ZeroSectors(uint64_t{table + done} * sectors_per_block_, uint64_t{table_blocks_per_group_ - done} * sectors_per_block_);
    }
    UpdateProgress();
  }
  {
    // The end of the last used block.
    uint32_t last = block_count_;
    while (last > 0 && !allocator_.Taken(last - 1)) --last;
    minimal_size_ = uint64_t{sectors_per_block_} * last;
  }
  WriteMetadata();
  allocator_.Reset(0);
}

void Ext2fsProcessor::WriteJournalInode(uint8_t* p) {
  if (!journal_list_ready_) ThrowInternalError(7, kSiteFile, "Internal error: journal block list is not initialized");
  const uint32_t now = Sb().last_check();
  const bool extents = (feature_word_ & ext::kFeatExtents) != 0;
  std::memset(p, 0, inode_size_);
  ext::MutableInodeView inode(p);
  inode.set_mode(ext::kModeRegular | 0600);
  inode.set_size(uint64_t{journal_length_} * block_size_);
  inode.set_access_time(now);
  inode.set_change_time(now);
  inode.set_modification_time(now);
  inode.set_links_count(1);
  inode.set_blocks_lo(journal_block_total_ * (block_size_ / 512));
  if (extents) inode.set_flags(ext::kInodeFlagExtents);
  const ext::FileMap map = ext::BuildFileMap(extents, journal_list_.data(), journal_length_,
                                             journal_list_.data() + journal_length_,
                                             static_cast<uint32_t>(journal_list_.size() - journal_length_), block_size_);
  std::memcpy(inode.block_area(), map.block_area, sizeof(map.block_area));
}

void Ext2fsProcessor::WriteMetadata() {
  uint8_t* s = superblock_.Get();
  if (journal_list_ready_) {
    const bool extents = (feature_word_ & ext::kFeatExtents) != 0;
    const ext::FileMap map = ext::BuildFileMap(extents, journal_list_.data(), journal_length_,
                                               journal_list_.data() + journal_length_,
                                               static_cast<uint32_t>(journal_list_.size() - journal_length_), block_size_);
    ext::MutableSuperblockView sb = MutableSb();
    sb.set_jnl_backup_type(1);
    std::memcpy(sb.jnl_blocks(), map.block_area, sizeof(map.block_area));
    sb.set_jnl_size(journal_length_ * block_size_);
    AlignedBuffer piece(kPieceBytes, sector_size_);
    for (const ext::MappingBlock& m : map.mapping) {
      std::memcpy(piece.Get(), m.bytes.data(), block_size_);
      WriteSectors(uint64_t{m.block} * sectors_per_block_, sectors_per_block_, piece.Get());
    }
    // The journal superblock in the first block; the other blocks become
    // zeros through the disk's zero-range request, a run of consecutive
    // blocks at a time.
    std::memset(piece.Get(), 0, block_size_);
    ext::MutableJournalSuperblockView journal(piece.Get());
    journal.set_header(4);
    journal.set_block_size(block_size_);
    journal.set_max_len(journal_length_);
    journal.set_first(1);
    journal.set_sequence(1);
    journal.set_uuid(volume_id_);
    journal.set_nr_users(1);
    WriteSectors(uint64_t{journal_list_[0]} * sectors_per_block_, sectors_per_block_, piece.Get());
    UpdateProgress();
    for (uint32_t i = 1; i < journal_length_;) {
      uint32_t n = 1;
      while (i + n < journal_length_ && n < kZeroRunBlocks && journal_list_[i + n] == journal_list_[i] + n) ++n;
      ZeroSectors(uint64_t{journal_list_[i]} * sectors_per_block_, uint64_t{n} * sectors_per_block_);
      UpdateProgress();
      i += n;
    }
    journal_list_.clear();
    journal_list_ready_ = false;
  }
  MutableSb().clear_journal_uuid();
  SetFreeBlocksCount(free_blocks_);
  MutableSb().set_free_inodes_count(free_inodes_);

  const uint32_t head_blocks = first_data_block_ + descriptor_blocks_ + 1;
  AlignedBuffer head(size_t{head_blocks} * block_size_, sector_size_);
  uint8_t* h = head.Get();
  std::memset(h, 0, head.Size());
  if (boot_block_.Get() != nullptr) std::memcpy(h, boot_block_.Get(), 1024);
  std::memcpy(h + 1024, s, ext::kSuperblockSize);
  UpdateGroupChecksums();
  std::memcpy(h + size_t{first_data_block_ + 1} * block_size_, descriptors_.Get(),
              std::min<size_t>(descriptors_.Size(), size_t{descriptor_blocks_} * block_size_));
  WriteSectors(0, head_blocks * sectors_per_block_, h);
  UpdateProgress();

  AlignedBuffer copy(size_t{descriptor_blocks_ + 1} * block_size_, sector_size_);
  for (uint32_t g = 1; g < groups_; ++g) {
    const uint32_t n = BuildBackupBlocks(g, copy.Get());
    if (n == 0) continue;
    WriteSectors(uint64_t{GetGroupFirstBlock(g)} * sectors_per_block_, n * sectors_per_block_, copy.Get());
    UpdateProgress();
  }
  CheckCopiedSectorCount();
}

void Ext2fsProcessor::SetPartitionInformation(const PartitionInformation& record) {
  FSProcessor::SetPartitionInformation(record);
  const ExtPartitionArea& e = record.ext;
  // A stored record is outside input: the figures must describe a volume.
  const uint64_t bs = uint64_t{sectors_per_block_} * sector_size_;
  if (bs < 1024 || bs > 65536 || (bs & (bs - 1)) != 0 || e.inode_size < 128 || e.inode_size > bs ||
      (e.inode_size & (e.inode_size - 1)) != 0 || e.free_inode_count > e.inode_count ||
      e.used_data_blocks > record.block_count || e.journal_data_blocks > e.journal_total_blocks ||
      e.journal_total_blocks > record.block_count)
    ThrowInternalError(8, kSiteFile, "Internal error: invalid ext partition information");
  feature_word_ = e.feature_word;
  inode_size_ = e.inode_size;
  inodes_count_ = static_cast<uint32_t>(std::min<uint64_t>(e.inode_count, ext::kMax32));
  free_inodes_ = static_cast<uint32_t>(std::min<uint64_t>(e.free_inode_count, ext::kMax32));
  journal_length_ = static_cast<uint32_t>(std::min<uint64_t>(e.journal_data_blocks, ext::kMax32));
  used_data_blocks_ = static_cast<uint32_t>(std::min<uint64_t>(e.used_data_blocks, ext::kMax32));
  journal_block_total_ = e.journal_total_blocks;
  if (e.large_file != 0) feature_word_ |= ext::kFeatLargeFile;
  groups_ = e.group_count;
  inodes_per_group_ = e.inodes_per_group;
  first_data_block_ = e.first_data_block;
  descriptor_blocks_ = e.descriptor_blocks;
  if (e.journal_inode != 0) journal_inode_ = ext::InodeIndex::Of(ext::InodeNumber{e.journal_inode});
  else journal_inode_.reset();
  block_size_ = sectors_per_block_ * sector_size_;
  pointers_per_block_ = block_size_ / 4;
  inodes_per_block_ = inode_size_ != 0 ? block_size_ / inode_size_ : 0;
  alloc_cursor_ = sectors_per_block_ != 0 ? static_cast<uint32_t>(e.first_free_sector / sectors_per_block_) : 0;
  // As a layout source the pair gives the bytes per inode back.
  blocks_per_group_ = e.bytes_per_inode;
  table_blocks_per_group_ = inode_size_;
  reserved_inodes_ = 10;
  first_inode_ = ext::InodeIndex{reserved_inodes_};
}

void Ext2fsProcessor::SetParameters(const VolumeParameters* parameters) {
  if (parameters == nullptr || !parameters->label_present) return;
  DisableCancel();
  std::memcpy(label_, parameters->label, sizeof(label_));
  if (!HasSuperblock()) ReadSuperblock();
  LabelToUtf8(MutableSb().mutable_volume_name(), label_, 16);
  const uint32_t first = 1024 / sector_size_, last = 2047 / sector_size_;
  const uint32_t count = last - first + 1;
  AlignedBuffer area(size_t{count} * sector_size_, sector_size_);
  if (sector_size_ > 1024) ReadSectors(first, count, area.Get());
  std::memcpy(area.Get() + 1024 % sector_size_, superblock_.Get(), ext::kSuperblockSize);
  WriteSectors(first, count, area.Get());
}

}  // namespace resizer
