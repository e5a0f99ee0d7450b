// Ext2 superblock reading and validation, the group descriptor table, and the rewrite of the superblock and descriptor copies.
#include "fs/ext/ext2_processor.h"

#include "engine/engine_errors.h"

#include <algorithm>
#include <cstring>

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x40100003;

[[noreturn]] void Invalid(unsigned site) { throw InvalidFileSystem(site, kSiteFile); }
[[noreturn]] void Damaged(unsigned site, int code) {
  throw ErrorInSuperblock(site, kSiteFile, code, EngineErrorText(code));
}

}  // namespace

// The checks run in a fixed order: each one guards the arithmetic of the
// ones after it, and nothing derived is kept before the fields it uses passed.
void Ext2fsProcessor::ReadSuperblock() {
  using namespace ext;
  // 1-2. The sectors that cover the first 2048 bytes, read straight from the disk.
  if (sector_size_ == 0) Invalid(1);
  const uint32_t n = 2047 / sector_size_ + 1;
  if (fs_size_ < n) Invalid(2);
  {
    AlignedBuffer first(size_t{n} * sector_size_, sector_size_);
    ReadSectors(0, n, first.Get());
    boot_block_.Reset(new uint8_t[1024]);
    std::memcpy(boot_block_.Get(), first.Get(), 1024);
    superblock_.Reset(new uint8_t[kSuperblockSize]);
    std::memcpy(superblock_.Get(), first.Get() + kSuperblockOffset, kSuperblockSize);
  }
  descriptors_loaded_ = false;
  journal_replayed_ = false;
  journal_overlay_.ClearCounts();
  const SuperblockView sb = Sb();

  // 3-6. Magic, features, block size.
  if (sb.magic() != kExtMagic) Invalid(3);
  CheckFeatures();
  LoadFeatureFlags();
  if (IsBlockSizeUnsupported()) Invalid(4);
  const uint32_t log_block = sb.log_block_size() & 31;
  if (log_block > 16) Invalid(5);
  const uint32_t block_size = 1024u << log_block;
  if (block_size % sector_size_ != 0) Invalid(6);

  // 7. Block count and the file system's size.
  const uint32_t blocks = GetBlocksCount();
  if (blocks == 0) Invalid(7);
  const uint32_t spb = block_size / sector_size_;

  // 8-10. Revision, descriptor size, first inode.
  const bool dynamic = sb.rev_level() != 0;
  if ((feature_word_ & kFeat64Bit) != 0) {
    const uint32_t ds = sb.desc_size();
    if (ds < 64 || ds > 1024 || block_size % ds != 0) Invalid(8);
  }
  const uint32_t first_inode = dynamic ? sb.first_ino() : 11;
  if (first_inode <= 10) Invalid(9);

  // 11-13. Per-group figures and the inode size.
  if (IsBlocksPerGroupInvalid() || IsInodesPerGroupInvalid()) Invalid(10);
  const uint32_t inode_size = dynamic ? sb.inode_size() : 128;
  if (inode_size < 128 || block_size % inode_size != 0) Invalid(11);
  const uint32_t inodes_per_block = block_size / inode_size;
  const uint32_t ipg = sb.inodes_per_group(), bpg = sb.blocks_per_group();
  if (ipg % inodes_per_block != 0) Invalid(12);
  const uint32_t table_blocks = ipg / inodes_per_block;
  if (table_blocks == 0) Invalid(13);

  // 14-16. Groups and the inode count.
  const uint32_t first_data = sb.first_data_block();
  if (first_data >= blocks) Invalid(14);
  const uint64_t groups = (uint64_t{blocks} - first_data - 1) / bpg + 1;
  const uint32_t inodes = sb.inodes_count();
  if (uint64_t{inodes} != groups * ipg || first_inode - 1 >= inodes) Invalid(15);

  // 17. Descriptor blocks (META_BG: those kept at the volume start).
  const uint32_t desc_size = GetGroupDescriptorSize();
  const uint32_t per_block = block_size / desc_size;
  uint32_t desc_blocks = static_cast<uint32_t>((groups - 1) / per_block + 1);
  if ((feature_word_ & kFeatMetaBg) != 0) {
    if (sb.first_meta_bg() > desc_blocks) Invalid(16);
    desc_blocks = sb.first_meta_bg();
  }

  // 18. The first group must hold more than its metadata.
  if (uint64_t{std::max<uint32_t>(desc_blocks, 1)} + table_blocks + 3 >=
      std::min<uint64_t>(bpg, uint64_t{blocks} - first_data))
    Invalid(17);

  // 19. Flex groups.
  if ((feature_word_ & kFeatFlexBg) != 0 && sb.log_groups_per_flex() > 31) Invalid(18);

  // 20. Journal.
  uint32_t journal_index = kNoJournal;
  if ((sb.feature_compat() & kCompatHasJournal) == 0) {
    if ((sb.feature_incompat() & kIncompatRecover) != 0) Invalid(19);
  } else {
    const uint32_t j = sb.journal_inum();
    if (j == 0) Invalid(20);
    if (j != 8 && (j <= first_inode - 1 || j > inodes)) Invalid(21);
    journal_index = j - 1;
  }

  // 21. The file system must fit in its partition.
  const uint64_t size = uint64_t{spb} * blocks;
  if (size > partition_size_) Damaged(22, kInvalidPartitionSizeCode);

  // 22. Layout rules of the format.
  if (first_data != (block_size == 1024 ? 1u : 0u) || sb.log_frag_size() != sb.log_block_size() ||
      sb.frags_per_group() != bpg || sb.rev_level() > 1 || sb.creator_os() != 0)
    Damaged(23, kUnsupportedFSVersionCode);

  // 23-24. Free counts. A volume without lost+found has every non-reserved
  // inode free, so the count may reach inodes - first inode index.
  const uint32_t free_inodes = sb.free_inodes_count();
  if (free_inodes > inodes - (first_inode - 1)) Invalid(24);
  const uint32_t free_blocks = GetFreeBlocksCount();
  if (free_blocks >= blocks || GetReservedBlocksCount() >= blocks) Invalid(25);

  // Everything checked: keep the geometry.
  block_size_ = block_size;
  sectors_per_block_ = spb;
  pointers_per_block_ = block_size / 4;
  block_count_ = blocks;
  fs_size_ = size;
  first_inode_index_ = first_inode - 1;
  blocks_per_group_ = bpg;
  inodes_per_group_ = ipg;
  inode_size_ = inode_size;
  inodes_per_block_ = inodes_per_block;
  table_blocks_per_group_ = table_blocks;
  block_shift_ = log_block + 1;
  first_data_block_ = first_data;
  groups_ = static_cast<uint32_t>(groups);
  descriptor_blocks_ = desc_blocks;
  inodes_count_ = inodes;
  journal_inode_index_ = journal_index;
  reserved_table_blocks_ = (first_inode_index_ - 1) / inodes_per_block + 1;
  free_inodes_ = free_inodes;
  free_blocks_ = free_blocks;

  // 25-26.
  TakeLabelAndId();
  CalculateUsedDataBlocks();
}

void Ext2fsProcessor::ReadGroupDescriptors() {
  const uint32_t desc_size = GetGroupDescriptorSize();
  const uint32_t p = block_size_ / desc_size;
  descriptors_loaded_ = false;
  descriptors_.Reset(size_t{groups_} * desc_size, desc_size);
  std::memset(descriptors_.Get(), 0, size_t{groups_} * desc_size);
  const uint32_t n = std::max<uint32_t>(descriptor_blocks_, 1);
  AlignedBuffer blocks(size_t{n} * block_size_, sector_size_);
  if (descriptor_blocks_ != 0) {
    ReadBlocks(first_data_block_ + 1, descriptor_blocks_, blocks.Get());
    const uint64_t count = std::min<uint64_t>(uint64_t{p} * descriptor_blocks_, groups_);
    std::memcpy(descriptors_.Get(), blocks.Get(), count * desc_size);
  }
  for (uint64_t g = uint64_t{p} * descriptor_blocks_; g < groups_; g += p) {
    const uint32_t group = static_cast<uint32_t>(g);
    ReadBlocks(GetGroupFirstBlock(group) + (GroupHasSuperblock(group) ? 1 : 0), 1, blocks.Get());
    const uint32_t count = std::min<uint32_t>(p, groups_ - group);
    std::memcpy(descriptors_.Get() + g * desc_size, blocks.Get(), size_t{count} * desc_size);
  }
  descriptors_loaded_ = true;
}

uint32_t Ext2fsProcessor::BuildBackupBlocks(uint32_t g, uint8_t* buffer) {
  UpdateGroupChecksums();
  const uint32_t desc_size = GetGroupDescriptorSize();
  const uint32_t p = block_size_ / desc_size;
  uint32_t count = 0;
  const bool super = GroupHasSuperblock(g);
  if (super) {
    std::memset(buffer, 0, block_size_);
    uint32_t offset = 0;
    if (g == 0 && first_data_block_ == 0) {
      std::memcpy(buffer, boot_block_.Get(), 1024);
      offset = 1024;
    }
    std::memcpy(buffer + offset, superblock_.Get(), ext::kSuperblockSize);
    ext::SuperblockView(buffer + offset).set_block_group_nr(static_cast<uint16_t>(g));
    count = 1;
  }
  uint8_t* out = buffer + size_t{count} * block_size_;
  if (uint64_t{g} >= uint64_t{descriptor_blocks_} * p) {
    if ((feature_word_ & ext::kFeatMetaBg) == 0) return count;
    if ((g + 1) % p == 0 || (g + 1) % p == 2) {
      const uint32_t first = g - g % p;
      const uint64_t bytes = std::min<uint64_t>(uint64_t{desc_size} * (groups_ - first), block_size_);
      std::memset(out, 0, block_size_);
      std::memcpy(out, GetGroupDescriptor(first), bytes);
      ++count;
    }
    return count;
  }
  if (super) {
    const uint64_t bytes = std::min<uint64_t>(uint64_t{descriptor_blocks_} * block_size_,
                                              uint64_t{desc_size} * groups_);
    std::memset(out, 0, size_t{descriptor_blocks_} * block_size_);
    std::memcpy(out, descriptors_.Get(), bytes);
    count += descriptor_blocks_;
  }
  return count;
}

void Ext2fsProcessor::ReplayJournal(const VolumeParameters*) {
  ReadSuperblock();
  ReadGroupDescriptors();
  // A superblock copy and either the descriptor table or one META_BG descriptor block.
  AlignedBuffer image(size_t{std::max<uint32_t>(descriptor_blocks_, 1) + 1} * block_size_, sector_size_);
  for (uint32_t g = 1; g < groups_; ++g) {
    const uint32_t n = BuildBackupBlocks(g, image.Get());
    if (n != 0) WriteSectors(uint64_t{GetGroupFirstBlock(g)} * sectors_per_block_, n * sectors_per_block_, image.Get());
  }
}

}  // namespace resizer
