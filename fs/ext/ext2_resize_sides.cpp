// The processor's own side of an Ext resize: what a source releases before the resizer reads it, and what a destination takes over from its source's superblock.
#include "fs/ext/ext2_processor.h"
#include "fs/ext/ext_bit_scan.h"

#include <algorithm>
#include <cstring>

namespace resizer {

namespace {

constexpr uint32_t kBadBlocksIndex = 0, kResizeIndex = 6;

}  // namespace

void Ext2fsProcessor::ReleaseBlocksThatDoNotTravel(bool journal_travels) {
  // NOTE: the bad-blocks inode's count includes its indirect blocks, so only
  // the release walk itself bounds it.
  ReleaseInodeBlocks(ext::InodeIndex{kBadBlocksIndex}, std::nullopt, false);
  if (allocation_.inodes().Test(kResizeIndex) || (feature_word_ & ext::kFeatResizeInode) != 0)
    ReleaseInodeBlocks(ext::InodeIndex{kResizeIndex}, std::nullopt, false);
  if (journal_inode_ && !journal_travels) {
    ReleaseInodeBlocks(*journal_inode_, journal_block_total_, false);
    used_data_blocks_ -= std::min(used_data_blocks_, journal_block_total_);
    free_blocks_ += journal_block_total_;
    journal_length_ = 0;
    journal_block_total_ = 0;
  }
  // Only data, directory and mapping blocks stay in the used blocks.
  allocation_.ReleaseMetadata(first_data_block_, block_count_);
}

void Ext2fsProcessor::KeepSuperblockFields(const uint8_t* s) {
  uint8_t* t = superblock_.Get();
  auto keep = [&](uint32_t offset, uint32_t length) { std::memcpy(t + offset, s + offset, length); };
  keep(0x2C, 4);    // mount time
  keep(0x34, 4);    // mount counts
  keep(0x3C, 2);    // error behaviour
  keep(0x40, 12);   // last check, check interval, creator OS
  keep(0x50, 4);    // reserved uid and gid
  keep(0x88, 64);   // last mount point
  keep(0xEC, 17);   // hash seed, default hash version
  keep(0x100, 4);   // default mount options
  keep(0x108, 4);   // creation time
  keep(0x15C, 4);   // minimum and wanted inode extra size
  keep(0x160, 4);   // signed or unsigned directory hash
}

void Ext2fsProcessor::SetJournalBackup(const uint8_t* inode) {
  const ext::InodeView journal(inode);
  ext::MutableSuperblockView sb = MutableSb();
  std::memcpy(sb.jnl_blocks(), journal.block_area(), ext::kBlockAreaSize);
  sb.set_jnl_size(journal.size());
  sb.set_jnl_backup_type(1);
}

void Ext2fsProcessor::SetBootBlock(const uint8_t* bytes) {
  boot_block_.Reset(new uint8_t[1024]);
  std::memcpy(boot_block_.Get(), bytes, 1024);
}

}  // namespace resizer
