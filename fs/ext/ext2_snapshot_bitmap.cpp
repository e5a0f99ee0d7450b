// The Ext used-block bitmap of a snapshot: the block bitmap a snapshot-capable disk reports for its frozen copy, checked against the group metadata and less what a backup leaves out.
#include "fs/ext/ext_snapshot_bitmap.h"

#include "fs/ext/ext2_processor.h"

#include "engine/buffers.h"
#include "engine/engine_errors.h"

#include <algorithm>
#include <vector>

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x40100037;

}  // namespace

// Phases of Ext2fsProcessor::GetBackupBitmap (2-4 in ExtSnapshotBitmap):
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
  volume_.EnsureGroupDescriptors();
  // 1.
  if (disk_ == nullptr || (volume_.superblock().feature_incompat() & ext::kIncompatRecover) != 0 ||
      !disk_->CanReportSnapshotBitmap()) {
    GetBitmap(out);
    return;
  }
  // 2.
  if (allocation_.metadata_map().End() != block_count_) allocation_.MarkMetadata(volume_, block_count_);
  ExtSnapshotBitmap snapshot(*this, allocation_.block_bitmap_a());
  snapshot.Request(*disk_);
  // 3.
  journal_.ReloadSuperblock();
  if ((volume_.superblock().feature_incompat() & ext::kIncompatRecover) != 0)
    throw UnfinishedTransactions(2, kSiteFile);
  journal_.RefreshGroupDescriptors();
  // 3-4.
  snapshot.Complete();
  // 5.
  ExcludeUnneededBlocks();
  allocation_.HandOverBlockBitmapA(out);
}

void ExtSnapshotBitmap::Request(Fdisk::SimpleDisk& disk) {
  Ext2fsProcessor& v = volume_;
  const uint32_t groups = v.volume().geometry().groups, block_count = v.block_count();
  std::vector<Fdisk::SnapshotGroupEntry> entries(groups);
  for (uint32_t g = 0; g < groups; ++g) {
    entries[g].block_bitmap_block = v.volume().GetGroupBlockBitmapBlock(g);
    entries[g].block_bitmap_uninit = v.volume().IsGroupBlocksUninit(g) ? 1 : 0;
  }
  bitmap_.Reset(block_count);
  Fdisk::SnapshotBitmapRequest request;
  request.block_size = v.volume().geometry().block_size;
  request.blocks_count = block_count;
  request.first_data_block = v.volume().geometry().first_data_block;
  request.blocks_per_group = v.volume().geometry().blocks_per_group;
  request.group_count = groups;
  request.groups = entries.data();
  request.bitmap = bitmap_.Data();
  Common::Error failure;
  try {
    failure = disk.GetSnapshotBitmap(request);
  } catch (const Common::Error& e) {
    failure = e;
  }
  if (failure.GetCode() != 0) throw SnapshotError(1, kSiteFile, failure);
  // The disk writes whole bytes: bits past the block count are not blocks.
  if (block_count % 8 != 0) {
    uint8_t& last = bitmap_.Data()[block_count / 8];
    last = static_cast<uint8_t>(last & ((1u << (block_count % 8)) - 1));
  }
}

void ExtSnapshotBitmap::Complete() {
  Ext2fsProcessor& v = volume_;
  const uint32_t groups = v.volume().geometry().groups, block_count = v.block_count(),
                 blocks_per_group = v.volume().geometry().blocks_per_group;
  // A group whose block bitmap was never initialised has no bits the disk
  // could report: its layout's map stands in (the resize inode's reserved
  // descriptor copies among them, which ExcludeUnneededBlocks releases).
  AlignedBuffer map(v.volume().geometry().block_size, v.sector_size() != 0 ? v.sector_size() : 512);
  for (uint32_t g = 0; g < groups; ++g) {
    if (!v.volume().IsGroupBlocksUninit(g)) continue;
    v.checker().ReadGroupBlockBitmap(g, map.Get());
    const uint32_t first = v.volume().GetGroupFirstBlock(g);
    for (uint32_t i = 0; i < blocks_per_group && uint64_t{first} + i < block_count; ++i)
      if ((map.Get()[i / 8] >> (i % 8)) & 1) bitmap_.Set(first + i);
  }

  auto all_set = [&](uint64_t from, uint64_t to) {
    if (to > block_count || from > to) return false;
    return bitmap_.CountSet(static_cast<uint32_t>(from), static_cast<uint32_t>(to)) == to - from;
  };
  for (uint32_t g = 0; g < groups; ++g) {
    if (v.volume().IsGroupBlocksUninit(g)) continue;
    const uint64_t start = g == 0 ? 0 : v.volume().GetGroupFirstBlock(g);
    const uint64_t table = v.volume().GetGroupInodeTableBlock(g);
    if (!all_set(start, uint64_t{v.volume().GetGroupFirstBlock(g)} + v.volume().GetGroupBackupBlockCount(g)) ||
        !all_set(v.volume().GetGroupBlockBitmapBlock(g), uint64_t{v.volume().GetGroupBlockBitmapBlock(g)} + 1) ||
        !all_set(v.volume().GetGroupInodeBitmapBlock(g), uint64_t{v.volume().GetGroupInodeBitmapBlock(g)} + 1) ||
        !all_set(table, table + v.volume().geometry().table_blocks_per_group))
      throw CorruptBlockBitmap(3, kSiteFile);
  }
}

}  // namespace resizer
