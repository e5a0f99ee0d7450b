// The Ext used-block bitmap of a snapshot: the block bitmap a snapshot-capable disk reports for its frozen copy, checked against the group metadata and less what a backup leaves out.
#include "fs/ext/ext2_processor.h"

#include "engine/buffers.h"
#include "engine/engine_errors.h"

#include <algorithm>
#include <vector>

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x40100037;

}  // namespace

// Phases:
//  1. A volume that needs recovery, or a disk that cannot report a snapshot
//     bitmap, gets GetBitmap: the on-disk bitmaps after the journal replay.
//  2. The request: the geometry and one entry per group (block bitmap block,
//     uninitialised flag); block bitmap A, reset to the block count, receives
//     the disk's bits.
//  3. The superblock and descriptors as the snapshot now reads them; a
//     snapshot taken while the volume needs recovery is refused. Groups with
//     uninitialised block bitmaps take their layout's map.
//  4. Every initialised group's metadata must be marked: its superblock and
//     descriptor copies (group 0 from block 0, so the boot block on 1 KiB
//     blocks), its bitmaps and its inode table.
//  5. ExcludeUnneededBlocks, and A goes to the caller.
// NOTE: on any error the request's group table is released (a vector) and A
// keeps what the disk wrote.
void Ext2fsProcessor::GetBackupBitmap(Bitmap& out) {
  EnsureGroupDescriptors();
  if (disk_ == nullptr || (Sb().feature_incompat() & ext::kIncompatRecover) != 0 || !disk_->CanReportSnapshotBitmap()) {
    GetBitmap(out);
    return;
  }

  if (metadata_map_.End() != block_count_) MarkMetadataBlocks();
  std::vector<Fdisk::SnapshotGroupEntry> groups(groups_);
  for (uint32_t g = 0; g < groups_; ++g) {
    groups[g].block_bitmap_block = GetGroupBlockBitmapBlock(g);
    groups[g].block_bitmap_uninit = IsGroupBlocksUninit(g) ? 1 : 0;
  }
  block_bitmap_a_.Reset(block_count_);
  Fdisk::SnapshotBitmapRequest request;
  request.block_size = block_size_;
  request.blocks_count = block_count_;
  request.first_data_block = first_data_block_;
  request.blocks_per_group = blocks_per_group_;
  request.group_count = groups_;
  request.groups = groups.data();
  request.bitmap = block_bitmap_a_.Data();
  Common::Error failure;
  try {
    failure = disk_->GetSnapshotBitmap(request);
  } catch (const Common::Error& e) {
    failure = e;
  }
  if (failure.GetCode() != 0) throw SnapshotError(1, kSiteFile, failure);
  // The disk writes whole bytes: bits past the block count are not blocks.
  if (block_count_ % 8 != 0) {
    uint8_t& last = block_bitmap_a_.Data()[block_count_ / 8];
    last = static_cast<uint8_t>(last & ((1u << (block_count_ % 8)) - 1));
  }

  ReloadSuperblockFromJournal();
  if ((Sb().feature_incompat() & ext::kIncompatRecover) != 0) throw UnfinishedTransactions(2, kSiteFile);
  RefreshGroupDescriptorsFromJournal();

  // A group whose block bitmap was never initialised has no bits the disk
  // could report: its layout's map stands in (the resize inode's reserved
  // descriptor copies among them, which ExcludeUnneededBlocks releases).
  AlignedBuffer map(block_size_, sector_size_ != 0 ? sector_size_ : 512);
  for (uint32_t g = 0; g < groups_; ++g) {
    if (!IsGroupBlocksUninit(g)) continue;
    ReadGroupBlockBitmap(g, map.Get());
    const uint32_t first = GetGroupFirstBlock(g);
    for (uint32_t i = 0; i < blocks_per_group_ && uint64_t{first} + i < block_count_; ++i)
      if ((map.Get()[i / 8] >> (i % 8)) & 1) block_bitmap_a_.Set(first + i);
  }

  auto all_set = [&](uint64_t from, uint64_t to) {
    if (to > block_count_ || from > to) return false;
    return block_bitmap_a_.CountSet(static_cast<uint32_t>(from), static_cast<uint32_t>(to)) == to - from;
  };
  for (uint32_t g = 0; g < groups_; ++g) {
    if (IsGroupBlocksUninit(g)) continue;
    const uint64_t start = g == 0 ? 0 : GetGroupFirstBlock(g);
    const uint64_t table = GetGroupInodeTableBlock(g);
    if (!all_set(start, uint64_t{GetGroupFirstBlock(g)} + GetGroupBackupBlockCount(g)) ||
        !all_set(GetGroupBlockBitmapBlock(g), uint64_t{GetGroupBlockBitmapBlock(g)} + 1) ||
        !all_set(GetGroupInodeBitmapBlock(g), uint64_t{GetGroupInodeBitmapBlock(g)} + 1) ||
        !all_set(table, table + table_blocks_per_group_))
      throw CorruptBlockBitmap(3, kSiteFile);
  }
  ExcludeUnneededBlocks();
  out.Swap(block_bitmap_a_);
  block_bitmap_a_.Reset(0);
}

}  // namespace resizer
