// Ext resize, phases F to H: the reserved inode-table blocks, then per destination group its bitmaps, counters and empty inode-table blocks, and last the journal superblock, boot area, superblocks and descriptor tables.
#include "engine/engine_errors.h"
#include "engine/free_block_counter.h"
#include "engine/typed_index.h"
#include "fs/ext/ext2_remap.h"
#include "fs/ext/ext2_resizer.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x401002A6;

[[noreturn]] void Fail(unsigned id, const char* text) { ThrowInternalError(id, kSiteFile, text); }

}  // namespace

// F. The first R inode-table blocks, gathered in memory while the inodes
// were packed (a new journal's inode among them when it falls there).
void Ext2Resizer::WriteReservedInodeBlocks() {
  Ext2fsProcessor& d = new_fs_;
  const uint32_t R = reserved_blocks_, per_group = d.volume().geometry().table_blocks_per_group;
  const std::optional<ext::InodeIndex> journal = d.volume().geometry().journal_inode;
  if (d.formatter().journal_list_ready() && journal && journal->value / inodes_per_block_ < R)
    d.formatter().WriteJournalInode(reserved_inode_buffer_.Get() +
                                    size_t{journal->value} * d.volume().geometry().inode_size);
  std::vector<uint32_t> list(R);
  for (uint32_t k = 0; k < R; ++k) list[k] = d.volume().GetGroupInodeTableBlock(k / per_group) + k % per_group;
  d.WriteBlockList(list.data(), R, reserved_inode_buffer_.Get());
}

// G. Per destination group: the block bitmap from the position classes, the
// inode bitmap from the packed inodes, both free counts, and the empty
// inode-table blocks zeroed where the disk may not hold zeros already.
void Ext2Resizer::WriteBitmapsAndCounters() {
  Ext2ResizeState& r = *state_;
  Ext2fsProcessor& d = new_fs_;
  const uint32_t bs = block_size_, ipb = inodes_per_block_, R = reserved_blocks_;
  const uint32_t blocks_per_group = d.volume().geometry().blocks_per_group,
                 inodes_per_group = d.volume().geometry().inodes_per_group;
  const uint32_t spb = d.sectors_per_block(), source_blocks = old_fs_.block_count();
  FreeBlockCounter counter(d.block_count() - d.volume().geometry().first_data_block, d.free_blocks(), blocks_per_group);
  AlignedBuffer bitmaps(size_t{2} * bs, std::max(old_fs_.sector_size(), d.sector_size()));
  uint8_t* block_bits = bitmaps.Get();
  uint8_t* inode_bits = bitmaps.Get() + bs;
  uint64_t free_inodes = 0;
  std::vector<uint8_t> chunk((blocks_per_group + 7) / 8 + 8);
  r.UpdateUseBounds();
  for (uint32_t g = 0; g < d.volume().geometry().groups; ++g) {
    old_fs_.PollCancel();
    uint32_t group_free = 0, group_free_inodes = 0;
    std::memset(block_bits, 0, bs);
    const uint32_t first = d.volume().GetGroupFirstBlock(g);
    // 64 blocks at a time: set unless a destination data block left free.
    for (uint32_t i = 0; i < blocks_per_group; i += 64) {
      const uint32_t n = std::min(64u, blocks_per_group - i);
      const uint64_t mask = ext_words::BelowEnd(0, n);
      uint64_t dest_data = 0;
      const uint64_t used = r.DestDataUsedBits(uint64_t{first} + i, dest_data);
      const uint64_t bits = (~dest_data | used) & mask;
      group_free += BitWordCount(dest_data & ~used & mask);
      for (uint32_t j = 0; j < (n + 7) / 8; ++j) block_bits[i / 8 + j] = static_cast<uint8_t>(bits >> (8 * j));
    }
    for (uint32_t i = blocks_per_group; i < 8 * bs; ++i)
      block_bits[i / 8] = static_cast<uint8_t>(block_bits[i / 8] | (1u << (i % 8)));
    std::memcpy(chunk.data(), block_bits, chunk.size() - 8);
    counter.AddChunk(chunk.data());
    std::memset(inode_bits, 0xFF, bs);
    const uint32_t base = g * inodes_per_group;
    for (uint32_t i = 0; i < inodes_per_group;) {
      // One inode-table block at a time; only a block with used and free inodes is tested inode by inode.
      const uint32_t n = std::min(ipb - (base + i) % ipb, inodes_per_group - i);
      const uint32_t used = CountDestInodesUsed(base + i, n);
      for (uint32_t j = i; j < i + n && used != n; ++j) {
        if (used != 0 && DestInodeIsUsed(base + j)) continue;
        inode_bits[j / 8] = static_cast<uint8_t>(inode_bits[j / 8] & ~(1u << (j % 8)));
        ++group_free_inodes;
      }
      i += n;
    }
    d.volume().SetGroupFreeBlocksCount(g, group_free);
    d.volume().SetGroupFreeInodesCount(g, group_free_inodes);
    free_inodes += group_free_inodes;
    const uint32_t bitmap_blocks[2] = {d.volume().GetGroupBlockBitmapBlock(g), d.volume().GetGroupInodeBitmapBlock(g)};
    d.WriteBlockList(bitmap_blocks, 2, bitmaps.Get());
    // Empty inode-table blocks the source does not already hold as zeros
    // are zeroed, one disk request per run (a hole or a zeroed range
    // where the disk can, else written zeros).
    uint32_t run_start = 0, run_length = 0;
    auto zero_run = [&] {
      if (run_length != 0) d.ZeroSectors(uint64_t{run_start} * spb, uint64_t{run_length} * spb);
      run_length = 0;
    };
    const uint32_t table = d.volume().GetGroupInodeTableBlock(g);
    for (uint32_t t = 0; t < d.volume().geometry().table_blocks_per_group; ++t) {
      const uint64_t global = uint64_t{g} * d.volume().geometry().table_blocks_per_group + t;
      if (global < R) continue;
      const uint32_t in_block = t * ipb;
      bool empty = true;
      for (uint32_t j = 0; j < ipb && empty; ++j)
        if ((inode_bits[(in_block + j) / 8] >> ((in_block + j) % 8)) & 1) empty = false;
      if (!empty) continue;
      const uint64_t position = uint64_t{table} + t + new_offset_;
      const bool needed = position < old_offset_ || position - old_offset_ >= source_blocks ||
                          r.inode_blocks.IsBlockNeeded(static_cast<uint32_t>(position - old_offset_));
      if (!needed) {
        d.CountSectorsAsWritten(spb);
        continue;
      }
      if (run_length != 0 && run_start + run_length != table + t) zero_run();
      if (run_length == 0) run_start = table + t;
      ++run_length;
    }
    zero_run();
    d.UpdateProgress();
  }
  if (free_inodes != d.volume().geometry().free_inodes) Fail(14, "Internal error: incorrect free inode count");
  d.set_minimal_size(uint64_t{spb} * (d.volume().geometry().first_data_block + counter.Finish()));
}

// H. The carried journal emptied, the boot area, then the superblocks and
// descriptor tables with every copy.
void Ext2Resizer::WriteSuperblocks() {
  if (reset_journal_) ResetJournalSuperblock();
  if (old_fs_.volume().boot_block() != nullptr) new_fs_.volume().SetBootBlock(old_fs_.volume().boot_block());
  new_fs_.formatter().WriteMetadata();
}

}  // namespace resizer
