// The Ext2 processor's allocation structures: the metadata map, bitmap reads in batches, the quick and full control-structure reading, orphans, link and attribute balances, the minimal size and the used-block bitmap with its exclusions.
#include "fs/ext/ext2_inode_walk.h"
#include "fs/ext/ext2_processor.h"

#include "engine/buffers.h"
#include "engine/engine_errors.h"
#include "engine/fs_registry.h"
#include "fs/ext/ext2_position_words.h"
#include "fs/ext/ext_bit_scan.h"

#include <algorithm>

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x4010000C;
constexpr uint32_t kBatchBytes = 122880;
constexpr uint32_t kFlagUnreferencedBlocks = 0x8;
constexpr uint32_t kAttrHeader = ext::AttributeBlockView::kHeaderSize;
constexpr uint32_t kAttrEntryHeader = ext::AttributeEntryView::kHeaderSize;

}  // namespace

uint32_t Ext2fsProcessor::BlocksInGroup(uint32_t g) const {
  const uint32_t first = volume_.GetGroupFirstBlock(g);
  return g + 1 == volume_.geometry().groups ? block_count_ - first : volume_.geometry().blocks_per_group;
}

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
void Ext2fsProcessor::MarkMetadataBlocks() {
  const uint32_t flex = volume_.GetGroupsPerFlex();
  const uint64_t t = volume_.geometry().table_blocks_per_group;
  const uint64_t flex_span = uint64_t{volume_.geometry().blocks_per_group} * flex;
  Bitmap& marked = allocation_.block_bitmap_a();
  marked.Reset(block_count_);
  if (volume_.geometry().first_data_block > block_count_) throw CorruptGroupDescriptor(1, kSiteFile);
  marked.MarkRange(0, volume_.geometry().first_data_block, true);
  uint64_t flex_start = volume_.geometry().first_data_block;
  for (uint32_t g = 0; g < volume_.geometry().groups; ++g) {
    const uint64_t start = volume_.GetGroupFirstBlock(g);
    const uint64_t flex_end = block_count_ - flex_start >= flex_span ? flex_start + flex_span : block_count_;
    const uint32_t copies = volume_.GetGroupBackupBlockCount(g);
    if (start >= block_count_ || copies > BlocksInGroup(g)) throw CorruptGroupDescriptor(1, kSiteFile);
    marked.MarkRange(static_cast<uint32_t>(start), static_cast<uint32_t>(start + copies), true);
    for (const uint32_t bitmap : {volume_.GetGroupBlockBitmapBlock(g), volume_.GetGroupInodeBitmapBlock(g)}) {
      if (bitmap < flex_start || bitmap >= flex_end || marked.Test(bitmap)) throw CorruptGroupDescriptor(2, kSiteFile);
      marked.Set(bitmap);
    }
    const uint64_t table = volume_.GetGroupInodeTableBlock(g);
    if (table < flex_start || table + t >= flex_end) {
      const bool alone = g + 1 == volume_.geometry().groups && flex > 1 && volume_.geometry().groups % flex == 1;
      if (!alone || block_count_ - uint64_t{volume_.geometry().blocks_per_group} * g > (t + 2) * flex ||
          table < volume_.geometry().first_data_block ||
          table + t > std::min<uint64_t>(block_count_, volume_.geometry().first_data_block + flex_span))
        throw CorruptGroupDescriptor(3, kSiteFile);
    }
    if (table + t > block_count_ || marked.CountSet(static_cast<uint32_t>(table), static_cast<uint32_t>(table + t)) != 0)
      throw CorruptGroupDescriptor(4, kSiteFile);
    marked.MarkRange(static_cast<uint32_t>(table), static_cast<uint32_t>(table + t), true);
    if ((g + 1) % flex == 0) flex_start = start + volume_.geometry().blocks_per_group;
  }
  allocation_.KeepMetadataMap();
}

void Ext2fsProcessor::ReadGroupBlockBitmap(uint32_t g, uint8_t* buffer) {
  if (!volume_.IsGroupBlocksUninit(g)) {
    ReadBlocks(volume_.GetGroupBlockBitmapBlock(g), 1, buffer);
    return;
  }
  // An uninitialised group holds its metadata only; the bits past the
  // volume's end are set as mke2fs sets them.
  std::fill(buffer, buffer + volume_.geometry().block_size, 0);
  const uint32_t first = volume_.GetGroupFirstBlock(g);
  for (uint32_t i = 0; i < volume_.geometry().blocks_per_group; ++i) {
    const uint64_t b = uint64_t{first} + i;
    if (allocation_.IsMetadataOrBeyond(b, block_count_)) buffer[i / 8] |= uint8_t(1u << (i % 8));
  }
  // The reserved descriptor blocks after a superblock copy (the resize
  // inode's data) are taken too, as mke2fs marks them in such a group.
  if ((volume_.geometry().feature_word & ext::kFeatMetaBg) == 0 && volume_.GroupHasSuperblock(g)) {
    const uint32_t from = volume_.GetGroupBackupBlockCount(g);
    const uint32_t to = static_cast<uint32_t>(std::min<uint64_t>(
        uint64_t{from} + volume_.superblock().reserved_gdt_blocks(), volume_.geometry().blocks_per_group));
    for (uint32_t i = from; i < to; ++i) buffer[i / 8] |= uint8_t(1u << (i % 8));
  }
}

// per_group(g, bits): bits is the group's bitmap (at least the per-group
// count of bits), or null for inode bitmaps of groups whose inodes are uninitialised.
template <class PerGroup>
void Ext2fsProcessor::ReadBitmapBatches(bool inode_bitmaps, PerGroup per_group) {
  const uint32_t limit =
      std::max<uint32_t>(1, std::min(kBatchBytes / volume_.geometry().block_size, volume_.GetGroupsPerFlex()));
  AlignedBuffer buffer(size_t{limit} * volume_.geometry().block_size, sector_size_ != 0 ? sector_size_ : 512);
  auto uninit = [&](uint32_t g) {
    return inode_bitmaps ? volume_.IsGroupInodesUninit(g) : volume_.IsGroupBlocksUninit(g);
  };
  auto where = [&](uint32_t g) {
    return inode_bitmaps ? volume_.GetGroupInodeBitmapBlock(g) : volume_.GetGroupBlockBitmapBlock(g);
  };
  uint32_t g = 0;
  while (g < volume_.geometry().groups) {
    CheckCancel();
    if (uninit(g)) {
      if (inode_bitmaps) {
        per_group(g, nullptr);
      } else {
        ReadGroupBlockBitmap(g, buffer.Get());
        per_group(g, buffer.Get());
      }
      ++g;
      continue;
    }
    const uint32_t start = where(g);
    uint32_t n = 1;
    while (n < limit && g + n < volume_.geometry().groups && !uninit(g + n) && where(g + n) == start + n) ++n;
    if (start >= block_count_ || n > block_count_ - start) throw CorruptGroupDescriptor(3, kSiteFile);
    ReadBlocks(start, n, buffer.Get());
    for (uint32_t k = 0; k < n; ++k) per_group(g + k, buffer.Get() + size_t{k} * volume_.geometry().block_size);
    g += n;
  }
}

void Ext2fsProcessor::ReadInodeBitmaps() {
  Bitmap& in_use = allocation_.inodes();
  in_use.Reset(volume_.geometry().inodes_count);
  ReadBitmapBatches(true, [&](uint32_t g, const uint8_t* bits) {
    if (bits == nullptr) return;
    const uint32_t base = g * volume_.geometry().inodes_per_group;
    for (uint32_t i = 0; i < volume_.geometry().inodes_per_group; ++i)
      if ((bits[i / 8] >> (i % 8)) & 1) in_use.Set(base + i);
  });
}

void Ext2fsProcessor::CollectOrphans() {
  orphans_.Clear();
  AlignedBuffer block(volume_.geometry().block_size, sector_size_ != 0 ? sector_size_ : 512);
  std::optional<uint32_t> held;
  uint32_t number = volume_.superblock().last_orphan();
  uint32_t visited = 0;
  while (number != 0) {
    const uint32_t i = number - 1;
    if (i < volume_.geometry().first_inode.value || i >= volume_.geometry().inodes_count ||
        visited >= volume_.geometry().inodes_count)
      throw CorruptInode(4, kSiteFile);
    ++visited;
    const uint32_t b = volume_.GetInodeTableBlockOfInode(ext::InodeIndex{i});
    if (b >= block_count_) throw CorruptInode(5, kSiteFile);
    if (held != b) {
      ReadBlocks(b, 1, block.Get());
      held = b;
    }
    const uint8_t* inode =
        block.Get() + size_t{i % volume_.geometry().inodes_per_block} * volume_.geometry().inode_size;
    const ext::InodeView view(inode);
    orphans_.Add(i, view.links_count());
    number = view.deletion_time();  // an orphan's i_dtime holds the next orphan
  }
  // A chain that meets an inode twice loops (the visit bound ends it too).
  if (!orphans_.Finish()) throw CorruptInode(6, kSiteFile);
}

void Ext2fsProcessor::ReadInodeTables(ExtCheck& check) {
  in_place_notes_.Begin();
  const auto extents = [this](const ext::InodeView& v) { return walker_->MapsWithExtents(v); };
  const uint32_t t = volume_.geometry().table_blocks_per_group;
  // A group's table is read in pieces of at most kBatchBytes, through one buffer.
  const uint32_t piece = std::max<uint32_t>(1, std::min(t, kBatchBytes / volume_.geometry().block_size));
  AlignedBuffer table(size_t{piece} * volume_.geometry().block_size, sector_size_ != 0 ? sector_size_ : 512);
  for (uint32_t g = 0; g < volume_.geometry().groups; ++g) {
    CheckCancel();
    if (volume_.IsGroupInodesUninit(g)) continue;
    // With descriptor checksums the never-used tail of the table may hold anything.
    uint32_t live = volume_.geometry().inodes_per_group;
    if ((volume_.geometry().feature_word & ext::kFeatGdtCsum) != 0) {
      const uint32_t unused = volume_.Descriptor(g).itable_unused();
      live = unused < volume_.geometry().inodes_per_group ? volume_.geometry().inodes_per_group - unused : 0;
    }
    for (uint32_t done = 0; done < t; done += piece) {
      const uint32_t blocks = std::min(piece, t - done);
      const uint32_t first = volume_.GetGroupInodeTableBlock(g) + done;
      const uint32_t from = done * volume_.geometry().inodes_per_block;
      const uint32_t to =
          std::min(volume_.geometry().inodes_per_group, (done + blocks) * volume_.geometry().inodes_per_block);
      // A piece of a sparse image's hole holds zero inodes, which pass the
      // check unread, unless one is in use, reserved or an orphan to delete,
      // or the journal replaces one of its blocks.
      const uint32_t base = g * volume_.geometry().inodes_per_group;
      if (base + from >= volume_.geometry().first_inode.value && !orphans_.any_to_delete() &&
          allocation_.inodes().CountSet(base + from, base + to) == 0 && !JournalReplacesAny(first, blocks) &&
          SectorsAreHole(uint64_t{first} * sectors_per_block_, uint64_t{blocks} * sectors_per_block_))
        continue;
      ReadBlocks(first, blocks, table.Get());
      for (uint32_t j = from; j < to; ++j) {
        const uint32_t index = g * volume_.geometry().inodes_per_group + j;
        const uint8_t* inode = table.Get() + size_t{j - from} * volume_.geometry().inode_size;
        const bool marked = allocation_.inodes().Test(index);
        if (!marked && (j >= live || filter_set_)) continue;
        // An unmarked inode without links passes the check at once (unless
        // it is an orphan to delete): most of a table, not worth a visitor each.
        if (!marked && index >= volume_.geometry().first_inode.value && ext::InodeView(inode).links_count() == 0 &&
            !orphans_.any_to_delete())
          continue;
        check.Visit(ext::InodeIndex{index}, inode);
      }
      in_place_notes_.NoteTablePiece(base + from, to - from, table.Get(), volume_.geometry().inodes_per_block,
                                     volume_.geometry().inode_size, allocation_.inodes(), extents);
    }
  }
  // Orphans deleted after the walk change the inodes in use: the notes
  // hold only for the inodes in use the walk saw.
  in_place_notes_.Finish(
      orphans_.any_to_delete(),
      in_place_notes_.wanted() ? allocation_.inodes().CountSet(0, volume_.geometry().inodes_count) : 0);
}

void Ext2fsProcessor::CheckLinkBalances() {
  const uint32_t inodes = volume_.geometry().inodes_count;
  for (uint32_t i = ext::NextSetBit(allocation_.inodes(), 0, inodes); i != kBitNotFound && i < inodes;
       i = i + 1 < inodes ? ext::NextSetBit(allocation_.inodes(), i + 1, inodes) : kBitNotFound) {
    const uint32_t balance = tally_.link_balance.GetCount(i);
    const int32_t d = static_cast<int32_t>(1u - balance);
    const auto where = [i] { return "inode " + std::to_string(i + 1); };
    if (d < 0) ThrowAt<InconsistentLinkCount>(7, kSiteFile, where() + ", more names than links");
    if (d > 0) {
      if (!filter_set_ && (i == 1 || i >= volume_.geometry().first_inode.value))
        ThrowAt<InconsistentLinkCount>(8, kSiteFile, where() + ", more links than names");
      if (filter_set_) tally_.link_balance.Adjust(i, d - static_cast<int32_t>(balance));
    }
  }
}

void Ext2fsProcessor::CheckAttributeBlocks() {
  if ((volume_.geometry().feature_word & ext::kFeatExtAttr) == 0 || tally_.attribute_refs.size() == 0) return;
  AlignedBuffer buffer(volume_.geometry().block_size, sector_size_ != 0 ? sector_size_ : 512);
  std::vector<uint8_t> marked(volume_.geometry().block_size);
  std::vector<std::pair<uint32_t, uint32_t>> fixes;
  tally_.attribute_refs.ForEach([&](uint32_t b, uint32_t references) {
    uint8_t* data = buffer.Get();
    ReadBlocks(b, 1, data);
    const ext::AttributeBlockView header(data);
    const uint32_t refcount = header.refcount();
    if (!header.HeaderIsSound()) throw CorruptAttributeList(9, kSiteFile);
    std::fill(marked.begin(), marked.end(), 0);
    auto mark = [&](uint64_t from, uint64_t to) {
      if (to > volume_.geometry().block_size || from > to) throw CorruptAttributeList(10, kSiteFile);
      for (uint64_t k = from; k < to; ++k) {
        if (marked[k]) throw CorruptAttributeList(11, kSiteFile);
        marked[k] = 1;
      }
    };
    mark(0, kAttrHeader);
    uint32_t at = kAttrHeader;
    while (true) {
      if (at + 4 > volume_.geometry().block_size) throw CorruptAttributeList(12, kSiteFile);
      mark(at, at + 4);
      const ext::AttributeEntryView entry(data + at);
      if (entry.ends_list()) break;
      if (at + kAttrEntryHeader > volume_.geometry().block_size) throw CorruptAttributeList(13, kSiteFile);
      const uint32_t value_offset = entry.value_offset(), value_size = entry.value_size();
      if (entry.name_index() == 0 || entry.value_block() != 0) throw CorruptAttributeList(14, kSiteFile);
      const uint32_t length = entry.length();
      mark(at + 4, uint64_t{at} + length);
      if (value_size != 0) mark(value_offset, uint64_t{value_offset} + value_size);
      at += length;
    }
    const int64_t d = int64_t{refcount} - int64_t{references};
    if (d < 0 || (d > 0 && !filter_set_)) throw InconsistentLinkCount(15, kSiteFile);
    if (d > 0) fixes.emplace_back(b, static_cast<uint32_t>(d - references));
  });
  for (const auto& f : fixes) tally_.attribute_refs.Adjust(f.first, static_cast<int32_t>(f.second));
}

// The smallest block count whose blocks outside the metadata map number at
// least `data` (the room a shrink has for every used block that is not metadata).
uint64_t Ext2fsProcessor::SmallestBlockCountHolding(uint64_t data) const {
  uint64_t room = 0, end = 0;
  for (uint32_t g = 0; g < volume_.geometry().groups && room < data; ++g) {
    const uint32_t first = g == 0 ? 0 : volume_.GetGroupFirstBlock(g),
                   last = volume_.GetGroupFirstBlock(g) + BlocksInGroup(g);
    const uint64_t free_room = (last - first) - allocation_.metadata_map().CountSet(first, last);
    if (room + free_room < data) {
      room += free_room;
      end = last;
      continue;
    }
    for (uint32_t b = first; b < last && room < data; ++b) {
      if (!allocation_.metadata_map().Test(b)) ++room;
      end = b + 1;
    }
  }
  return end;
}

void Ext2fsProcessor::ComputeMinimalBlockCount() {
  uint32_t highest = 0;
  for (uint32_t i = ext::NextSetBit(allocation_.inodes(), 0, volume_.geometry().inodes_count);
       i != kBitNotFound && i < volume_.geometry().inodes_count;
       i = i + 1 < volume_.geometry().inodes_count
               ? ext::NextSetBit(allocation_.inodes(), i + 1, volume_.geometry().inodes_count)
               : kBitNotFound)
    highest = i;
  const uint32_t m =
      std::max(highest, volume_.geometry().first_inode.value > 0 ? volume_.geometry().first_inode.value - 1 : 0);
  const uint32_t t = m / volume_.geometry().inodes_per_block;
  const uint32_t gi = t / volume_.geometry().table_blocks_per_group;
  const uint32_t gb =
      tally_.minimal_block_count > volume_.geometry().first_data_block
          ? (tally_.minimal_block_count - volume_.geometry().first_data_block) / volume_.geometry().blocks_per_group
          : 0;
  const uint32_t g = std::min(std::max(gi, gb), volume_.geometry().groups - 1);
  uint64_t minimal = std::max({uint64_t{volume_.GetGroupInodeBitmapBlock(g)},
                               uint64_t{volume_.GetGroupBlockBitmapBlock(g)}, uint64_t{tally_.minimal_block_count}}) +
                     1;
  if (g != 0) {
    minimal = std::max<uint64_t>(
        uint64_t{volume_.GetGroupInodeTableBlock(g)} + volume_.geometry().table_blocks_per_group, minimal);
  } else {
    minimal = std::max({(uint64_t{t} + 1) * volume_.geometry().inodes_per_block + volume_.geometry().first_data_block,
                        uint64_t{volume_.GetGroupInodeTableBlock(0)} + t + 1, minimal});
  }
  tally_.minimal_block_count = static_cast<uint32_t>(std::min<uint64_t>(minimal, block_count_));
  // The inode tables a shrink must keep: up to the table of the group that
  // holds the highest inode in use.
  const uint64_t inode_bound = std::max<uint64_t>(
      std::max(volume_.GetGroupInodeBitmapBlock(gi), volume_.GetGroupBlockBitmapBlock(gi)) + uint64_t{1},
      uint64_t{volume_.GetGroupInodeTableBlock(gi)} +
          (gi == 0 ? t % volume_.geometry().table_blocks_per_group + 1 : volume_.geometry().table_blocks_per_group));
  const Bitmap used = allocation_.UsedBlocks(block_count_);
  const uint32_t used_count = used.CountSet(0, block_count_);
  free_blocks_ = block_count_ - used_count;
  // NOTE: the count of set bits at or above the used count (the plain
  // bitmap estimate) would count the bitmaps, tables and superblock copies of
  // every group that a shrink drops; the estimate here is the smallest block
  // count whose room outside the metadata holds every used block that is
  // not metadata, and never below the inode tables in use.
  const uint64_t data = used_count - std::min(used_count, allocation_.CountMetadata(block_count_));
  const uint64_t end = SmallestBlockCountHolding(data);
  uint64_t estimate = std::max(end, inode_bound);
  // NOTE: the resize packs the inodes in use into the first inode tables and
  // lays every group out afresh, so the highest inode in use and the
  // source's group metadata bound what it reaches only loosely (by many
  // times on a volume whose directories the kernel spread over its groups).
  // The smallest layout itself is what a resize reaches: it is the figure.
  if (!filter_set_) {
    if (const std::optional<uint32_t> smallest = SmallestLayoutBlockCount()) estimate = *smallest;
  }
  minimal_size_ = uint64_t{sectors_per_block_} * std::min<uint64_t>(estimate, block_count_);
}

std::optional<uint32_t> Ext2fsProcessor::SmallestLayoutBlockCount() {
  std::unique_ptr<FSProcessor> probe = CreateProcessor(GetFSType());
  auto* layout = dynamic_cast<Ext2fsProcessor*>(probe.get());
  if (layout == nullptr) return std::nullopt;
  layout->SetPlacement(nullptr, sector_size_, 0, uint64_t{block_count_} * sectors_per_block_, nullptr, nullptr,
                       nullptr, nullptr);
  VolumeParameters parameters;
  parameters.smallest = true;
  try {
    layout->CalculateParameters(&parameters, this);
  } catch (const Common::Error&) {
    // No smaller layout holds the volume: the estimate above stays.
    return std::nullopt;
  }
  // NOTE: the smallest layout takes every free block off the end, through
  // the last group's own metadata when the free blocks lie in the other
  // groups; a resize lays that group out whole (its bitmaps, its inode table
  // and two blocks more), so the figure is never below that.
  const uint32_t last = layout->volume().geometry().groups - 1;
  const uint64_t last_group_whole = uint64_t{layout->volume().GetGroupFirstBlock(last)} +
                                    layout->volume().geometry().table_blocks_per_group +
                                    layout->volume().GetGroupBackupBlockCount(last) + 3;
  return static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(layout->block_count(), last_group_whole),
                                                  block_count_));
}

void Ext2fsProcessor::VerifyBlockBitmaps() {
  bool unreferenced = false;
  // 64 positions at a time: needed are those past the last block and those in A or B.
  ReadBitmapBatches(false, [&](uint32_t g, const uint8_t* bits) {
    const uint32_t first = volume_.GetGroupFirstBlock(g);
    for (uint32_t i = 0; i < volume_.geometry().blocks_per_group; i += 64) {
      const uint32_t n = std::min(64u, volume_.geometry().blocks_per_group - i);
      const uint64_t p = uint64_t{first} + i;
      uint64_t on_disk = 0;
      for (uint32_t j = 0; j < (n + 7) / 8; ++j) on_disk |= uint64_t{bits[i / 8 + j]} << (8 * j);
      const uint64_t mask = ext_words::BelowEnd(0, n);
      on_disk &= mask;
      const uint64_t needed = (ext_words::BitmapBits(allocation_.block_bitmap_a(), p) | ext_words::BitmapBits(allocation_.block_bitmap_b(), p) |
                               ~ext_words::BelowEnd(p, block_count_)) & mask;
      if ((needed & ~on_disk) != 0)
        ThrowAt<CorruptBlockBitmap>(16, kSiteFile, "group " + std::to_string(g) + ", a block in use from " +
                                                       std::to_string(p + static_cast<uint64_t>(__builtin_ctzll(needed & ~on_disk))) +
                                                       " marked free");
      if ((on_disk & ~needed) != 0) {
        if (!unreferenced) {
          findings_.Add(0, "group " + std::to_string(g) + ", block " + std::to_string(p + static_cast<uint64_t>(__builtin_ctzll(on_disk & ~needed))),
                        "blocks marked in use that nothing holds", true, kFlagUnreferencedBlocks);
        }
        unreferenced = true;
        flags_ |= kFlagUnreferencedBlocks;
      }
    }
    // The group's count of free blocks against its bitmap (a group whose
    // bitmap is not initialised has no bitmap to count).
    if (!volume_.IsGroupBlocksUninit(g)) {
      const uint32_t n = BlocksInGroup(g);
      uint32_t set = 0;
      for (uint32_t i = 0; i < n; ++i) set += (bits[i / 8] >> (i % 8)) & 1;
      if (volume_.GetGroupFreeBlocksCount(g) != n - set)
        findings_.Add(kCorruptGroupDescriptorCode, "group " + std::to_string(g),
                      "free block count " + std::to_string(volume_.GetGroupFreeBlocksCount(g)) + ", the bitmap holds " +
                          std::to_string(n - set));
    }
  });
}

void Ext2fsProcessor::CheckGroupDirectoryCounts() {
  for (uint32_t g = 0; g < volume_.geometry().groups && g < tally_.group_directories.size(); ++g) {
    if (volume_.IsGroupInodesUninit(g)) continue;
    if (volume_.GetGroupUsedDirsCount(g) != tally_.group_directories[g])
      findings_.Add(kCorruptGroupDescriptorCode, "group " + std::to_string(g),
                    "directory count " + std::to_string(volume_.GetGroupUsedDirsCount(g)) + ", the inodes hold " +
                        std::to_string(tally_.group_directories[g]));
  }
}

void Ext2fsProcessor::CheckJournalFields() {
  if ((volume_.superblock().feature_compat() & ext::kCompatHasJournal) != 0) return;
  const uint8_t* sb = volume_.superblock().bytes();
  bool uuid = false;
  for (uint32_t i = 208; i < 224; ++i) uuid = uuid || sb[i] != 0;
  if (volume_.superblock().journal_inum() != 0 || volume_.superblock().journal_dev() != 0 || uuid)
    findings_.Add(kCorruptGroupDescriptorCode, "superblock", "journal fields set on a volume without a journal");
}

void Ext2fsProcessor::CheckSpareSuperblockFields() {
  // The descriptor size is read only with 64-bit blocks, yet it is 0 or a
  // power of two up to 1024 on every volume.
  const uint32_t desc_size = volume_.superblock().desc_size();
  if (desc_size > 1024 || (desc_size & (desc_size - 1)) != 0)
    findings_.Add(kCorruptGroupDescriptorCode, "superblock", "descriptor size " + std::to_string(desc_size) + " is not a power of two up to 1024");
}

void Ext2fsProcessor::CheckGroupInodeCounts() {
  for (uint32_t g = 0; g < volume_.geometry().groups; ++g) {
    if (volume_.IsGroupInodesUninit(g)) continue;
    const uint32_t base = g * volume_.geometry().inodes_per_group;
    const uint32_t free = volume_.geometry().inodes_per_group -
                          allocation_.inodes().CountSet(base, base + volume_.geometry().inodes_per_group);
    if (volume_.GetGroupFreeInodesCount(g) != free)
      findings_.Add(kCorruptGroupDescriptorCode, "group " + std::to_string(g),
                    "free inode count " + std::to_string(volume_.GetGroupFreeInodesCount(g)) + ", the bitmap holds " +
                        std::to_string(free));
  }
}

void Ext2fsProcessor::ReadControlStructures(uint32_t mode, const PartitionInformation*) {
  EnsureGroupDescriptors();
  MarkMetadataBlocks();
  if ((mode & 1) != 0) {
    // Quick mode: the sizes from the free counts. NOTE: the free blocks of
    // the groups past the used count alone would count the bitmaps, tables
    // and superblock copies of every group a shrink drops (above what
    // resize2fs needs on small groups); the room rule of full mode over the
    // superblock's count, and the inode tables up to the last group with
    // inodes in use, keep quick mode at or above full mode and as tight.
    const uint64_t used = uint64_t{block_count_} - std::min(free_blocks_, block_count_);
    const uint64_t meta = allocation_.CountMetadata(block_count_);
    uint64_t estimate = SmallestBlockCountHolding(used > meta ? used - meta : 0);
    for (uint32_t g = volume_.geometry().groups; g-- > 0;) {
      if (volume_.GetGroupFreeInodesCount(g) >= volume_.geometry().inodes_per_group) continue;
      estimate = std::max<uint64_t>(
          {estimate, uint64_t{volume_.GetGroupInodeBitmapBlock(g)} + 1,
           uint64_t{volume_.GetGroupBlockBitmapBlock(g)} + 1,
           uint64_t{volume_.GetGroupInodeTableBlock(g)} + volume_.geometry().table_blocks_per_group});
      break;
    }
    minimal_size_ = uint64_t{sectors_per_block_} * std::min<uint64_t>(estimate, block_count_);
    if (volume_.geometry().journal_inode && volume_.geometry().journal_inode->value < volume_.geometry().inodes_count) {
      std::vector<uint8_t> inode(volume_.geometry().inode_size);
      ReadJournalInode(inode.data());
      const ext::InodeView v(inode.data());
      // The journal file is a regular file below 4 GiB whose block count has no high half.
      if ((v.mode() & ext::kModeTypeMask) != ext::kModeRegular || v.links_count() == 0 || (v.size() >> 32) != 0 ||
          (v.blocks() >> 32) != 0)
        throw CorruptInode(21, kSiteFile);
      journal_length_ =
          static_cast<uint32_t>((v.size() + volume_.geometry().block_size - 1) / volume_.geometry().block_size);
      journal_block_total_ = walker_->GetInodeBlockCount(inode.data());
    }
    return;
  }
  RecoverJournal();
  findings_.Clear();
  orphans_.Clear();
  const bool orphans = volume_.superblock().last_orphan() != 0 && GetFSType() != kFSExt2 && !filter_set_;
  if (orphans) {
    CollectOrphans();
  }
  used_data_blocks_ = 0;
  extra_index_blocks_ = 0;
  if (!filter_set_) {
    ReadInodeBitmaps();
    CheckGroupInodeCounts();
  }
  if (const std::optional<uint32_t> free = orphans_.LeaveInodesInUse(allocation_.inodes()))
    ThrowAt<CorruptInodeBitmap>(17, kSiteFile, "inode " + std::to_string(*free + 1) + ", an orphan marked free");
  allocation_.block_bitmap_b().Reset(block_count_);
  volume_.mutable_geometry().free_inodes =
      volume_.geometry().inodes_count - allocation_.inodes().CountSet(0, volume_.geometry().inodes_count);
  tally_.Start(block_count_, volume_.geometry().inodes_count,
               (volume_.geometry().feature_word & ext::kFeatExtAttr) != 0);
  tally_.StartFullCheck(volume_.geometry().groups, volume_.geometry().inodes_count,
                        !filter_set_ && (volume_.geometry().feature_word & ext::kFeatFileType) != 0);
  file_count_ = 0;
  directory_count_ = 0;
  file_bytes_ = 0;
  ExtCheck check(*this, tally_, allocation_.block_bitmap_a(), allocation_.block_bitmap_b(), false);
  ReadInodeTables(check);
  check.Finish();
  AdoptCheckTally();
  if (!filter_set_) {
    CheckGroupDirectoryCounts();
    CheckJournalFields();
    CheckSpareSuperblockFields();
  }
  if (orphans) {
    const uint32_t released = allocation_.ReleaseAll(tally_.orphan_blocks, block_count_);
    used_data_blocks_ -= std::min(used_data_blocks_, released);
    tally_.orphan_blocks.Reset(block_count_);
  }
  CheckLinkBalances();
  CheckAttributeBlocks();
  ComputeMinimalBlockCount();
  if (filter_set_) return;
  tally_.link_balance.Clear();
  tally_.attribute_refs.Clear();
  VerifyBlockBitmaps();
}

void Ext2fsProcessor::ReleaseInodeBlocks(ext::InodeIndex index, std::optional<uint32_t> expected, bool leaves_only) {
  if (index.value >= volume_.geometry().inodes_count)
    ThrowInternalError(18, kSiteFile, "Internal error: invalid number of inode to be processed");
  if (filter_set_ && !allocation_.inodes().Test(index.value)) return;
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
// data, the superblock and descriptor backups of groups 1 and up, the inode
// bitmaps and tables of groups with uninitialised inodes and whole groups
// with uninitialised block bitmaps. The finishing step rebuilds them.
void Ext2fsProcessor::ExcludeUnneededBlocks() {
  ReleaseInodeBlocks(ext::InodeIndex{0}, std::nullopt, true);
  if ((volume_.geometry().feature_word & ext::kFeatResizeInode) != 0)
    ReleaseInodeBlocks(ext::InodeIndex{6}, std::nullopt, true);
  for (uint32_t g = 1; g < volume_.geometry().groups; ++g) {
    const uint32_t first = volume_.GetGroupFirstBlock(g);
    if (volume_.IsGroupInodesUninit(g)) {
      allocation_.block_bitmap_a().Set(volume_.GetGroupInodeBitmapBlock(g), false);
      const uint32_t it = volume_.GetGroupInodeTableBlock(g);
      allocation_.block_bitmap_a().MarkRange(
          it, std::min<uint64_t>(uint64_t{it} + volume_.geometry().table_blocks_per_group, block_count_), false);
    }
    if (volume_.IsGroupBlocksUninit(g)) {
      allocation_.block_bitmap_a().MarkRange(
          first, std::min<uint64_t>(uint64_t{first} + volume_.geometry().blocks_per_group, block_count_), false);
      continue;
    }
    const ExtVolume::DescriptorCopy copy = volume_.GetGroupDescriptorCopy(g);
    const uint32_t n = (volume_.GroupHasSuperblock(g) ? 1 : 0) + (copy.home ? 0 : copy.count);
    allocation_.block_bitmap_a().MarkRange(first, std::min<uint64_t>(uint64_t{first} + n, block_count_), false);
  }
}

void Ext2fsProcessor::GetBitmap(Bitmap& out) {
  if (traversal_done_) {
    // The file traversal left the blocks of the kept inodes in A.
    allocation_.HandOverBlockBitmapA(out);
    return;
  }
  EnsureGroupDescriptors();
  if (allocation_.block_bitmap_a().End() != block_count_) MarkMetadataBlocks();
  RecoverJournal();
  ReadBitmapBatches(false, [&](uint32_t g, const uint8_t* bits) {
    const uint32_t first = volume_.GetGroupFirstBlock(g);
    for (uint32_t i = 0; i < volume_.geometry().blocks_per_group; ++i) {
      const uint64_t p = uint64_t{first} + i;
      const bool on_disk = (bits[i / 8] >> (i % 8)) & 1;
      if (on_disk) {
        if (p < block_count_) allocation_.block_bitmap_a().Set(static_cast<uint32_t>(p));
      } else if (allocation_.IsMetadataOrBeyond(p, block_count_)) {
        throw CorruptBlockBitmap(20, kSiteFile);
      }
    }
  });
  ExcludeUnneededBlocks();
  allocation_.HandOverBlockBitmapA(out);
}

void Ext2fsProcessor::SetFileFilter(const Bitmap* inodes) {
  if (inodes == nullptr) {
    filter_set_ = false;
    return;
  }
  allocation_.inodes().Assign(*inodes);
  filter_set_ = true;
}

void Ext2fsProcessor::GetExcludedBitmap(Bitmap& bitmap) { bitmap.Swap(allocation_.inodes()); }

}  // namespace resizer
