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

void Ext2fsProcessor::RewriteFilteredVolume() {
  const uint32_t alignment = sector_size_ != 0 ? sector_size_ : 512;
  for (uint32_t i = 0; i < volume_.geometry().first_inode.value && i < volume_.geometry().inodes_count; ++i)
    allocation_.inodes().Set(i);
  if (allocation_.inodes().End() != volume_.geometry().inodes_count)
    ThrowInternalError(2, kSiteFile, "Internal error: file filter of another size");
  // 1.
  allocation_.MarkMetadata(volume_, block_count_);
  journal_.Recover();
  // NOTE: a log whose last transaction has no commit leaves the recovery
  // flag set with nothing to write home; the journal is emptied all the same.
  if (journal_.replayed() && (journal_.overlay().GetSortedCount() != 0 ||
                              (volume_.superblock().feature_incompat() & ext::kIncompatRecover) != 0)) {
    std::unique_ptr<Fdisk::SimpleDisk> remap = CreateRemapDisk();
    if (remap == nullptr) ThrowInternalError(3, kSiteFile, "Internal error: no journal replay disk");
    auto* replay = dynamic_cast<JournalReplayDisk*>(remap.get());
    if (replay == nullptr) ThrowInternalError(9, kSiteFile, "Internal error: no journal replay disk");
    Common::Error e = replay->Replay();
    if (e.GetCode() != 0) throw e;
    remap.reset();
    Bitmap kept(allocation_.inodes());
    ReadSuperblock();
    volume_.ReadGroupDescriptors();
    allocation_.inodes().Swap(kept);
    allocation_.MarkMetadata(volume_, block_count_);
  }
  // 2.
  checker_.orphans().Clear();
  allocation_.block_bitmap_b().Reset(block_count_);
  checker_.tally().Start(block_count_, volume_.geometry().inodes_count,
                         (volume_.geometry().feature_word & ext::kFeatExtAttr) != 0);
  allocation_.set_used_data_blocks(0);
  file_count_ = directory_count_ = 0;
  file_bytes_ = 0;
  ExtCheck check(*this, checker_.tally(), allocation_.block_bitmap_a(), allocation_.block_bitmap_b(), true);
  checker_.ReadInodeTables(check);
  AdoptCheck(checker_.TakeWalkResult());
  // 3.
  std::map<uint32_t, uint32_t> lost_links;
  for (uint32_t i = ext::NextSetBit(allocation_.inodes(), 0, volume_.geometry().inodes_count);
       i != kBitNotFound && i < volume_.geometry().inodes_count;
       i = i + 1 < volume_.geometry().inodes_count
               ? ext::NextSetBit(allocation_.inodes(), i + 1, volume_.geometry().inodes_count)
               : kBitNotFound) {
    if (i < volume_.geometry().first_inode.value && i != 1) continue;  // reserved inodes have no directory entry
    const int64_t d = 1 - int64_t{static_cast<int32_t>(checker_.tally().link_balance.GetCount(i))};
    if (d < 0) throw InconsistentLinkCount(4, kSiteFile);
    if (d > 0) lost_links[i] = static_cast<uint32_t>(d);
  }
  // 4.
  if (checker_.tally().attribute_refs.size() != 0) {
    AlignedBuffer buffer(volume_.geometry().block_size, alignment);
    std::vector<std::pair<uint32_t, uint32_t>> counts;
    checker_.tally().attribute_refs.ForEach([&](uint32_t b, uint32_t references) { counts.emplace_back(b, references); });
    for (const auto& c : counts) {
      ReadBlocks(c.first, 1, buffer.Get());
      uint8_t* data = buffer.Get();
      const uint32_t stored = ext::Le32(data + 4);
      if (ext::Le32(data) != kAttrMagic || ext::Le32(data + 8) != 1 || stored == 0) throw CorruptAttributeList(5, kSiteFile);
      if (stored < c.second) throw InconsistentLinkCount(6, kSiteFile);
      if (stored == c.second) continue;
      ext::PutLe32(data + 4, c.second);
      WriteSectors(uint64_t{c.first} * sectors_per_block_, sectors_per_block_, data);
    }
  }
  // 5-6. The used blocks are the metadata, data and attribute blocks (A) and
  // the mapping and directory blocks (B).
  const Bitmap used = allocation_.UsedBlocks(block_count_);
  const uint32_t t = volume_.geometry().table_blocks_per_group;
  AlignedBuffer table(size_t{t} * volume_.geometry().block_size, alignment);
  AlignedBuffer bits(volume_.geometry().block_size, alignment);
  uint64_t free_blocks = 0, free_inodes = 0;
  for (uint32_t g = 0; g < volume_.geometry().groups; ++g) {
    CheckCancel();
    const uint32_t first = volume_.GetGroupFirstBlock(g), length = volume_.GetGroupBlockCount(g);
    const uint32_t group_free = length - used.CountSet(first, first + length);
    volume_.SetGroupFreeBlocksCount(g, group_free);
    free_blocks += group_free;
    const uint32_t base = g * volume_.geometry().inodes_per_group;
    const uint32_t kept = allocation_.inodes().CountSet(base, base + volume_.geometry().inodes_per_group);
    volume_.SetGroupFreeInodesCount(g, volume_.geometry().inodes_per_group - kept);
    free_inodes += volume_.geometry().inodes_per_group - kept;
    // NOTE: also for a group whose block bitmap is uninitialised: the flags
    // are set anew from the counts below, and a group with superblock or
    // descriptor copies loses that flag, so its bitmap block must hold them.
    std::memset(bits.Get(), 0xFF, volume_.geometry().block_size);
    for (uint32_t k = 0; k < length; ++k)
      if (!used.Test(first + k)) bits.Get()[k / 8] &= static_cast<uint8_t>(~(1u << (k % 8)));
    WriteSectors(uint64_t{volume_.GetGroupBlockBitmapBlock(g)} * sectors_per_block_, sectors_per_block_, bits.Get());
    if (volume_.IsGroupInodesUninit(g)) {
      if (kept != 0) ThrowInternalError(7, kSiteFile, "Internal error: kept inode in an uninitialised group");
      volume_.SetGroupUsedDirsCount(g, 0);
      continue;
    }
    std::memset(bits.Get(), 0xFF, volume_.geometry().block_size);
    for (uint32_t k = 0; k < volume_.geometry().inodes_per_group; ++k)
      if (!allocation_.inodes().Test(base + k)) bits.Get()[k / 8] &= static_cast<uint8_t>(~(1u << (k % 8)));
    WriteSectors(uint64_t{volume_.GetGroupInodeBitmapBlock(g)} * sectors_per_block_, sectors_per_block_, bits.Get());
    // The table: blocks without a kept inode were not carried and are written as zeros.
    uint8_t* tb = table.Get();
    std::memset(tb, 0, table.Size());
    const uint32_t it = volume_.GetGroupInodeTableBlock(g);
    uint32_t directories = 0;
    for (uint32_t k = 0; k < t; ++k) {
      const uint32_t from = base + k * volume_.geometry().inodes_per_block;
      const uint32_t to =
          std::min(from + volume_.geometry().inodes_per_block, base + volume_.geometry().inodes_per_group);
      if (allocation_.inodes().CountSet(from, to) == 0) continue;
      uint8_t* block = tb + size_t{k} * volume_.geometry().block_size;
      ReadBlocks(it + k, 1, block);
      for (uint32_t i = from; i < to; ++i) {
        uint8_t* inode = block + size_t{i - from} * volume_.geometry().inode_size;
        if (!allocation_.inodes().Test(i)) {
          std::memset(inode, 0, volume_.geometry().inode_size);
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
    volume_.SetGroupUsedDirsCount(g, directories);
    WriteSectors(uint64_t{it} * sectors_per_block_, t * sectors_per_block_, tb);
  }
  volume_.SetFreeBlocksCount(static_cast<uint32_t>(free_blocks));
  volume_.mutable_superblock().set_free_inodes_count(static_cast<uint32_t>(free_inodes));
  volume_.mutable_superblock().set_last_orphan(0);
  // The primary superblock and descriptor table, then every copy.
  volume_.UpdateGroupChecksums();
  const uint32_t head_blocks = volume_.geometry().first_data_block + volume_.geometry().descriptor_blocks + 1;
  AlignedBuffer head(size_t{head_blocks} * volume_.geometry().block_size, alignment);
  ReadSectors(0, head_blocks * sectors_per_block_, head.Get());
  std::memcpy(head.Get() + ext::kSuperblockOffset, volume_.superblock_bytes(), ext::kSuperblockSize);
  std::memcpy(head.Get() + size_t{volume_.geometry().first_data_block + 1} * volume_.geometry().block_size,
              volume_.table().bytes().Get(),
              std::min<size_t>(volume_.table().bytes().Size(),
                               size_t{volume_.geometry().descriptor_blocks} * volume_.geometry().block_size));
  WriteSectors(0, head_blocks * sectors_per_block_, head.Get());
  formatter_.WriteGroupBackups(alignment);
  AdoptSuperblockCopy();
}

}  // namespace resizer
