// The Ext control-structure check: the inode bitmaps and tables read through the inode walk, the orphan chain, the link and attribute balances, the group counts, the minimal size and the block bitmaps.
#include "fs/ext/ext_checker.h"

#include "fs/ext/ext2_processor.h"

#include "engine/buffers.h"
#include "engine/engine_errors.h"
#include "fs/ext/ext2_position_words.h"
#include "fs/ext/ext_bit_scan.h"
#include "fs/ext/ext_layout_planner.h"

#include <algorithm>

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x4010003C;
constexpr uint32_t kBatchBytes = 122880;
constexpr uint32_t kFlagUnreferencedBlocks = 0x8;
constexpr uint32_t kAttrHeader = ext::AttributeBlockView::kHeaderSize;
constexpr uint32_t kAttrEntryHeader = ext::AttributeEntryView::kHeaderSize;

}  // namespace

ExtVolume& ExtChecker::volume() const { return p_.volume(); }
const ext::ExtGeometry& ExtChecker::geometry() const { return p_.volume().geometry(); }

void ExtChecker::ReadGroupBlockBitmap(uint32_t g, uint8_t* buffer) {
  if (!volume().IsGroupBlocksUninit(g)) {
    p_.ReadBlocks(volume().GetGroupBlockBitmapBlock(g), 1, buffer);
    return;
  }
  // An uninitialised group holds its metadata only; the bits past the
  // volume's end are set as mke2fs sets them.
  std::fill(buffer, buffer + geometry().block_size, 0);
  const uint32_t first = volume().GetGroupFirstBlock(g);
  for (uint32_t i = 0; i < geometry().blocks_per_group; ++i) {
    const uint64_t b = uint64_t{first} + i;
    if (p_.allocation().IsMetadataOrBeyond(b, p_.block_count())) buffer[i / 8] |= uint8_t(1u << (i % 8));
  }
  // The reserved descriptor blocks after a superblock copy (the resize
  // inode's data) are taken too, as mke2fs marks them in such a group.
  if ((geometry().feature_word & ext::kFeatMetaBg) == 0 && volume().GroupHasSuperblock(g)) {
    const uint32_t from = volume().GetGroupBackupBlockCount(g);
    const uint32_t to = static_cast<uint32_t>(std::min<uint64_t>(
        uint64_t{from} + volume().superblock().reserved_gdt_blocks(), geometry().blocks_per_group));
    for (uint32_t i = from; i < to; ++i) buffer[i / 8] |= uint8_t(1u << (i % 8));
  }
}

// per_group(g, bits): bits is the group's bitmap (at least the per-group
// count of bits), or null for inode bitmaps of groups whose inodes are uninitialised.
template <class PerGroup>
void ExtChecker::ReadBitmapBatches(bool inode_bitmaps, PerGroup per_group) {
  const uint32_t limit =
      std::max<uint32_t>(1, std::min(kBatchBytes / geometry().block_size, volume().GetGroupsPerFlex()));
  AlignedBuffer buffer(size_t{limit} * geometry().block_size, p_.sector_size() != 0 ? p_.sector_size() : 512);
  auto uninit = [&](uint32_t g) {
    return inode_bitmaps ? volume().IsGroupInodesUninit(g) : volume().IsGroupBlocksUninit(g);
  };
  auto where = [&](uint32_t g) {
    return inode_bitmaps ? volume().GetGroupInodeBitmapBlock(g) : volume().GetGroupBlockBitmapBlock(g);
  };
  uint32_t g = 0;
  while (g < geometry().groups) {
    p_.PollCancel();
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
    while (n < limit && g + n < geometry().groups && !uninit(g + n) && where(g + n) == start + n) ++n;
    if (start >= p_.block_count() || n > p_.block_count() - start) throw CorruptGroupDescriptor(3, kSiteFile);
    p_.ReadBlocks(start, n, buffer.Get());
    for (uint32_t k = 0; k < n; ++k) per_group(g + k, buffer.Get() + size_t{k} * geometry().block_size);
    g += n;
  }
}

void ExtChecker::ReadInodeBitmaps() {
  Bitmap& in_use = p_.allocation().inodes();
  in_use.Reset(geometry().inodes_count);
  ReadBitmapBatches(true, [&](uint32_t g, const uint8_t* bits) {
    if (bits == nullptr) return;
    const uint32_t base = g * geometry().inodes_per_group;
    for (uint32_t i = 0; i < geometry().inodes_per_group; ++i)
      if ((bits[i / 8] >> (i % 8)) & 1) in_use.Set(base + i);
  });
}

void ExtChecker::CollectOrphans() {
  orphans_.Clear();
  AlignedBuffer block(geometry().block_size, p_.sector_size() != 0 ? p_.sector_size() : 512);
  std::optional<uint32_t> held;
  uint32_t number = volume().superblock().last_orphan();
  uint32_t visited = 0;
  while (number != 0) {
    const uint32_t i = number - 1;
    if (i < geometry().first_inode.value || i >= geometry().inodes_count ||
        visited >= geometry().inodes_count)
      throw CorruptInode(4, kSiteFile);
    ++visited;
    const uint32_t b = volume().GetInodeTableBlockOfInode(ext::InodeIndex{i});
    if (b >= p_.block_count()) throw CorruptInode(5, kSiteFile);
    if (held != b) {
      p_.ReadBlocks(b, 1, block.Get());
      held = b;
    }
    const uint8_t* inode =
        block.Get() + size_t{i % geometry().inodes_per_block} * geometry().inode_size;
    const ext::InodeView view(inode);
    orphans_.Add(i, view.links_count());
    number = view.deletion_time();  // an orphan's i_dtime holds the next orphan
  }
  // A chain that meets an inode twice loops (the visit bound ends it too).
  if (!orphans_.Finish()) throw CorruptInode(6, kSiteFile);
}

void ExtChecker::ReadInodeTables(ExtCheck& check) {
  in_place_notes_.Begin();
  const auto extents = [this](const ext::InodeView& v) { return p_.walker().MapsWithExtents(v); };
  const uint32_t t = geometry().table_blocks_per_group;
  // A group's table is read in pieces of at most kBatchBytes, through one buffer.
  const uint32_t piece = std::max<uint32_t>(1, std::min(t, kBatchBytes / geometry().block_size));
  AlignedBuffer table(size_t{piece} * geometry().block_size, p_.sector_size() != 0 ? p_.sector_size() : 512);
  for (uint32_t g = 0; g < geometry().groups; ++g) {
    p_.PollCancel();
    if (volume().IsGroupInodesUninit(g)) continue;
    // With descriptor checksums the never-used tail of the table may hold anything.
    uint32_t live = geometry().inodes_per_group;
    if ((geometry().feature_word & ext::kFeatGdtCsum) != 0) {
      const uint32_t unused = volume().Descriptor(g).itable_unused();
      live = unused < geometry().inodes_per_group ? geometry().inodes_per_group - unused : 0;
    }
    for (uint32_t done = 0; done < t; done += piece) {
      const uint32_t blocks = std::min(piece, t - done);
      const uint32_t first = volume().GetGroupInodeTableBlock(g) + done;
      const uint32_t from = done * geometry().inodes_per_block;
      const uint32_t to =
          std::min(geometry().inodes_per_group, (done + blocks) * geometry().inodes_per_block);
      // A piece of a sparse image's hole holds zero inodes, which pass the
      // check unread, unless one is in use, reserved or an orphan to delete,
      // or the journal replaces one of its blocks.
      const uint32_t base = g * geometry().inodes_per_group;
      if (base + from >= geometry().first_inode.value && !orphans_.any_to_delete() &&
          p_.allocation().inodes().CountSet(base + from, base + to) == 0 && !p_.journal().ReplacesAny(first, blocks) &&
          p_.SectorsAreHole(uint64_t{first} * p_.sectors_per_block(), uint64_t{blocks} * p_.sectors_per_block()))
        continue;
      p_.ReadBlocks(first, blocks, table.Get());
      for (uint32_t j = from; j < to; ++j) {
        const uint32_t index = g * geometry().inodes_per_group + j;
        const uint8_t* inode = table.Get() + size_t{j - from} * geometry().inode_size;
        const bool marked = p_.allocation().inodes().Test(index);
        if (!marked && (j >= live || p_.selection().filter_set())) continue;
        // An unmarked inode without links passes the check at once (unless
        // it is an orphan to delete): most of a table, not worth a visitor each.
        if (!marked && index >= geometry().first_inode.value && ext::InodeView(inode).links_count() == 0 &&
            !orphans_.any_to_delete())
          continue;
        check.Visit(ext::InodeIndex{index}, inode);
      }
      in_place_notes_.NoteTablePiece(base + from, to - from, table.Get(), geometry().inodes_per_block,
                                     geometry().inode_size, p_.allocation().inodes(), extents);
    }
  }
  // Orphans deleted after the walk change the inodes in use: the notes
  // hold only for the inodes in use the walk saw.
  in_place_notes_.Finish(
      orphans_.any_to_delete(),
      in_place_notes_.wanted() ? p_.allocation().inodes().CountSet(0, geometry().inodes_count) : 0);
}

void ExtChecker::CheckLinkBalances() {
  const uint32_t inodes = geometry().inodes_count;
  for (uint32_t i = ext::NextSetBit(p_.allocation().inodes(), 0, inodes); i != kBitNotFound && i < inodes;
       i = i + 1 < inodes ? ext::NextSetBit(p_.allocation().inodes(), i + 1, inodes) : kBitNotFound) {
    const uint32_t balance = tally_.link_balance.GetCount(i);
    const int32_t d = static_cast<int32_t>(1u - balance);
    const auto where = [i] { return "inode " + std::to_string(i + 1); };
    if (d < 0) ThrowAt<InconsistentLinkCount>(7, kSiteFile, where() + ", more names than links");
    if (d > 0) {
      if (!p_.selection().filter_set() && (i == 1 || i >= geometry().first_inode.value))
        ThrowAt<InconsistentLinkCount>(8, kSiteFile, where() + ", more links than names");
      if (p_.selection().filter_set()) tally_.link_balance.Adjust(i, d - static_cast<int32_t>(balance));
    }
  }
}

void ExtChecker::CheckAttributeBlocks() {
  if ((geometry().feature_word & ext::kFeatExtAttr) == 0 || tally_.attribute_refs.size() == 0) return;
  AlignedBuffer buffer(geometry().block_size, p_.sector_size() != 0 ? p_.sector_size() : 512);
  std::vector<uint8_t> marked(geometry().block_size);
  std::vector<std::pair<uint32_t, uint32_t>> fixes;
  tally_.attribute_refs.ForEach([&](uint32_t b, uint32_t references) {
    uint8_t* data = buffer.Get();
    p_.ReadBlocks(b, 1, data);
    const ext::AttributeBlockView header(data);
    const uint32_t refcount = header.refcount();
    if (!header.HeaderIsSound()) throw CorruptAttributeList(9, kSiteFile);
    std::fill(marked.begin(), marked.end(), 0);
    auto mark = [&](uint64_t from, uint64_t to) {
      if (to > geometry().block_size || from > to) throw CorruptAttributeList(10, kSiteFile);
      for (uint64_t k = from; k < to; ++k) {
        if (marked[k]) throw CorruptAttributeList(11, kSiteFile);
        marked[k] = 1;
      }
    };
    mark(0, kAttrHeader);
    uint32_t at = kAttrHeader;
    while (true) {
      if (at + 4 > geometry().block_size) throw CorruptAttributeList(12, kSiteFile);
      mark(at, at + 4);
      const ext::AttributeEntryView entry(data + at);
      if (entry.ends_list()) break;
      if (at + kAttrEntryHeader > geometry().block_size) throw CorruptAttributeList(13, kSiteFile);
      const uint32_t value_offset = entry.value_offset(), value_size = entry.value_size();
      if (entry.name_index() == 0 || entry.value_block() != 0) throw CorruptAttributeList(14, kSiteFile);
      const uint32_t length = entry.length();
      mark(at + 4, uint64_t{at} + length);
      if (value_size != 0) mark(value_offset, uint64_t{value_offset} + value_size);
      at += length;
    }
    const int64_t d = int64_t{refcount} - int64_t{references};
    if (d < 0 || (d > 0 && !p_.selection().filter_set())) throw InconsistentLinkCount(15, kSiteFile);
    if (d > 0) fixes.emplace_back(b, static_cast<uint32_t>(d - references));
  });
  for (const auto& f : fixes) tally_.attribute_refs.Adjust(f.first, static_cast<int32_t>(f.second));
}

// The smallest block count whose blocks outside the metadata map number at
// least `data` (the room a shrink has for every used block that is not metadata).
uint64_t ExtChecker::SmallestBlockCountHolding(uint64_t data) const {
  uint64_t room = 0, end = 0;
  for (uint32_t g = 0; g < geometry().groups && room < data; ++g) {
    const uint32_t first = g == 0 ? 0 : volume().GetGroupFirstBlock(g),
                   last = volume().GetGroupFirstBlock(g) + volume().GetGroupBlockCount(g);
    const uint64_t free_room = (last - first) - p_.allocation().metadata_map().CountSet(first, last);
    if (room + free_room < data) {
      room += free_room;
      end = last;
      continue;
    }
    for (uint32_t b = first; b < last && room < data; ++b) {
      if (!p_.allocation().metadata_map().Test(b)) ++room;
      end = b + 1;
    }
  }
  return end;
}

void ExtChecker::ComputeMinimalBlockCount(ExtCheckResult& result) {
  uint32_t highest = 0;
  for (uint32_t i = ext::NextSetBit(p_.allocation().inodes(), 0, geometry().inodes_count);
       i != kBitNotFound && i < geometry().inodes_count;
       i = i + 1 < geometry().inodes_count
               ? ext::NextSetBit(p_.allocation().inodes(), i + 1, geometry().inodes_count)
               : kBitNotFound)
    highest = i;
  const uint32_t m =
      std::max(highest, geometry().first_inode.value > 0 ? geometry().first_inode.value - 1 : 0);
  const uint32_t t = m / geometry().inodes_per_block;
  const uint32_t gi = t / geometry().table_blocks_per_group;
  const uint32_t gb =
      tally_.minimal_block_count > geometry().first_data_block
          ? (tally_.minimal_block_count - geometry().first_data_block) / geometry().blocks_per_group
          : 0;
  const uint32_t g = std::min(std::max(gi, gb), geometry().groups - 1);
  uint64_t minimal = std::max({uint64_t{volume().GetGroupInodeBitmapBlock(g)},
                               uint64_t{volume().GetGroupBlockBitmapBlock(g)}, uint64_t{tally_.minimal_block_count}}) +
                     1;
  if (g != 0) {
    minimal = std::max<uint64_t>(
        uint64_t{volume().GetGroupInodeTableBlock(g)} + geometry().table_blocks_per_group, minimal);
  } else {
    minimal = std::max({(uint64_t{t} + 1) * geometry().inodes_per_block + geometry().first_data_block,
                        uint64_t{volume().GetGroupInodeTableBlock(0)} + t + 1, minimal});
  }
  tally_.minimal_block_count = static_cast<uint32_t>(std::min<uint64_t>(minimal, p_.block_count()));
  // The inode tables a shrink must keep: up to the table of the group that
  // holds the highest inode in use.
  const uint64_t inode_bound = std::max<uint64_t>(
      std::max(volume().GetGroupInodeBitmapBlock(gi), volume().GetGroupBlockBitmapBlock(gi)) + uint64_t{1},
      uint64_t{volume().GetGroupInodeTableBlock(gi)} +
          (gi == 0 ? t % geometry().table_blocks_per_group + 1 : geometry().table_blocks_per_group));
  const Bitmap used = p_.allocation().UsedBlocks(p_.block_count());
  const uint32_t used_count = used.CountSet(0, p_.block_count());
  result.free_blocks = p_.block_count() - used_count;
  // NOTE: the count of set bits at or above the used count (the plain
  // bitmap estimate) would count the bitmaps, tables and superblock copies of
  // every group that a shrink drops; the estimate here is the smallest block
  // count whose room outside the metadata holds every used block that is
  // not metadata, and never below the inode tables in use.
  const uint64_t data = used_count - std::min(used_count, p_.allocation().CountMetadata(p_.block_count()));
  const uint64_t end = SmallestBlockCountHolding(data);
  const uint64_t estimate = std::max(end, inode_bound);
  result.minimal_size = uint64_t{p_.sectors_per_block()} * std::min<uint64_t>(estimate, p_.block_count());
}

// NOTE: the resize packs the inodes in use into the first inode tables and
// lays every group out afresh, so the highest inode in use and the source's
// group metadata bound what it reaches only loosely (by many times on a
// volume whose directories the kernel spread over its groups). The smallest
// layout itself is what a resize reaches: it is the figure, in place of the
// estimate of CheckInodes, whenever a layout holds the volume.
void ExtChecker::FitSmallestLayout(ExtCheckResult& result) {
  if (const std::optional<uint32_t> smallest = SmallestLayoutBlockCount())
    result.minimal_size = uint64_t{p_.sectors_per_block()} * std::min<uint64_t>(*smallest, p_.block_count());
}

std::optional<uint32_t> ExtChecker::SmallestLayoutBlockCount() {
  return ExtLayoutPlanner::SmallestBlockCount(ExtSmallestLayoutRequest(p_), p_.block_count());
}

void ExtChecker::VerifyBlockBitmaps(ExtCheckResult& result) {
  tally_.link_balance.Clear();
  tally_.attribute_refs.Clear();
  CheckFindings& findings = result.findings;
  bool unreferenced = false;
  // 64 positions at a time: needed are those past the last block and those in A or B.
  ReadBitmapBatches(false, [&](uint32_t g, const uint8_t* bits) {
    const uint32_t first = volume().GetGroupFirstBlock(g);
    for (uint32_t i = 0; i < geometry().blocks_per_group; i += 64) {
      const uint32_t n = std::min(64u, geometry().blocks_per_group - i);
      const uint64_t p = uint64_t{first} + i;
      uint64_t on_disk = 0;
      for (uint32_t j = 0; j < (n + 7) / 8; ++j) on_disk |= uint64_t{bits[i / 8 + j]} << (8 * j);
      const uint64_t mask = ext_words::BelowEnd(0, n);
      on_disk &= mask;
      const uint64_t needed = (ext_words::BitmapBits(p_.allocation().block_bitmap_a(), p) | ext_words::BitmapBits(p_.allocation().block_bitmap_b(), p) |
                               ~ext_words::BelowEnd(p, p_.block_count())) & mask;
      if ((needed & ~on_disk) != 0)
        ThrowAt<CorruptBlockBitmap>(16, kSiteFile, "group " + std::to_string(g) + ", a block in use from " +
                                                       std::to_string(p + static_cast<uint64_t>(__builtin_ctzll(needed & ~on_disk))) +
                                                       " marked free");
      if ((on_disk & ~needed) != 0) {
        if (!unreferenced) {
          findings.Add(0, "group " + std::to_string(g) + ", block " + std::to_string(p + static_cast<uint64_t>(__builtin_ctzll(on_disk & ~needed))),
                       "blocks marked in use that nothing holds", true, kFlagUnreferencedBlocks);
        }
        unreferenced = true;
        result.flags |= kFlagUnreferencedBlocks;
      }
    }
    // The group's count of free blocks against its bitmap (a group whose
    // bitmap is not initialised has no bitmap to count).
    if (!volume().IsGroupBlocksUninit(g)) {
      const uint32_t n = volume().GetGroupBlockCount(g);
      uint32_t set = 0;
      for (uint32_t i = 0; i < n; ++i) set += (bits[i / 8] >> (i % 8)) & 1;
      if (volume().GetGroupFreeBlocksCount(g) != n - set)
        findings.Add(kCorruptGroupDescriptorCode, "group " + std::to_string(g),
                     "free block count " + std::to_string(volume().GetGroupFreeBlocksCount(g)) + ", the bitmap holds " +
                         std::to_string(n - set));
    }
  });
}

void ExtChecker::CheckGroupDirectoryCounts(CheckFindings& findings) {
  for (uint32_t g = 0; g < geometry().groups && g < tally_.group_directories.size(); ++g) {
    if (volume().IsGroupInodesUninit(g)) continue;
    if (volume().GetGroupUsedDirsCount(g) != tally_.group_directories[g])
      findings.Add(kCorruptGroupDescriptorCode, "group " + std::to_string(g),
                   "directory count " + std::to_string(volume().GetGroupUsedDirsCount(g)) + ", the inodes hold " +
                       std::to_string(tally_.group_directories[g]));
  }
}

void ExtChecker::CheckJournalFields(CheckFindings& findings) {
  if ((volume().superblock().feature_compat() & ext::kCompatHasJournal) != 0) return;
  const uint8_t* sb = volume().superblock().bytes();
  bool uuid = false;
  for (uint32_t i = 208; i < 224; ++i) uuid = uuid || sb[i] != 0;
  if (volume().superblock().journal_inum() != 0 || volume().superblock().journal_dev() != 0 || uuid)
    findings.Add(kCorruptGroupDescriptorCode, "superblock", "journal fields set on a volume without a journal");
}

void ExtChecker::CheckSpareSuperblockFields(CheckFindings& findings) {
  // The descriptor size is read only with 64-bit blocks, yet it is 0 or a
  // power of two up to 1024 on every volume.
  const uint32_t desc_size = volume().superblock().desc_size();
  if (desc_size > 1024 || (desc_size & (desc_size - 1)) != 0)
    findings.Add(kCorruptGroupDescriptorCode, "superblock", "descriptor size " + std::to_string(desc_size) + " is not a power of two up to 1024");
}

void ExtChecker::CheckGroupInodeCounts(CheckFindings& findings) {
  for (uint32_t g = 0; g < geometry().groups; ++g) {
    if (volume().IsGroupInodesUninit(g)) continue;
    const uint32_t base = g * geometry().inodes_per_group;
    const uint32_t free = geometry().inodes_per_group -
                          p_.allocation().inodes().CountSet(base, base + geometry().inodes_per_group);
    if (volume().GetGroupFreeInodesCount(g) != free)
      findings.Add(kCorruptGroupDescriptorCode, "group " + std::to_string(g),
                   "free inode count " + std::to_string(volume().GetGroupFreeInodesCount(g)) + ", the bitmap holds " +
                       std::to_string(free));
  }
}

// Quick mode: the sizes from the free counts. NOTE: the free blocks of the
// groups past the used count alone would count the bitmaps, tables and
// superblock copies of every group a shrink drops (above what resize2fs
// needs on small groups); the room rule of full mode over the superblock's
// count, and the inode tables up to the last group with inodes in use, keep
// quick mode at or above full mode and as tight.
void ExtChecker::EstimateSizes(ExtCheckResult& result) {
  const uint64_t used = uint64_t{p_.block_count()} - std::min(p_.free_blocks(), p_.block_count());
  const uint64_t meta = p_.allocation().CountMetadata(p_.block_count());
  uint64_t estimate = SmallestBlockCountHolding(used > meta ? used - meta : 0);
  for (uint32_t g = geometry().groups; g-- > 0;) {
    if (volume().GetGroupFreeInodesCount(g) >= geometry().inodes_per_group) continue;
    estimate = std::max<uint64_t>(
        {estimate, uint64_t{volume().GetGroupInodeBitmapBlock(g)} + 1,
         uint64_t{volume().GetGroupBlockBitmapBlock(g)} + 1,
         uint64_t{volume().GetGroupInodeTableBlock(g)} + geometry().table_blocks_per_group});
    break;
  }
  result.minimal_size = uint64_t{p_.sectors_per_block()} * std::min<uint64_t>(estimate, p_.block_count());
  if (geometry().journal_inode && geometry().journal_inode->value < geometry().inodes_count) {
    std::vector<uint8_t> inode(geometry().inode_size);
    p_.journal().ReadInode(inode.data());
    const ext::InodeView v(inode.data());
    // The journal file is a regular file below 4 GiB whose block count has no high half.
    if ((v.mode() & ext::kModeTypeMask) != ext::kModeRegular || v.links_count() == 0 || (v.size() >> 32) != 0 ||
        (v.blocks() >> 32) != 0)
      throw CorruptInode(21, kSiteFile);
    ext::CheckTally::JournalSize journal;
    journal.length =
        static_cast<uint32_t>((v.size() + geometry().block_size - 1) / geometry().block_size);
    journal.total = p_.walker().GetInodeBlockCount(inode.data());
    result.journal = journal;
  }
}

void ExtChecker::CheckInodes(ExtCheckResult& result) {
  // The walk starts the processor's figures from zero.
  result.restart = true;
  result.used_data_blocks = 0;
  result.counts = ExtCheckResult::Counts{};
  const bool filter_set = p_.selection().filter_set();
  orphans_.Clear();
  const bool orphans = volume().superblock().last_orphan() != 0 && p_.GetFSType() != kFSExt2 && !filter_set;
  if (orphans) {
    CollectOrphans();
  }
  if (!filter_set) {
    ReadInodeBitmaps();
    CheckGroupInodeCounts(result.findings);
  }
  if (const std::optional<uint32_t> free = orphans_.LeaveInodesInUse(p_.allocation().inodes()))
    ThrowAt<CorruptInodeBitmap>(17, kSiteFile, "inode " + std::to_string(*free + 1) + ", an orphan marked free");
  p_.allocation().block_bitmap_b().Reset(p_.block_count());
  volume().mutable_geometry().free_inodes =
      geometry().inodes_count - p_.allocation().inodes().CountSet(0, geometry().inodes_count);
  tally_.Start(p_.block_count(), geometry().inodes_count,
               (geometry().feature_word & ext::kFeatExtAttr) != 0);
  tally_.StartFullCheck(geometry().groups, geometry().inodes_count,
                        !filter_set && (geometry().feature_word & ext::kFeatFileType) != 0);
  ExtCheck check(p_, tally_, p_.allocation().block_bitmap_a(), p_.allocation().block_bitmap_b(), false);
  ReadInodeTables(check);
  check.Finish();
  AdoptTally(result);
  if (!filter_set) {
    CheckGroupDirectoryCounts(result.findings);
    CheckJournalFields(result.findings);
    CheckSpareSuperblockFields(result.findings);
  }
  if (orphans) {
    const uint32_t released = p_.allocation().ReleaseAll(tally_.orphan_blocks, p_.block_count());
    *result.used_data_blocks -= std::min(*result.used_data_blocks, released);
    tally_.orphan_blocks.Reset(p_.block_count());
  }
  CheckLinkBalances();
  CheckAttributeBlocks();
  ComputeMinimalBlockCount(result);
}

ExtCheckResult ExtChecker::TakeWalkResult() {
  ExtCheckResult result;
  result.used_data_blocks = 0;
  AdoptTally(result);
  return result;
}

void ExtChecker::AdoptTally(ExtCheckResult& result) {
  const ext::CheckTally& t = tally_;
  result.used_data_blocks = result.used_data_blocks.value_or(0) + t.used_data_blocks;
  result.extra_index_blocks = t.extra_index_blocks;
  result.counts = ExtCheckResult::Counts{t.file_count, t.directory_count, t.file_bytes};
  result.bad_blocks = t.bad_blocks;
  result.journal = t.journal;
  for (const CheckFinding& f : t.findings.all()) result.findings.Add(f);
  tally_.findings.Clear();
}

void ExtChecker::ReadUsedBlocks() {
  ReadBitmapBatches(false, [&](uint32_t g, const uint8_t* bits) {
    const uint32_t first = volume().GetGroupFirstBlock(g);
    for (uint32_t i = 0; i < geometry().blocks_per_group; ++i) {
      const uint64_t p = uint64_t{first} + i;
      const bool on_disk = (bits[i / 8] >> (i % 8)) & 1;
      if (on_disk) {
        if (p < p_.block_count()) p_.allocation().block_bitmap_a().Set(static_cast<uint32_t>(p));
      } else if (p_.allocation().IsMetadataOrBeyond(p, p_.block_count())) {
        throw CorruptBlockBitmap(20, kSiteFile);
      }
    }
  });
}

}  // namespace resizer
