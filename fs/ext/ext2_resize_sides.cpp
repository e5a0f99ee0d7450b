// The source's side of an Ext resize: what a source releases before the resizer reads it.
#include "fs/ext/ext2_processor.h"
#include "fs/ext/ext2_resizer.h"
#include "fs/ext/ext_bit_scan.h"

#include <algorithm>
#include <cstring>

namespace resizer {

namespace {

constexpr uint32_t kBadBlocksIndex = 0, kResizeIndex = 6;

}  // namespace

void ExtSourceServices::ReleaseBlocksThatDoNotTravel(bool journal_travels) {
  const ext::ExtGeometry& geometry = source_.volume().geometry();
  ExtAllocation& allocation = source_.allocation();
  ExtJournal& journal = source_.journal();
  // NOTE: the bad-blocks inode's count includes its indirect blocks, so only
  // the release walk itself bounds it.
  source_.ReleaseInodeBlocks(ext::InodeIndex{kBadBlocksIndex}, std::nullopt, false);
  if (allocation.inodes().Test(kResizeIndex) || (geometry.feature_word & ext::kFeatResizeInode) != 0)
    source_.ReleaseInodeBlocks(ext::InodeIndex{kResizeIndex}, std::nullopt, false);
  if (geometry.journal_inode && !journal_travels) {
    source_.ReleaseInodeBlocks(*geometry.journal_inode, journal.block_total(), false);
    allocation.GiveBackDataBlocks(journal.block_total());
    journal.set_length(0);
    journal.set_block_total(0);
  }
  // Only data, directory and mapping blocks stay in the used blocks.
  allocation.ReleaseMetadata(geometry.first_data_block, source_.block_count());
}

}  // namespace resizer
