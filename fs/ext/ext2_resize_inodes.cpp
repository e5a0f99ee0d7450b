// Ext resize, phase C: every used inode packed into the destination's inode tables in internal-index order, its block map, attribute block, links and flags rewritten on the way, the tables written by the engine's block mover.
#include "engine/block_mover.h"
#include "engine/engine_errors.h"
#include "engine/typed_index.h"
#include "fs/ext/ext2_remap.h"
#include "fs/ext/ext2_resizer.h"
#include "fs/ext/ext_bit_scan.h"

#include <algorithm>
#include <cstring>

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x401002A4;
constexpr uint32_t kBadBlocksIndex = 0, kResizeIndex = 6, kJournalSlotIndex = 7;
// The flags a dropped journal's inode loses: immutable (0x10) and no-dump (0x40).
constexpr uint32_t kJournalInodeFlags = 0x50;

[[noreturn]] void Fail(unsigned id, const char* text) { ThrowInternalError(id, kSiteFile, text); }

}  // namespace

// The destination's inode-table blocks in order, each filled from the
// source inodes its internal indexes stand for; inodes beyond the
// destination's count take the free indexes below it. The blocks are
// assembled batch by batch for the engine's mover, which writes them (on
// the source's own disk only those that change).
void Ext2Resizer::PackInodes() {
  Ext2ResizeState& r = *state_;
  Ext2fsProcessor& d = new_fs_;
  const uint32_t bs = block_size_, ipb = inodes_per_block_;
  const bool one_disk = d.disk() == old_fs_.disk();
  BlockMover mover(old_fs_, d, bs);
  mover.SetBatchBytes(batch_bytes_);
  mover.SetWriteOnlyChanged(one_disk);
  // The inodes waiting for their slots, in the order they are packed; taken
  // a few blocks of internal indexes at a time.
  std::vector<uint32_t> inodes;
  const size_t threshold = size_t{ipb} * 64;
  AlignedBuffer read_buffer(bs, std::max(old_fs_.sector_size(), d.sector_size()));
  uint32_t read_block = kNoBlock32;
  uint32_t cursor = d.volume().geometry().inodes_count;
  const uint32_t blocks = std::min(index_count_, d.volume().geometry().inodes_count) / ipb;
  const Bitmap& used = old_fs_.allocation().inodes();
  const uint32_t source_inodes = old_fs_.volume().geometry().inodes_count;
  uint32_t k = 0;
  // Every inode keeping its number and its table block: only the reserved
  // blocks and the blocks the source walk found changing are assembled; the
  // other blocks would be written as they are, so their directories are
  // counted from the walk's notes alone.
  const bool in_place = inodes_keep_places_ = InodesKeepPlaces();
  uint64_t kept_blocks = 0;
  const std::vector<uint32_t>& repacked = old_fs_.in_place_notes().repacked_blocks();
  const auto assembled = [&](uint32_t source_block) {
    return !in_place || source_block < r.reserved_blocks ||
           std::binary_search(repacked.begin(), repacked.end(), source_block);
  };
  if (in_place) {
    for (const uint32_t dir : old_fs_.in_place_notes().linked_directories()) {
      if (assembled(dir / ipb) || !used.Test(dir)) continue;
      const uint32_t g = dir / d.volume().geometry().inodes_per_group;
      d.volume().SetGroupUsedDirsCount(g, d.volume().GetGroupUsedDirsCount(g) + 1);
    }
  }
  auto collect = [&] {
    const uint32_t s0 = InodeInt2Src(k * ipb);
    if (!assembled(s0 / ipb)) {
      ++kept_blocks;
      ++k;
      return;
    }
    for (uint32_t j = 0; j < ipb; ++j)
      if (s0 + j < source_inodes && used.Test(s0 + j)) inodes.push_back(s0 + j);
    for (uint32_t j = 0; j < ipb; ++j) {
      const uint32_t i = k * ipb + j;
      if (i >= r.filled_inode_bound) break;
      if (r.inode_indexes->Test(i)) continue;
      const uint32_t next = r.inode_indexes->FindNthSet(cursor, 0, kNoBlock32);
      if (next == kNoBlock32) Fail(11, "Internal error: invalid inode in InodeInt2Src #1");
      inodes.push_back(InodeInt2Src(next));
      cursor = next + 1;
    }
    ++k;
  };
  mover.WriteAssembled([&](uint32_t room, uint8_t* data, uint64_t* numbers) {
    uint32_t filled = 0;
    for (;;) {
      while (inodes.size() <= threshold && k < blocks) collect();
      if (inodes.empty()) return filled;
      filled = FillInodeBlocks(room, data, numbers, filled, inodes, read_buffer.Get(), read_block);
      // Inodes left waiting: the batch is full.
      if (!inodes.empty()) return filled;
    }
  });
  // The blocks left as they are count as written, as the mover counts a
  // block that compares equal.
  if (kept_blocks != 0) {
    d.CountSectorsAsWritten(kept_blocks * d.sectors_per_block());
    d.UpdateProgress();
  }
}

// Whether PackInodes may leave the inode-table blocks outside the reserved
// ones and the walk's repacked blocks as they are: on one disk and one
// start, no block moving, every group of the source keeping its inode
// table, every inode in use keeping its number, no inode bytes rewritten
// (link counts, the directory-index flag), and the inodes a resize empties
// or rewrites (bad blocks, resize, journal) within the reserved blocks.
bool Ext2Resizer::InodesKeepPlaces() {
  const Ext2fsProcessor& s = old_fs_;
  const Ext2fsProcessor& d = new_fs_;
  Ext2ResizeState& r = *state_;
  const uint32_t ipb = inodes_per_block_;
  if (!s.in_place_notes().HoldFor(s.allocation().inodes().CountSet(0, s.volume().geometry().inodes_count)) ||
      !blocks_keep_places_ || d.disk() != s.disk() || !overlap_ || old_offset_ != new_offset_)
    return false;
  if (SourceHasLinkFixes() || d.plan().rewrite_dir_index) return false;
  if (s.volume().geometry().inodes_per_group != d.volume().geometry().inodes_per_group ||
      s.volume().geometry().table_blocks_per_group != d.volume().geometry().table_blocks_per_group ||
      d.volume().geometry().groups < s.volume().geometry().groups)
    return false;
  for (uint32_t g = 0; g < s.volume().geometry().groups; ++g)
    if (d.volume().GetGroupInodeTableBlock(g) != s.volume().GetGroupInodeTableBlock(g)) return false;
  const uint64_t reserved = uint64_t{r.reserved_blocks} * ipb;
  if (reserved <= kJournalSlotIndex) return false;
  const std::optional<ext::InodeIndex> source_journal = s.volume().geometry().journal_inode,
                                       dest_journal = d.volume().geometry().journal_inode;
  if ((source_journal && source_journal->value >= reserved) || (dest_journal && dest_journal->value >= reserved))
    return false;
  if (r.inode_indexes->CountSet(d.volume().geometry().inodes_count, kNoBlock32) != 0) return false;
  // An inode that is not packed keeps its place in its block, so the first
  // inode in use of each table block answers for the block.
  const Bitmap& used = s.allocation().inodes();
  const uint32_t n = s.volume().geometry().inodes_count;
  for (uint32_t i = ext::NextSetBit(used, static_cast<uint32_t>(std::min<uint64_t>(reserved, n)), n);
       i != kBitNotFound && i < n;) {
    if (RemapInode(i) != i) return false;
    const uint64_t next = (uint64_t{i / ipb} + 1) * ipb;
    if (next >= n) break;
    i = ext::NextSetBit(used, static_cast<uint32_t>(next), n);
  }
  return true;
}

uint32_t Ext2Resizer::FillInodeBlocks(uint32_t room, uint8_t* data, uint64_t* numbers, uint32_t filled,
                                      std::vector<uint32_t>& inodes, uint8_t* read_buffer, uint32_t& read_block) {
  Ext2ResizeState& r = *state_;
  const Ext2fsProcessor& s = old_fs_;
  Ext2fsProcessor& d = new_fs_;
  const uint32_t bs = block_size_, ipb = inodes_per_block_, R = r.reserved_blocks;
  const uint32_t inode_size = s.volume().geometry().inode_size;
  const uint32_t source_tables = s.volume().geometry().table_blocks_per_group,
                 dest_tables = d.volume().geometry().table_blocks_per_group;
  const std::optional<ext::InodeIndex> source_journal = s.volume().geometry().journal_inode;
  const std::optional<ext::InodeIndex> dest_journal = d.volume().geometry().journal_inode;
  size_t done = 0;
  for (; done < inodes.size(); ++done) {
    const uint32_t si = inodes[done];
    const uint32_t dn = RemapInode(si);
    const uint32_t db = dn / ipb;
    uint8_t* slot;
    if (db < R) {
      slot = reserved_inode_buffer_.Get() + size_t{dn} * inode_size;
    } else {
      const uint32_t block = d.volume().GetGroupInodeTableBlock(db / dest_tables) + db % dest_tables;
      if (filled == 0 || numbers[filled - 1] != block) {
        if (filled == room) break;
        std::memset(data + size_t{filled} * bs, 0, bs);
        numbers[filled++] = block;
      }
      slot = data + size_t{filled - 1} * bs + size_t{dn % ipb} * inode_size;
    }
    // The source block, read once for its run of inodes.
    const uint32_t sb = si / ipb;
    if (sb != read_block) {
      if (sb < R) {
        std::memcpy(read_buffer, reserved_inode_copies_.Get() + size_t{sb} * bs, bs);
      } else {
        const uint32_t b = s.volume().GetGroupInodeTableBlock(sb / source_tables) + sb % source_tables;
        // An inode-table block phase B exchanged is read at its new place.
        if (const std::optional<BlockIndex> moved = r.moved->exchanged_tables().Lookup(BlockIndex(b)))
          d.ReadBlocks(static_cast<uint32_t>(moved->value()), 1, read_buffer);
        else
          source_.ReadBlocks(b, 1, read_buffer);
      }
      read_block = sb;
    }
    std::memcpy(slot, read_buffer + size_t{si % ipb} * inode_size, inode_size);
    ext::MutableInodeView inode(slot);
    if (SourceHasLinkFixes()) UpdateLinkCount(si, slot);
    if (d.plan().rewrite_dir_index) inode.set_flags(inode.flags() & ~ext::kInodeFlagIndex);
    const bool journal = source_journal && source_journal->value == si;
    if (si == kBadBlocksIndex || si == kResizeIndex) {
      std::memset(slot, 0, inode_size);
    } else if (journal && !dest_journal) {
      if (si == kJournalSlotIndex) {
        std::memset(slot, 0, inode_size);
      } else {
        // The dropped journal's inode stays as an empty file.
        inode.set_size(0);
        inode.set_blocks_lo(0);
        std::memset(inode.block_area(), 0, ext::kBlockAreaSize);
        inode.set_flags(inode.flags() & ~kJournalInodeFlags);
        const uint32_t now = d.volume().superblock().last_check();
        inode.set_access_time(now);
        inode.set_modification_time(now);
      }
    } else if (dn == kJournalSlotIndex && !source_journal && d.formatter().journal_list_ready()) {
      d.formatter().WriteJournalInode(slot);
    } else {
      const uint32_t acl = s.walker().GetInodeFileAcl(slot);
      if (acl != 0) inode.set_file_acl(RemapBlock(acl));
      const uint32_t total = s.walker().GetInodeBlockCount(slot);
      if (total > (acl != 0 ? 1u : 0u)) RemapInodeBlocks(slot, si);
      if ((inode.mode() & ext::kModeTypeMask) == ext::kModeDirectory && inode.links_count() != 0) {
        const uint32_t g = dn / d.volume().geometry().inodes_per_group;
        d.volume().SetGroupUsedDirsCount(g, d.volume().GetGroupUsedDirsCount(g) + 1);
      }
      // The superblock's backup of the journal's block map.
      if (journal && dest_journal && dn == dest_journal->value) d.volume().SetJournalBackup(slot);
    }
  }
  inodes.erase(inodes.begin(), inodes.begin() + static_cast<std::ptrdiff_t>(done));
  return filled;
}

}  // namespace resizer
