// The filtered rewrite of an Ext2 volume written with a file selection: only the kept inodes stay, with their counts, bitmaps, links, attribute references and directory entries made consistent.
//
// Steps (the inode bitmap holds the inodes to keep; the reserved ones are always kept):
//   1. the metadata map and the journal: committed transactions are written
//      home and the journal emptied;
//   2. every kept inode is walked by the check visitors; directory entries of
//      inodes not kept are cleared and their blocks written back;
//   3. each kept inode's links that lost their entry (d = 1 - balance);
//   4. attribute blocks referenced less often than they count are lowered;
//   5. free inode, directory and block counts per group and in the superblock;
//   6. per group: block bitmap, inode bitmap and inode table (links lowered,
//      inodes not kept cleared), then the superblock and descriptor copies.
#include "fs/ext/ext2_inode_walk.h"
#include "fs/ext/ext2_processor.h"

#include "engine/buffers.h"
#include "engine/engine_errors.h"
#include "engine/remap_table.h"
#include "fs/ext/ext_bit_scan.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x40100023;
constexpr uint32_t kAttrMagic = 0xEA020000;
constexpr uint32_t kTypeDir = 0x4000;

}  // namespace

void ExtFileSelection::WriteDirectoryFix(uint32_t block, const uint8_t* data) {
  if (block >= v_.block_count()) throw InvalidBlockList(1, kSiteFile);
  const uint32_t spb = v_.sectors_per_block();
  v_.WriteSectors(uint64_t{block} * spb, spb, data);
}

void ExtFileSelection::RewriteFilteredVolume() {
  ExtVolume& volume = v_.volume();
  ExtAllocation& allocation = v_.allocation();
  ExtChecker& checker = v_.checker();
  const uint32_t alignment = v_.sector_size() != 0 ? v_.sector_size() : 512;
  for (uint32_t i = 0; i < volume.geometry().first_inode.value && i < volume.geometry().inodes_count; ++i)
    allocation.inodes().Set(i);
  if (allocation.inodes().End() != volume.geometry().inodes_count)
    ThrowInternalError(2, kSiteFile, "Internal error: file filter of another size");
  // 1.
  allocation.MarkMetadata(volume, v_.block_count());
  v_.journal().Recover();
  // NOTE: a log whose last transaction has no commit leaves the recovery
  // flag set with nothing to write home; the journal is emptied all the same.
  if (v_.journal().replayed() && (v_.journal().overlay().GetSortedCount() != 0 ||
                                  (volume.superblock().feature_incompat() & ext::kIncompatRecover) != 0)) {
    std::unique_ptr<Fdisk::SimpleDisk> remap = v_.CreateRemapDisk();
    if (remap == nullptr) ThrowInternalError(3, kSiteFile, "Internal error: no journal replay disk");
    auto* replay = dynamic_cast<JournalReplayDisk*>(remap.get());
    if (replay == nullptr) ThrowInternalError(9, kSiteFile, "Internal error: no journal replay disk");
    Common::Error e = replay->Replay();
    if (e.GetCode() != 0) throw e;
    remap.reset();
    Bitmap kept(allocation.inodes());
    v_.ReadSuperblock();
    volume.ReadGroupDescriptors();
    allocation.inodes().Swap(kept);
    allocation.MarkMetadata(volume, v_.block_count());
  }
  // 2. (The block count and block size as the replay's superblock read left them.)
  const uint32_t block_count = v_.block_count(), sectors_per_block = v_.sectors_per_block();
  checker.orphans().Clear();
  allocation.block_bitmap_b().Reset(block_count);
  checker.tally().Start(block_count, volume.geometry().inodes_count,
                        (volume.geometry().feature_word & ext::kFeatExtAttr) != 0);
  // The figures the walk counts start from zero (also when it stops at an error).
  ExtCheckResult zero;
  zero.used_data_blocks = 0;
  zero.counts = ExtCheckResult::Counts{};
  v_.AdoptCheck(zero);
  ExtCheck check(v_, checker.tally(), allocation.block_bitmap_a(), allocation.block_bitmap_b(), true);
  checker.ReadInodeTables(check);
  v_.AdoptCheck(checker.TakeWalkResult());
  // 3.
  std::map<uint32_t, uint32_t> lost_links;
  for (uint32_t i = ext::NextSetBit(allocation.inodes(), 0, volume.geometry().inodes_count);
       i != kBitNotFound && i < volume.geometry().inodes_count;
       i = i + 1 < volume.geometry().inodes_count
               ? ext::NextSetBit(allocation.inodes(), i + 1, volume.geometry().inodes_count)
               : kBitNotFound) {
    if (i < volume.geometry().first_inode.value && i != 1) continue;  // reserved inodes have no directory entry
    const int64_t d = 1 - int64_t{static_cast<int32_t>(checker.tally().link_balance.GetCount(i))};
    if (d < 0) throw InconsistentLinkCount(4, kSiteFile);
    if (d > 0) lost_links[i] = static_cast<uint32_t>(d);
  }
  // 4.
  if (checker.tally().attribute_refs.size() != 0) {
    AlignedBuffer buffer(volume.geometry().block_size, alignment);
    std::vector<std::pair<uint32_t, uint32_t>> counts;
    checker.tally().attribute_refs.ForEach([&](uint32_t b, uint32_t references) { counts.emplace_back(b, references); });
    for (const auto& c : counts) {
      v_.ReadBlocks(c.first, 1, buffer.Get());
      uint8_t* data = buffer.Get();
      const uint32_t stored = ext::Le32(data + 4);
      if (ext::Le32(data) != kAttrMagic || ext::Le32(data + 8) != 1 || stored == 0) throw CorruptAttributeList(5, kSiteFile);
      if (stored < c.second) throw InconsistentLinkCount(6, kSiteFile);
      if (stored == c.second) continue;
      ext::PutLe32(data + 4, c.second);
      v_.WriteSectors(uint64_t{c.first} * sectors_per_block, sectors_per_block, data);
    }
  }
  // 5-6. The used blocks are the metadata, data and attribute blocks (A) and
  // the mapping and directory blocks (B).
  const Bitmap used = allocation.UsedBlocks(block_count);
  const uint32_t t = volume.geometry().table_blocks_per_group;
  AlignedBuffer table(size_t{t} * volume.geometry().block_size, alignment);
  AlignedBuffer bits(volume.geometry().block_size, alignment);
  uint64_t free_blocks = 0, free_inodes = 0;
  for (uint32_t g = 0; g < volume.geometry().groups; ++g) {
    v_.PollCancel();
    const uint32_t first = volume.GetGroupFirstBlock(g), length = volume.GetGroupBlockCount(g);
    const uint32_t group_free = length - used.CountSet(first, first + length);
    volume.SetGroupFreeBlocksCount(g, group_free);
    free_blocks += group_free;
    const uint32_t base = g * volume.geometry().inodes_per_group;
    const uint32_t kept = allocation.inodes().CountSet(base, base + volume.geometry().inodes_per_group);
    volume.SetGroupFreeInodesCount(g, volume.geometry().inodes_per_group - kept);
    free_inodes += volume.geometry().inodes_per_group - kept;
    // NOTE: also for a group whose block bitmap is uninitialised: the flags
    // are set anew from the counts below, and a group with superblock or
    // descriptor copies loses that flag, so its bitmap block must hold them.
    std::memset(bits.Get(), 0xFF, volume.geometry().block_size);
    for (uint32_t k = 0; k < length; ++k)
      if (!used.Test(first + k)) bits.Get()[k / 8] &= static_cast<uint8_t>(~(1u << (k % 8)));
    v_.WriteSectors(uint64_t{volume.GetGroupBlockBitmapBlock(g)} * sectors_per_block, sectors_per_block, bits.Get());
    if (volume.IsGroupInodesUninit(g)) {
      if (kept != 0) ThrowInternalError(7, kSiteFile, "Internal error: kept inode in an uninitialised group");
      volume.SetGroupUsedDirsCount(g, 0);
      continue;
    }
    std::memset(bits.Get(), 0xFF, volume.geometry().block_size);
    for (uint32_t k = 0; k < volume.geometry().inodes_per_group; ++k)
      if (!allocation.inodes().Test(base + k)) bits.Get()[k / 8] &= static_cast<uint8_t>(~(1u << (k % 8)));
    v_.WriteSectors(uint64_t{volume.GetGroupInodeBitmapBlock(g)} * sectors_per_block, sectors_per_block, bits.Get());
    // The table: blocks without a kept inode were not carried and are written as zeros.
    uint8_t* tb = table.Get();
    std::memset(tb, 0, table.Size());
    const uint32_t it = volume.GetGroupInodeTableBlock(g);
    uint32_t directories = 0;
    for (uint32_t k = 0; k < t; ++k) {
      const uint32_t from = base + k * volume.geometry().inodes_per_block;
      const uint32_t to =
          std::min(from + volume.geometry().inodes_per_block, base + volume.geometry().inodes_per_group);
      if (allocation.inodes().CountSet(from, to) == 0) continue;
      uint8_t* block = tb + size_t{k} * volume.geometry().block_size;
      v_.ReadBlocks(it + k, 1, block);
      for (uint32_t i = from; i < to; ++i) {
        uint8_t* inode = block + size_t{i - from} * volume.geometry().inode_size;
        if (!allocation.inodes().Test(i)) {
          std::memset(inode, 0, volume.geometry().inode_size);
          continue;
        }
        if ((ext::InodeView(inode).mode() & 0xF000u) == kTypeDir) ++directories;
        const auto lost = lost_links.find(i);
        if (lost != lost_links.end()) {
          const uint32_t links = ext::InodeView(inode).links_count();
          if (lost->second >= links) throw InconsistentLinkCount(8, kSiteFile);
          ext::MutableInodeView(inode).set_links_count(static_cast<uint16_t>(links - lost->second));
        }
      }
    }
    volume.SetGroupUsedDirsCount(g, directories);
    v_.WriteSectors(uint64_t{it} * sectors_per_block, t * sectors_per_block, tb);
  }
  volume.SetFreeBlocksCount(static_cast<uint32_t>(free_blocks));
  volume.mutable_superblock().set_free_inodes_count(static_cast<uint32_t>(free_inodes));
  volume.mutable_superblock().set_last_orphan(0);
  // The primary superblock and descriptor table, then every copy.
  volume.UpdateGroupChecksums();
  const uint32_t head_blocks = volume.geometry().first_data_block + volume.geometry().descriptor_blocks + 1;
  AlignedBuffer head(size_t{head_blocks} * volume.geometry().block_size, alignment);
  v_.ReadSectors(0, head_blocks * sectors_per_block, head.Get());
  std::memcpy(head.Get() + ext::kSuperblockOffset, volume.superblock_bytes(), ext::kSuperblockSize);
  std::memcpy(head.Get() + size_t{volume.geometry().first_data_block + 1} * volume.geometry().block_size,
              volume.table().bytes().Get(),
              std::min<size_t>(volume.table().bytes().Size(),
                               size_t{volume.geometry().descriptor_blocks} * volume.geometry().block_size));
  v_.WriteSectors(0, head_blocks * sectors_per_block, head.Get());
  v_.formatter().WriteGroupBackups(alignment);
  v_.AdoptSuperblockCopy();
}

}  // namespace resizer
