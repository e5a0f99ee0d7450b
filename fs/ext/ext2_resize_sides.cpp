// The processor's own side of an Ext resize: what a source releases before the resizer reads it.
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
  if (allocation_.inodes().Test(kResizeIndex) || (volume_.geometry().feature_word & ext::kFeatResizeInode) != 0)
    ReleaseInodeBlocks(ext::InodeIndex{kResizeIndex}, std::nullopt, false);
  if (volume_.geometry().journal_inode && !journal_travels) {
    ReleaseInodeBlocks(*volume_.geometry().journal_inode, journal_.block_total(), false);
    allocation_.GiveBackDataBlocks(journal_.block_total());
    journal_.set_length(0);
    journal_.set_block_total(0);
  }
  // Only data, directory and mapping blocks stay in the used blocks.
  allocation_.ReleaseMetadata(volume_.geometry().first_data_block, block_count_);
}

}  // namespace resizer
