// The Ext2 processor's allocation structures: the metadata map, the control-structure reading as the check's steps (ext_checker.h), and the used-block bitmap with its exclusions.
#include "fs/ext/ext2_inode_walk.h"
#include "fs/ext/ext2_processor.h"

#include "engine/buffers.h"
#include "engine/engine_errors.h"

#include <algorithm>

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x4010000C;

}  // namespace

// Refills block bitmap A with the metadata blocks and checks the placement
// of every group's bitmaps and inode table (F = groups per flex group):
//  1. [0, first data block) is marked.
//  2. Per group: its superblock and descriptor copies must fit in the group.
//  3. Its block bitmap, then its inode bitmap, lie in its flex group's range
//     [flex start, flex end) and on no block marked before.
//  4. Its inode table starts at or after the flex start and ends strictly
//     before the flex end; only a last group alone in its flex group (groups
//     mod F = 1) that is no larger than F groups' bitmaps and tables may hold
//     its table anywhere in the first F groups' range.
//  5. No inode-table block is marked before.
// Reserved descriptor blocks belong to the resize inode's walk. Any
// violation is CorruptGroupDescriptor, before a block outside the volume is
// touched. The map is kept as the metadata map (uninitialised groups' bitmaps).
void ExtAllocation::MarkMetadata(const ExtVolume& volume, uint32_t block_count) {
  const uint32_t flex = volume.GetGroupsPerFlex();
  const uint64_t t = volume.geometry().table_blocks_per_group;
  const uint64_t flex_span = uint64_t{volume.geometry().blocks_per_group} * flex;
  Bitmap& marked = block_bitmap_a_;
  marked.Reset(block_count);
  if (volume.geometry().first_data_block > block_count) throw CorruptGroupDescriptor(1, kSiteFile);
  marked.MarkRange(0, volume.geometry().first_data_block, true);
  uint64_t flex_start = volume.geometry().first_data_block;
  for (uint32_t g = 0; g < volume.geometry().groups; ++g) {
    const uint64_t start = volume.GetGroupFirstBlock(g);
    const uint64_t flex_end = block_count - flex_start >= flex_span ? flex_start + flex_span : block_count;
    const uint32_t copies = volume.GetGroupBackupBlockCount(g);
    if (start >= block_count || copies > volume.GetGroupBlockCount(g)) throw CorruptGroupDescriptor(1, kSiteFile);
    marked.MarkRange(static_cast<uint32_t>(start), static_cast<uint32_t>(start + copies), true);
    for (const uint32_t bitmap : {volume.GetGroupBlockBitmapBlock(g), volume.GetGroupInodeBitmapBlock(g)}) {
      if (bitmap < flex_start || bitmap >= flex_end || marked.Test(bitmap)) throw CorruptGroupDescriptor(2, kSiteFile);
      marked.Set(bitmap);
    }
    const uint64_t table = volume.GetGroupInodeTableBlock(g);
    if (table < flex_start || table + t >= flex_end) {
      const bool alone = g + 1 == volume.geometry().groups && flex > 1 && volume.geometry().groups % flex == 1;
      if (!alone || block_count - uint64_t{volume.geometry().blocks_per_group} * g > (t + 2) * flex ||
          table < volume.geometry().first_data_block ||
          table + t > std::min<uint64_t>(block_count, volume.geometry().first_data_block + flex_span))
        throw CorruptGroupDescriptor(3, kSiteFile);
    }
    if (table + t > block_count || marked.CountSet(static_cast<uint32_t>(table), static_cast<uint32_t>(table + t)) != 0)
      throw CorruptGroupDescriptor(4, kSiteFile);
    marked.MarkRange(static_cast<uint32_t>(table), static_cast<uint32_t>(table + t), true);
    if ((g + 1) % flex == 0) flex_start = start + volume.geometry().blocks_per_group;
  }
  KeepMetadataMap();
}

void Ext2fsProcessor::ReadControlStructures(uint32_t mode, const PartitionInformation*) {
  // Each step's result is adopted also when the step stops at an error: what
  // it found before the error stays in the verdict.
  const auto step = [this](void (ExtChecker::*run)(ExtCheckResult&)) {
    ExtCheckResult result;
    try {
      (checker_.*run)(result);
    } catch (...) {
      AdoptCheck(result);
      throw;
    }
    AdoptCheck(result);
  };
  volume_.EnsureGroupDescriptors();
  allocation_.MarkMetadata(volume_, block_count_);
  if ((mode & 1) != 0) {
    step(&ExtChecker::EstimateSizes);
    return;
  }
  journal_.Recover();
  step(&ExtChecker::CheckInodes);
  if (selection_.filter_set()) return;
  // The smallest layout is read with the figures of the walk in force.
  step(&ExtChecker::FitSmallestLayout);
  step(&ExtChecker::VerifyBlockBitmaps);
}

void Ext2fsProcessor::ReleaseInodeBlocks(ext::InodeIndex index, std::optional<uint32_t> expected, bool leaves_only) {
  if (index.value >= volume_.geometry().inodes_count)
    ThrowInternalError(18, kSiteFile, "Internal error: invalid number of inode to be processed");
  if (selection_.filter_set() && !allocation_.inodes().Test(index.value)) return;
  AlignedBuffer block(volume_.geometry().block_size, sector_size_ != 0 ? sector_size_ : 512);
  ReadBlocks(volume_.GetInodeTableBlockOfInode(index), 1, block.Get());
  const uint8_t* inode =
      block.Get() + size_t{index.value % volume_.geometry().inodes_per_block} * volume_.geometry().inode_size;
  if (expected && *expected + (walker_->GetInodeFileAcl(inode) != 0 ? 1u : 0u) != walker_->GetInodeBlockCount(inode))
    ThrowInternalError(19, kSiteFile, "Internal error: block count does not match");
  if (walker_->GetInodeBlockCount(inode) == 0) return;
  if (leaves_only) {
    FreeLeafsVisitor v(walker(), allocation_, index, inode);
    walker_->WalkInodeBlocks(v, inode);
  } else {
    FreeBlocksVisitor v(walker(), allocation_, index, inode);
    walker_->WalkInodeBlocks(v, inode);
  }
}

// What a sector-level backup leaves out: the bad-blocks and resize inodes'
// data (their walks), then the groups' part (the allocation's
// ExcludeUnneededGroupBlocks). The finishing step rebuilds them.
void Ext2fsProcessor::ExcludeUnneededBlocks() {
  ReleaseInodeBlocks(ext::InodeIndex{0}, std::nullopt, true);
  if ((volume_.geometry().feature_word & ext::kFeatResizeInode) != 0)
    ReleaseInodeBlocks(ext::InodeIndex{6}, std::nullopt, true);
  allocation_.ExcludeUnneededGroupBlocks(volume_, block_count_);
}

void Ext2fsProcessor::GetBitmap(Bitmap& out) {
  if (selection_.traversal_done()) {
    // The file traversal left the blocks of the kept inodes in A.
    allocation_.HandOverBlockBitmapA(out);
    return;
  }
  volume_.EnsureGroupDescriptors();
  if (allocation_.block_bitmap_a().End() != block_count_) allocation_.MarkMetadata(volume_, block_count_);
  journal_.Recover();
  checker_.ReadUsedBlocks();
  ExcludeUnneededBlocks();
  allocation_.HandOverBlockBitmapA(out);
}

void Ext2fsProcessor::SetFileFilter(const Bitmap* inodes) { selection_.SetFilter(inodes); }

void Ext2fsProcessor::GetExcludedBitmap(Bitmap& bitmap) { bitmap.Swap(allocation_.inodes()); }

}  // namespace resizer
