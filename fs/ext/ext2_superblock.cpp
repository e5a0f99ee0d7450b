// Ext2 superblock reading and adoption, the group descriptor table, and the rewrite of the superblock and descriptor copies.
#include "fs/ext/ext2_processor.h"

#include "engine/engine_errors.h"

#include <algorithm>
#include <cstring>

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x40100007;

[[noreturn]] void Invalid(unsigned site) { throw InvalidFileSystem(site, kSiteFile); }

}  // namespace

// Reads the sectors that cover the first 2048 bytes straight from the disk,
// validates the superblock (nothing is derived before it passed) and adopts it.
void Ext2fsProcessor::ReadSuperblock() {
  using namespace ext;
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
  group_table_.Unload();
  journal_.Forget();

  const ExtGeometry g = ValidateSuperblock(superblock_.Get(), sector_size_, partition_size_, Rules());
  block_size_ = g.block_size;
  sectors_per_block_ = g.sectors_per_block;
  pointers_per_block_ = g.block_size / 4;
  block_count_ = g.blocks;
  fs_size_ = g.fs_sectors;
  first_inode_ = g.first_inode;
  blocks_per_group_ = g.blocks_per_group;
  inodes_per_group_ = g.inodes_per_group;
  inode_size_ = g.inode_size;
  inodes_per_block_ = g.inodes_per_block;
  table_blocks_per_group_ = g.table_blocks_per_group;
  block_shift_ = g.log_block_size + 1;
  first_data_block_ = g.first_data_block;
  groups_ = g.groups;
  group_table_.set_descriptor_size(g.descriptor_size);
  descriptor_blocks_ = g.descriptor_blocks;
  inodes_count_ = g.inodes_count;
  journal_inode_ = g.journal_inode;
  reserved_table_blocks_ = (first_inode_.value - 1) / g.inodes_per_block + 1;
  AdoptSuperblockCopy();
}

void Ext2fsProcessor::ReadGroupDescriptors() {
  const uint32_t size = group_table_.descriptor_size();
  group_table_.StartEmpty(size_t{groups_} * size, size);
  AlignedBuffer blocks(size_t{std::max<uint32_t>(descriptor_blocks_, 1)} * block_size_, sector_size_);
  if (descriptor_blocks_ != 0) {
    ReadBlocks(GetDescriptorBlockHome(0), descriptor_blocks_, blocks.Get());
    TakeDescriptorBlocks(0, descriptor_blocks_, blocks.Get());
  }
  for (uint32_t i = descriptor_blocks_; i < GetTableDescriptorBlocks(); ++i) {
    ReadBlocks(GetDescriptorBlockHome(i), 1, blocks.Get());
    TakeDescriptorBlocks(i, 1, blocks.Get());
  }
  group_table_.MarkLoaded();
}

uint32_t Ext2fsProcessor::BuildBackupBlocks(uint32_t g, uint8_t* buffer) {
  UpdateGroupChecksums();
  uint32_t count = 0;
  if (GroupHasSuperblock(g)) {
    std::memset(buffer, 0, block_size_);
    uint32_t offset = 0;
    if (g == 0 && first_data_block_ == 0) {
      std::memcpy(buffer, boot_block_.Get(), 1024);
      offset = 1024;
    }
    std::memcpy(buffer + offset, superblock_.Get(), ext::kSuperblockSize);
    ext::MutableSuperblockView(buffer + offset).set_block_group_nr(static_cast<uint16_t>(g));
    count = 1;
  }
  const DescriptorCopy copy = GetGroupDescriptorCopy(g);
  if (copy.count == 0 || copy.home) return count;
  uint8_t* out = buffer + size_t{count} * block_size_;
  const uint64_t table = uint64_t{groups_} * group_table_.descriptor_size(), at = uint64_t{copy.first} * block_size_;
  std::memset(out, 0, size_t{copy.count} * block_size_);
  std::memcpy(out, group_table_.bytes().Get() + at, std::min<uint64_t>(uint64_t{copy.count} * block_size_, table - at));
  return count + copy.count;
}

void Ext2fsProcessor::ReplayJournal(const VolumeParameters*) {
  ReadSuperblock();
  ReadGroupDescriptors();
  if (filter_set_) {
    RewriteFilteredVolume();
    return;
  }
  // A superblock copy and either the descriptor table or one meta_bg descriptor block.
  AlignedBuffer image(size_t{std::max<uint32_t>(descriptor_blocks_, 1) + 1} * block_size_, sector_size_);
  for (uint32_t g = 1; g < groups_; ++g) {
    const uint32_t n = BuildBackupBlocks(g, image.Get());
    if (n != 0) WriteSectors(uint64_t{GetGroupFirstBlock(g)} * sectors_per_block_, n * sectors_per_block_, image.Get());
  }
}

}  // namespace resizer
