// The Ext format (ExtFormatter): superblock and descriptor preparation, the new volume's bitmaps, inode tables, directories and journal, the metadata writer; and the processor's partition record in and label change.
#include "fs/ext/ext_formatter.h"

#include "engine/engine_errors.h"
#include "engine/volume_label.h"
#include "foundation/common/random.h"
#include "fs/ext/ext2_processor.h"
#include "fs/ext/ext_file_map_writer.h"

#include <algorithm>
#include <cstring>
#include <ctime>

namespace resizer {

namespace {

// Lays out and writes an empty Ext volume, and also takes in a stored partition record and changes
// the label of an existing volume. Format drives the work: PrepareSuperblock places bitmaps and
// inode tables, the journal and two directories follow, CountGroups derives the counts, WriteGroup
// writes each group, and WriteMetadata finishes with the journal, superblock and copies. The
// shared state is allocator_: a block must be taken there before CountGroups runs, or the counts
// and bitmaps will show it as free. The journal's block list is likewise shared, between its inode
// and WriteMetadata.
constexpr unsigned kSiteFile = 0x40100011;
// Size of the work buffers, and so the limit of an inode table's first piece: 122880 bytes are 30
// blocks of 4096 or 120 blocks of 1024.
constexpr uint32_t kPieceBytes = 0x1E000;
constexpr uint32_t kZeroRunBlocks = 8192;  // blocks zeroed per request (progress steps)
constexpr uint32_t kRootInode = 2;
constexpr uint32_t kLostFoundInode = 11;
// A power of two: 4 means 16 groups per flex group.
constexpr uint32_t kLogGroupsPerFlex = 4;
constexpr uint8_t kDirectoryEntryType = 2;

// One directory entry of `length` bytes naming `inode`.
void PutDirEntry(uint8_t* p, uint32_t inode, uint16_t length, const char* name, uint8_t type) {
  // A reader finds the next entry by the record length, not the name length, so the last entry of
  // a block must be given all the space left in it.
  ext::MutableDirEntryView entry(p);
  entry.set_inode(inode);
  entry.set_record_length(length);
  entry.set_name(name, static_cast<uint8_t>(std::strlen(name)));
  entry.set_file_type(type);
}

// Sets only the fields a one-block directory needs; the caller must have zeroed the inode.
void PutDirectoryInode(uint8_t* p, uint16_t mode, uint32_t block_size, uint16_t links, uint32_t block, uint32_t now) {
  ext::MutableInodeView inode(p);
  inode.set_mode(mode);
  inode.set_size(block_size);
  inode.set_access_time(now);
  inode.set_change_time(now);
  inode.set_modification_time(now);
  inode.set_links_count(links);
  // Counted in 512-byte units whatever the block size: 8 for a block of 4096.
  inode.set_blocks_lo(block_size / 512);
  inode.set_block(0, block);
}

// Clears bits [first, end) of a bitmap block.
void ClearBits(uint8_t* bitmap, uint32_t first, uint32_t end) {
  // Bit 10 is mask 0x04 of byte 1. An empty or reversed range clears nothing, which WriteGroup
  // relies on for groups whose inodes are all used.
  for (uint32_t i = first; i < end; ++i) bitmap[i / 8] = static_cast<uint8_t>(bitmap[i / 8] & ~(1u << (i % 8)));
}

// The superblock's feature words for the processor's feature word.
struct FeatureWords {
  uint32_t compat = 0, incompat = 0, ro = 0;
};
// The journal flag is not derived here; PrepareSuperblock adds it. Meta_bg and the resize inode
// have no mapping either, and PrepareSuperblock refuses them beforehand.
FeatureWords FeatureWordsOf(uint32_t word) {
  FeatureWords f;
  if (word & ext::kFeatFileType) f.incompat |= ext::kIncompatFileType;
  if (word & ext::kFeatExtents) f.incompat |= ext::kIncompatExtents;
  if (word & ext::kFeat64Bit) f.incompat |= ext::kIncompat64Bit;
  if (word & ext::kFeatFlexBg) f.incompat |= ext::kIncompatFlexBg;
  if (word & ext::kFeatSparseSuper) f.ro |= ext::kRoCompatSparseSuper;
  if (word & ext::kFeatLargeFile) f.ro |= ext::kRoCompatLargeFile;
  if (word & ext::kFeatHugeFile) f.ro |= ext::kRoCompatHugeFile;
  if (word & ext::kFeatGdtCsum) f.ro |= ext::kRoCompatGdtCsum;
  if (word & ext::kFeatDirNlink) f.ro |= ext::kRoCompatDirNlink;
  if (word & ext::kFeatExtAttr) f.compat |= ext::kCompatExtAttr;
  if (word & ext::kFeatDirPrealloc) f.compat |= ext::kCompatDirPrealloc;
  if (word & ext::kFeatDirIndex) f.compat |= ext::kCompatDirIndex;
  return f;
}

// The journal's file map over its data blocks, then its mapping blocks.
ext::FileMap JournalMap(const std::vector<uint32_t>& list, uint32_t length, bool extents, uint32_t block_size) {
  // The list must hold the `length` data blocks first and the mapping blocks after them; the split
  // is by position alone.
  return ext::BuildFileMap(extents, list.data(), length, list.data() + length,
                           static_cast<uint32_t>(list.size() - length), block_size);
}

}  // namespace

// Works in memory only: fills the superblock from the geometry and plan already set, then chooses
// a place for each group's bitmaps and inode table. Blocks taken here stay taken in allocator_ for
// the later steps.
void ExtFormatter::PrepareSuperblock() {
  Ext2fsProcessor& v = v_;
  const uint32_t features = v.volume().geometry().feature_word;
  if ((features & (ext::kFeatMetaBg | ext::kFeatResizeInode)) != 0)
    ThrowInternalError(2, kSiteFile, "Internal error: invalid options for destination fs");
  ext::MutableSuperblockView sb = v.volume().NewSuperblock();
  const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  FeatureWords words = FeatureWordsOf(features);
  // Both are needed: an Ext2 volume gets no journal flag even if the geometry names a journal
  // inode.
  const bool journal = v.GetFSType() != kFSExt2 && v.volume().geometry().journal_inode.has_value();
  if (journal) words.compat |= ext::kCompatHasJournal;

  // 1024 gives 0 and 4096 gives 2.
  uint32_t log_block = 0;  // log2(block size / 1024)
  while ((1024u << log_block) < v.volume().geometry().block_size) ++log_block;
  sb.set_feature_compat(words.compat);
  sb.set_feature_incompat(words.incompat);
  sb.set_feature_ro_compat(words.ro);
  sb.set_inodes_count(v.volume().geometry().inodes_count);
  sb.set_blocks_count(v.block_count());
  sb.set_first_data_block(v.volume().geometry().first_data_block);
  sb.set_log_block_size(log_block);
  sb.set_log_frag_size(log_block);
  sb.set_blocks_per_group(v.volume().geometry().blocks_per_group);
  sb.set_frags_per_group(v.volume().geometry().blocks_per_group);
  sb.set_inodes_per_group(v.volume().geometry().inodes_per_group);
  sb.set_mtime(now);
  sb.set_wtime(now);
  sb.set_magic(ext::kExtMagic);
  sb.set_state(1);  // cleanly unmounted
  sb.set_last_check(now);
  sb.set_rev_level(1);  // dynamic inode sizes
  // Inode numbers count from 1, so with 10 reserved inodes the first ordinary one is 11.
  sb.set_first_ino(v.plan().reserved_inodes + 1);
  sb.set_inode_size(static_cast<uint16_t>(v.volume().geometry().inode_size));
  sb.set_uuid(v.volume_id());
  LabelToUtf8(sb.mutable_volume_name(), v.label(), 16);
  if (journal) sb.set_journal_inum(v.volume().geometry().journal_inode->number().value);
  if (features & ext::kFeatDirIndex) sb.set_flags(0x1);  // signed directory hash
  if (features & ext::kFeatFlexBg) sb.set_log_groups_per_flex(kLogGroupsPerFlex);

  // Descriptor table, bitmaps and inode tables.
  v.volume().StartDescriptorTable(v.sector_size());
  const uint32_t groups = v.volume().geometry().groups, block_count = v.block_count(),
                 table_blocks = v.volume().geometry().table_blocks_per_group;
  // The fixed blocks are taken first, those before the first data block and the superblock and
  // descriptor copies, so that the placement below can only use what is left.
  allocator_.Reset(block_count);
  allocator_.Take(0, v.volume().geometry().first_data_block);
  for (uint32_t g = 0; g < groups; ++g) {
    const uint32_t n = v.volume().GetGroupBackupBlockCount(g);
    if (n != 0) allocator_.Take(v.volume().GetGroupFirstBlock(g), v.volume().GetGroupFirstBlock(g) + n);
  }
  const uint32_t flex = v.volume().GetGroupsPerFlex();
  for (uint32_t first = 0; first < groups; first += flex) {
    // The sum is made in 64 bits so that it cannot wrap; the last flex group may hold fewer groups
    // than the others.
    const uint32_t last = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{first} + flex, groups));
    // The flex group's end, cut at the end of the volume. With 16 groups of 32768 blocks and
    // 600000 blocks in all, the first limit is 524288 and the second 600000, not 1048576.
    const uint32_t limit = static_cast<uint32_t>(std::min<uint64_t>(
        uint64_t{v.volume().GetGroupFirstBlock(first)} + uint64_t{v.volume().geometry().blocks_per_group} * flex,
        block_count));
    uint32_t cursor = v.volume().GetGroupFirstBlock(first);
    // The places kept from a source first, then the others in the free blocks left.
    std::vector<bool> kept(last - first, false);
    // Places from a source are tried only when it had the same flex size; otherwise its groups
    // were gathered over other ranges.
    if (kept_groups_per_flex_ == flex)
      for (uint32_t g = first; g < last; ++g)
        kept[g - first] = TakeKeptPlace(g, v.volume().GetGroupFirstBlock(first), limit);
    // Three passes over one cursor, so that a flex group's block bitmaps come together, then its
    // inode bitmaps, then its tables. A group that kept its place is skipped in all three.
    for (uint32_t g = first; g < last; ++g)
      if (!kept[g - first]) v.volume().SetGroupBlockBitmapBlock(g, allocator_.AllocateRunAvoiding(1, cursor, limit));
    for (uint32_t g = first; g < last; ++g)
      if (!kept[g - first]) v.volume().SetGroupInodeBitmapBlock(g, allocator_.AllocateRunAvoiding(1, cursor, limit));
    for (uint32_t g = first; g < last; ++g)
      if (!kept[g - first])
        v.volume().SetGroupInodeTableBlock(g, allocator_.AllocateRunAvoiding(table_blocks, cursor, limit));
  }
  // All inodes count as free until CountGroups subtracts the used ones.
  for (uint32_t g = 0; g < groups; ++g) v.volume().SetGroupFreeInodesCount(g, v.volume().geometry().inodes_per_group);
  // The kept places and the avoided blocks serve one preparation only; a later one must not pick
  // them up.
  kept_places_.clear();
  kept_groups_per_flex_ = 0;
  allocator_.SetAvoided(nullptr, nullptr);
}

// Takes all three places of group g or none: every check comes before the first Take, so after
// false the caller can place the whole group anew.
bool ExtFormatter::TakeKeptPlace(uint32_t g, uint32_t area, uint32_t limit) {
  // The source may have had fewer groups than the new volume.
  if (g >= kept_places_.size()) return false;
  const ExtGroupPlace& k = kept_places_[g];
  const uint32_t first_data_block = v_.volume().geometry().first_data_block;
  auto free_in_area = [&](uint32_t block, uint32_t count) {
    return block >= area && uint64_t{block} + count <= limit && block >= first_data_block &&
           allocator_.IsFree(block, count);
  };
  const uint32_t t = v_.volume().geometry().table_blocks_per_group;
  // The three must also be apart from each other.
  const bool apart = k.block_bitmap != k.inode_bitmap &&
                     (k.block_bitmap < k.inode_table || k.block_bitmap >= uint64_t{k.inode_table} + t) &&
                     (k.inode_bitmap < k.inode_table || k.inode_bitmap >= uint64_t{k.inode_table} + t);
  // The allocator cannot show an overlap among the three, since none is taken yet, hence the
  // separate test. With a table of 512 blocks at 1000, a bitmap at 1511 lies inside it and one at
  // 1512 does not.
  if (!apart || !free_in_area(k.block_bitmap, 1) || !free_in_area(k.inode_bitmap, 1) || !free_in_area(k.inode_table, t))
    return false;
  allocator_.Take(k.block_bitmap, k.block_bitmap + 1);
  allocator_.Take(k.inode_bitmap, k.inode_bitmap + 1);
  allocator_.Take(k.inode_table, k.inode_table + t);
  v_.volume().SetGroupBlockBitmapBlock(g, k.block_bitmap);
  v_.volume().SetGroupInodeBitmapBlock(g, k.inode_bitmap);
  v_.volume().SetGroupInodeTableBlock(g, k.inode_table);
  return true;
}

// Supplies a ready block list in place of PlaceJournal, in the order JournalMap expects: data
// blocks, then mapping blocks. Format clears the plan before placing its own journal, so this
// serves a WriteMetadata call made without Format.
void ExtFormatter::SetJournalPlan(std::vector<uint32_t> list, uint32_t total) {
  v_.journal().set_block_total(total);
  journal_list_ = std::move(list);
  journal_list_ready_ = true;
}

// Appends to journal_list_, which must be empty on entry. The data blocks come first because the
// number of mapping blocks can depend on how scattered they are.
void ExtFormatter::PlaceJournal(uint32_t& cursor) {
  Ext2fsProcessor& v = v_;
  const uint32_t length = v.journal().length(), block_count = v.block_count();
  for (uint32_t i = 0; i < length; ++i) journal_list_.push_back(allocator_.AllocateRun(1, cursor, block_count));
  const bool extents = (v.volume().geometry().feature_word & ext::kFeatExtents) != 0;
  // With 4096-byte blocks, 8192 journal blocks under the indirect scheme need 9: one for the
  // single level, and one plus seven for the double level. As one extent they need none, as the
  // extent fits in the inode.
  const uint32_t mapping =
      ext::CountMappingBlocks(extents, journal_list_.data(), length, v.volume().geometry().block_size);
  if (mapping == kNoBlock32 || uint64_t{length} + mapping > v.journal().block_total())
    ThrowInternalError(4, kSiteFile, "Internal error: journal size was incorrectly calculated");
  // The blocks planned for mapping blocks the map does not need go back to the free space.
  v.allocation().GiveBackDataBlocks(v.journal().block_total() - length - mapping);
  // Lowered only after the give-back, which needs the planned total. If 8201 blocks were planned
  // and 8192 are used, 9 return to the free count; without that the check in CountGroups would
  // fail.
  v.journal().set_block_total(length + mapping);
  for (uint32_t i = 0; i < mapping; ++i) journal_list_.push_back(allocator_.AllocateRun(1, cursor, block_count));
  journal_list_ready_ = true;
}

// Turns the allocator's state and the number of used inodes into each group's counts. It must
// follow the last allocation, and come before the steps that ask whether a group is uninitialised.
void ExtFormatter::CountGroups() {
  Ext2fsProcessor& v = v_;
  const uint32_t groups = v.volume().geometry().groups, per_group = v.volume().geometry().inodes_per_group,
                 used_inodes = v.plan().used_inodes;
  if (uint64_t{per_group} * groups < used_inodes)
    ThrowInternalError(5, kSiteFile, "Internal error: not enough free inodes in group");
  for (uint32_t g = 0; g < groups; ++g) {
    const uint64_t below = uint64_t{g} * per_group;
    // Used inodes fill the groups from the lowest number up. With 8 inodes per group and 11 used,
    // group 0 has none free, group 1 has 5 and later groups have 8.
    const uint32_t used = used_inodes > below ? static_cast<uint32_t>(std::min<uint64_t>(used_inodes - below, per_group)) : 0;
    v.volume().SetGroupFreeInodesCount(g, per_group - used);
  }
  for (const uint32_t directory : {kRootInode, kLostFoundInode}) {
    // The two directories can fall into different groups: with 8 inodes per group, inode 2 is in
    // group 0 and inode 11 in group 1.
    const uint32_t g = (directory - 1) / per_group;
    v.volume().SetGroupUsedDirsCount(g, v.volume().GetGroupUsedDirsCount(g) + 1);
  }
  uint64_t free_total = 0;
  for (uint32_t g = 0; g < groups; ++g) {
    const uint32_t start = v.volume().GetGroupFirstBlock(g);
    // The last group may be shorter than blocks_per_group.
    const uint32_t end = static_cast<uint32_t>(
        std::min<uint64_t>(uint64_t{start} + v.volume().geometry().blocks_per_group, v.block_count()));
    const uint32_t free = (end - start) - allocator_.CountTaken(start, end);
    v.volume().SetGroupFreeBlocksCount(g, free);
    free_total += free;
  }
  // Two independent figures must agree: what the allocator really handed out, and the free count
  // the processor keeps. A difference means something was placed without being planned, or planned
  // and not placed.
  if (free_total != v.free_blocks()) ThrowInternalError(6, kSiteFile, "Internal error: incorrect free block count");
  // The checksum covers the descriptor's counts, so it comes after all of them.
  v.volume().UpdateGroupChecksums();
}

// Estimates the progress total in blocks: all used blocks, less what WriteGroup leaves out. An
// uninitialised inode area with a 512-block table takes off 513, the table and its bitmap.
uint64_t ExtFormatter::CountFormatBlocks() const {
  const Ext2fsProcessor& v = v_;
  uint64_t work = uint64_t{v.block_count()} - v.free_blocks();
  for (uint32_t g = 0; g < v.volume().geometry().groups; ++g) {
    if (v.volume().IsGroupBlocksUninit(g)) work -= 1;
    if (v.volume().IsGroupInodesUninit(g)) work -= uint64_t{v.volume().geometry().table_blocks_per_group} + 1;
  }
  return work;
}

// Fills two consecutive blocks at b, the root directory and then lost+found, in the order Format
// lists their block numbers for writing.
void ExtFormatter::BuildDirectoryBlocks(uint8_t* b) const {
  const uint32_t bs = v_.volume().geometry().block_size;
  // Without the file-type feature this byte is the high half of the name length and must be 0.
  const uint8_t type = (v_.volume().geometry().feature_word & ext::kFeatFileType) != 0 ? kDirectoryEntryType : 0;
  const uint16_t dot = static_cast<uint16_t>(ext::MutableDirEntryView::SizeFor(1));
  const uint16_t dot_dot = static_cast<uint16_t>(ext::MutableDirEntryView::SizeFor(2));
  std::memset(b, 0, size_t{2} * bs);
  PutDirEntry(b, kRootInode, dot, ".", type);
  PutDirEntry(b + dot, kRootInode, dot_dot, "..", type);
  // The last entry takes the rest of the block. The first two need 12 bytes each, so with
  // 4096-byte blocks this one is 4072 long.
  PutDirEntry(b + dot + dot_dot, kLostFoundInode, static_cast<uint16_t>(bs - dot - dot_dot), "lost+found", type);
  uint8_t* lf = b + bs;
  PutDirEntry(lf, kLostFoundInode, dot, ".", type);
  PutDirEntry(lf + dot, kRootInode, static_cast<uint16_t>(bs - dot), "..", type);
}

// Writes one group's block bitmap, inode bitmap and inode table, using b as scratch space for each
// in turn. Both bitmaps come from the same figures that CountGroups used.
void ExtFormatter::WriteGroup(uint32_t g, uint8_t* b, uint32_t root_block, uint32_t lost_block, uint32_t now) {
  Ext2fsProcessor& v = v_;
  const uint32_t bs = v.volume().geometry().block_size, spb = v.sectors_per_block(),
                 per_group = v.volume().geometry().inodes_per_group;
  const uint32_t table_blocks = v.volume().geometry().table_blocks_per_group, used_inodes = v.plan().used_inodes;
  const std::optional<ext::InodeIndex> journal = v.volume().geometry().journal_inode;
  const uint32_t start = v.volume().GetGroupFirstBlock(g);
  if (!v.volume().IsGroupBlocksUninit(g)) {
    // Starting from all ones keeps the bits past the group's end set, as the format wants for
    // blocks that do not exist; only free blocks are cleared below.
    std::memset(b, 0xFF, bs);
    const uint32_t end = static_cast<uint32_t>(
        std::min<uint64_t>(uint64_t{start} + v.volume().geometry().blocks_per_group, v.block_count()));
    for (uint32_t i = 0; i < end - start; ++i)
      if (!allocator_.Taken(start + i)) ClearBits(b, i, i + 1);
    v.WriteSectors(uint64_t{v.volume().GetGroupBlockBitmapBlock(g)} * spb, spb, b);
  }
  const uint64_t below = uint64_t{g} * per_group;
  const bool holds_used =
      below < used_inodes || (journal && below <= journal->value && journal->value < below + per_group);
  if (!v.volume().IsGroupInodesUninit(g)) {
    std::memset(b, 0xFF, bs);
    // With 11 used inodes and 8 per group, the ranges are [11, 8) for group 0, which clears
    // nothing, [3, 8) for group 1 and [0, 8) for group 2.
    ClearBits(b, static_cast<uint32_t>(std::max<uint64_t>(used_inodes, below) - below), per_group);
    v.WriteSectors(uint64_t{v.volume().GetGroupInodeBitmapBlock(g)} * spb, spb, b);
  }
  // An uninitialised table without used inodes is left as it is on disk; its descriptor flag tells
  // readers not to look at it.
  if (v.volume().IsGroupInodesUninit(g) && !holds_used) return;
  // The first piece of a table that holds used inodes is written with them;
  // the rest of the table becomes zeros through the disk's zero-range request.
  const uint32_t table = v.volume().GetGroupInodeTableBlock(g);
  uint32_t done = 0;
  if (holds_used) {
    const uint32_t n = std::min(kPieceBytes / bs, table_blocks);
    std::memset(b, 0, size_t{n} * bs);
    const uint64_t fits = uint64_t{n} * v.volume().geometry().inodes_per_block;
    // Finds an inode's slot in this piece, or null when it belongs to another group or lies past
    // the piece. In group 0 with 256-byte inodes, number 11 is at offset 2560.
    auto at = [&](uint32_t number) -> uint8_t* {
      const uint64_t index = number - 1;
      return index >= below && index < below + fits ? b + (index - below) * v.volume().geometry().inode_size : nullptr;
    };
    // Directory with mode 0755. The 3 links are its own two entries and the ".." of lost+found.
    if (uint8_t* p = at(kRootInode)) PutDirectoryInode(p, 0x41ED, bs, 3, root_block, now);
    // Directory with mode 0700. The 2 links are its name in the root and its own ".".
    if (uint8_t* p = at(kLostFoundInode)) PutDirectoryInode(p, 0x41C0, bs, 2, lost_block, now);
    if (journal_list_ready_) {
      if (uint8_t* p = at(journal->number().value)) WriteJournalInode(p);
    }
    v.WriteSectors(uint64_t{table} * spb, n * spb, b);
    done = n;
  }
  if (done < table_blocks) v.ZeroSectors(uint64_t{table + done} * spb, uint64_t{table_blocks - done} * spb);
}

// Writes the complete empty volume. The order matters: placement, then counts, then the blocks
// that depend on both, with the primary superblock and its copies last.
void ExtFormatter::Format() {
  Ext2fsProcessor& v = v_;
  PrepareSuperblock();
  ext::MutableSuperblockView sb = v.volume().mutable_superblock();
  sb.set_max_mnt_count(20);
  sb.set_errors(1);  // continue
  sb.set_checkinterval(15552000);  // 180 days
  // Reserves 5 percent of the space open to data, free or already used: 100000 blocks give 5000.
  sb.set_r_blocks_count((uint64_t{v.free_blocks()} + v.allocation().used_data_blocks()) / 20);
  sb.set_def_hash_version(1);  // half MD4
  if (!Common::GetRandomBytes(sb.hash_seed(), 16, true))
    ThrowInternalError(3, kSiteFile, "Internal error: no strong random source for the directory hash seed");
  sb.set_mkfs_time(sb.wtime());
  // One time stamp is used for the superblock and all inodes; WriteJournalInode reads the same
  // field.
  const uint32_t now = sb.last_check();
  const uint32_t block_count = v.block_count();

  // Journal blocks, then the two directory blocks.
  uint32_t cursor = 0;
  // PlaceJournal appends, so blocks left from an earlier plan would end up in the new journal.
  ClearJournalPlan();
  if (v.volume().geometry().journal_inode && v.journal().length() != 0) PlaceJournal(cursor);
  const uint32_t root_block = allocator_.AllocateRun(1, cursor, block_count);
  const uint32_t lost_block = allocator_.AllocateRun(1, cursor, block_count);
  v.plan().alloc_cursor = cursor;

  CountGroups();
  v.StartProgress(CountFormatBlocks() * v.sectors_per_block());

  AlignedBuffer buffer(kPieceBytes, v.sector_size());
  uint8_t* b = buffer.Get();
  BuildDirectoryBlocks(b);
  const uint32_t dirs[2] = {root_block, lost_block};
  // Must come before the group loop, which reuses the buffer.
  v.WriteBlockList(dirs, 2, b);
  for (uint32_t g = 0; g < v.volume().geometry().groups; ++g) {
    v.PollCancel();
    WriteGroup(g, b, root_block, lost_block, now);
    v.UpdateProgress();
  }
  // The end of the last used block.
  uint32_t last = block_count;
  while (last > 0 && !allocator_.Taken(last - 1)) --last;
  // One past the last used block, in sectors: if block 9999 is the last and a block has 8 sectors,
  // the result is 80000.
  v.set_minimal_size(uint64_t{v.sectors_per_block()} * last);
  WriteMetadata();
  // Released only now, since WriteGroup and the search for the last used block still read it.
  allocator_.Reset(0);
}

void ExtFormatter::WriteJournalInode(uint8_t* p) const {
  if (!journal_list_ready_) ThrowInternalError(7, kSiteFile, "Internal error: journal block list is not initialized");
  const Ext2fsProcessor& v = v_;
  const uint32_t now = v.volume().superblock().last_check();
  const uint32_t bs = v.volume().geometry().block_size, length = v.journal().length();
  const bool extents = (v.volume().geometry().feature_word & ext::kFeatExtents) != 0;
  std::memset(p, 0, v.volume().geometry().inode_size);
  ext::MutableInodeView inode(p);
  inode.set_mode(ext::kModeRegular | 0600);
  // The size covers the data blocks alone, while the sector count below includes the mapping
  // blocks: 8192 data and 9 mapping blocks of 4096 bytes count as 65608 units of 512.
  inode.set_size(uint64_t{length} * bs);
  inode.set_access_time(now);
  inode.set_change_time(now);
  inode.set_modification_time(now);
  inode.set_links_count(1);
  inode.set_blocks_lo(v.journal().block_total() * (bs / 512));
  if (extents) inode.set_flags(ext::kInodeFlagExtents);
  // Built from the same list as in WriteMetadata, so the inode points to the very mapping blocks
  // written there.
  const ext::FileMap map = JournalMap(journal_list_, length, extents, bs);
  std::memcpy(inode.block_area(), map.block_area, sizeof(map.block_area));
}

// Writes what belongs to the whole volume: the journal's blocks if a list is ready, then the boot
// area, superblock, descriptors and their copies. The group descriptors must already hold their
// final counts.
void ExtFormatter::WriteMetadata() {
  Ext2fsProcessor& v = v_;
  const uint32_t bs = v.volume().geometry().block_size, spb = v.sectors_per_block(), length = v.journal().length();
  if (journal_list_ready_) {
    const bool extents = (v.volume().geometry().feature_word & ext::kFeatExtents) != 0;
    const ext::FileMap map = JournalMap(journal_list_, length, extents, bs);
    ext::MutableSuperblockView sb = v.volume().mutable_superblock();
    sb.set_jnl_backup_type(1);
    // The superblock keeps a second copy of the journal inode's block map, from which a checker
    // can restore that inode.
    std::memcpy(sb.jnl_blocks(), map.block_area, sizeof(map.block_area));
    sb.set_jnl_size(length * bs);
    AlignedBuffer piece(kPieceBytes, v.sector_size());
    for (const ext::MappingBlock& m : map.mapping) {
      std::memcpy(piece.Get(), m.bytes.data(), bs);
      v.WriteSectors(uint64_t{m.block} * spb, spb, piece.Get());
    }
    // The journal superblock in the first block; the other blocks become
    // zeros through the disk's zero-range request, a run of consecutive
    // blocks at a time.
    std::memset(piece.Get(), 0, bs);
    ext::MutableJournalSuperblockView journal(piece.Get());
    journal.set_header(4);
    journal.set_block_size(bs);
    journal.set_max_len(length);
    // Block 0 of the journal holds this superblock, so the log begins at 1. The start field stays
    // 0 from the memset, which marks an empty log with nothing to replay.
    journal.set_first(1);
    journal.set_sequence(1);
    journal.set_uuid(v.volume_id());
    journal.set_nr_users(1);
    v.WriteSectors(uint64_t{journal_list_[0]} * spb, spb, piece.Get());
    v.UpdateProgress();
    // For the list 500, 501, 502, 700 this zeroes 501 and 502 in one request and 700 in the next;
    // 500 holds the journal superblock.
    for (uint32_t i = 1; i < length;) {
      uint32_t n = 1;
      while (i + n < length && n < kZeroRunBlocks && journal_list_[i + n] == journal_list_[i] + n) ++n;
      v.ZeroSectors(uint64_t{journal_list_[i]} * spb, uint64_t{n} * spb);
      v.UpdateProgress();
      i += n;
    }
    // Without the list a further call leaves the journal alone.
    ClearJournalPlan();
  }
  ext::MutableSuperblockView sb = v.volume().mutable_superblock();
  // That field names an external journal; here the journal, if any, is an inode of the volume.
  sb.clear_journal_uuid();
  v.volume().SetFreeBlocksCount(v.free_blocks());
  sb.set_free_inodes_count(v.volume().geometry().free_inodes);

  // The boot block, the superblock and the descriptor table in one request.
  const uint32_t first_data_block = v.volume().geometry().first_data_block,
                 descriptor_blocks = v.volume().geometry().descriptor_blocks;
  // The superblock lies at byte 1024: in block 0 with 4096-byte blocks, in block 1 with 1024-byte
  // ones. With one descriptor block the head is 2 or 3 blocks long.
  const uint32_t head_blocks = first_data_block + descriptor_blocks + 1;
  AlignedBuffer head(size_t{head_blocks} * bs, v.sector_size());
  uint8_t* h = head.Get();
  std::memset(h, 0, head.Size());
  // Boot code held in memory survives; otherwise the first 1024 bytes become zeros.
  if (v.volume().boot_block() != nullptr) std::memcpy(h, v.volume().boot_block(), ext::kSuperblockOffset);
  std::memcpy(h + ext::kSuperblockOffset, v.volume().superblock_bytes(), ext::kSuperblockSize);
  // Must precede both the copy of the table just below and the group copies.
  v.volume().UpdateGroupChecksums();
  const AlignedBuffer& descriptors = v.volume().table().bytes();
  std::memcpy(h + size_t{first_data_block + 1} * bs, descriptors.Get(),
              std::min<size_t>(descriptors.Size(), size_t{descriptor_blocks} * bs));
  v.WriteSectors(0, head_blocks * spb, h);
  v.UpdateProgress();

  AlignedBuffer copy(size_t{descriptor_blocks + 1} * bs, v.sector_size());
  for (uint32_t g = 1; g < v.volume().geometry().groups; ++g) {
    const uint32_t n = v.volume().BuildBackupBlocks(g, copy.Get());
    // Zero means that the group carries no copy. Group 0 is left out of the loop because the head
    // above covers it.
    if (n == 0) continue;
    v.WriteSectors(uint64_t{v.volume().GetGroupFirstBlock(g)} * spb, n * spb, copy.Get());
    v.UpdateProgress();
  }
  v.CheckCopiedSectorCount();
}

// Restores the Ext figures from a stored record, so the processor can work from them without
// reading a volume. The Ext fields are changed only after all checks have passed.
void Ext2fsProcessor::SetPartitionInformation(const PartitionInformation& record) {
  FSProcessor::SetPartitionInformation(record);
  const ExtPartitionArea& e = record.ext;
  // A stored record is outside input: the figures must describe a volume.
  const uint64_t bs = uint64_t{sectors_per_block_} * sector_size_;
  // x & (x - 1) is 0 only for powers of two (or 0): 4096 passes, while 3072 leaves 2048 and is
  // refused.
  if (bs < 1024 || bs > 65536 || (bs & (bs - 1)) != 0 || e.inode_size < 128 || e.inode_size > bs ||
      (e.inode_size & (e.inode_size - 1)) != 0 || e.free_inode_count > e.inode_count ||
      e.used_data_blocks > record.block_count || e.journal_data_blocks > e.journal_total_blocks ||
      e.journal_total_blocks > record.block_count)
    ThrowInternalError(8, kSiteFile, "Internal error: invalid ext partition information");
  volume_.mutable_geometry().feature_word = e.feature_word;
  volume_.mutable_geometry().inode_size = e.inode_size;
  volume_.mutable_geometry().inodes_count = static_cast<uint32_t>(std::min<uint64_t>(e.inode_count, ext::kMax32));
  volume_.mutable_geometry().free_inodes = static_cast<uint32_t>(std::min<uint64_t>(e.free_inode_count, ext::kMax32));
  journal_.set_length(static_cast<uint32_t>(std::min<uint64_t>(e.journal_data_blocks, ext::kMax32)));
  allocation_.set_used_data_blocks(static_cast<uint32_t>(std::min<uint64_t>(e.used_data_blocks, ext::kMax32)));
  journal_.set_block_total(e.journal_total_blocks);
  // Has to follow the assignment of the feature word above, which would otherwise drop the bit.
  if (e.large_file != 0) volume_.mutable_geometry().feature_word |= ext::kFeatLargeFile;
  volume_.mutable_geometry().groups = e.group_count;
  volume_.mutable_geometry().inodes_per_group = e.inodes_per_group;
  volume_.mutable_geometry().first_data_block = e.first_data_block;
  volume_.mutable_geometry().descriptor_blocks = e.descriptor_blocks;
  // The record stores an inode number, with 0 for no journal; the geometry keeps an index that
  // starts at 0.
  if (e.journal_inode != 0)
    volume_.mutable_geometry().journal_inode = ext::InodeIndex::Of(ext::InodeNumber{e.journal_inode});
  else
    volume_.mutable_geometry().journal_inode.reset();
  volume_.mutable_geometry().block_size = sectors_per_block_ * sector_size_;
  volume_.mutable_geometry().pointers_per_block = volume_.geometry().block_size / 4;
  volume_.mutable_geometry().inodes_per_block =
      volume_.geometry().inode_size != 0 ? volume_.geometry().block_size / volume_.geometry().inode_size : 0;
  plan_.alloc_cursor = sectors_per_block_ != 0 ? static_cast<uint32_t>(e.first_free_sector / sectors_per_block_) : 0;
  // As a layout source the pair gives the bytes per inode back.
  volume_.mutable_geometry().blocks_per_group = e.bytes_per_inode;
  // These two are not real block counts here. Blocks per group times inode size divided by table
  // blocks is the bytes per inode, so 16384 and 256 with 256-byte inodes give 16384 again.
  volume_.mutable_geometry().table_blocks_per_group = volume_.geometry().inode_size;
  plan_.reserved_inodes = 10;
  // Index 10 is inode number 11, the first one after the reserved inodes.
  volume_.mutable_geometry().first_inode = ext::InodeIndex{plan_.reserved_inodes};
}

// Changes only the label, and does nothing when none is given. The new name goes into the
// superblock in memory and then into the primary one on disk.
void Ext2fsProcessor::SetParameters(const VolumeParameters* parameters) {
  if (parameters == nullptr || !parameters->label_present) return;
  DisableCancel();
  std::memcpy(label_, parameters->label, sizeof(label_));
  // The whole superblock is written back, so its present content must be in memory first.
  if (!volume_.has_superblock()) ReadSuperblock();
  LabelToUtf8(volume_.mutable_superblock().mutable_volume_name(), label_, 16);
  // The sectors that cover bytes 1024 to 2047: 2 and 3 with 512-byte sectors, only sector 0 with
  // 4096-byte ones.
  const uint32_t first = 1024 / sector_size_, last = 2047 / sector_size_;
  const uint32_t count = last - first + 1;
  AlignedBuffer area(size_t{count} * sector_size_, sector_size_);
  // A larger sector also holds bytes outside the superblock, which must be read so that the write
  // puts them back unchanged.
  if (sector_size_ > 1024) ReadSectors(first, count, area.Get());
  std::memcpy(area.Get() + 1024 % sector_size_, volume_.superblock_bytes(), ext::kSuperblockSize);
  WriteSectors(first, count, area.Get());
}

// Writes the copies from the superblock and descriptors in memory, so counts and checksums must be
// final by then. Group 0 holds the primary ones, which are the caller's to write.
void ExtFormatter::WriteGroupBackups(uint32_t alignment) {
  const ext::ExtGeometry& m = v_.volume().geometry();
  // A superblock copy and either the descriptor table or one meta_bg descriptor block.
  AlignedBuffer image(size_t{std::max<uint32_t>(m.descriptor_blocks, 1) + 1} * m.block_size, alignment);
  for (uint32_t g = 1; g < m.groups; ++g) {
    // The group's copy is built anew in the shared image; 0 means it has none and nothing is
    // written.
    const uint32_t n = v_.volume().BuildBackupBlocks(g, image.Get());
    const uint32_t spb = v_.sectors_per_block();
    if (n != 0) v_.WriteSectors(uint64_t{v_.volume().GetGroupFirstBlock(g)} * spb, n * spb, image.Get());
  }
}

}  // namespace resizer
