// The Ext group-layout planner: the inode tables sized and the groups fitted into a block count, and the smallest layout's block count.
#include "fs/ext/ext_layout_planner.h"

#include "engine/engine_errors.h"
#include "fs/ext/ext_volume.h"

#include <algorithm>

namespace resizer {

namespace {

constexpr uint32_t kDefaultBytesPerInode = 8192;

}  // namespace

bool ExtLayoutPlanner::FitGroups(ExtGroupLayout& layout, bool minimize, uint32_t bytes_per_inode) const {
  uint32_t& block_count = layout.block_count;  // the block count tried
  // The placement rules are the volume's: a scratch volume over the record's geometry and block count.
  ExtVolume volume(block_count);
  volume.Adopt(layout.geometry);
  ext::ExtGeometry& m = volume.mutable_geometry();
  const uint32_t saved_groups = m.groups, saved_blocks = block_count;
  m.inodes_per_block = m.block_size / m.inode_size;
  // Inodes of one group are bounded by the one-block inode bitmap as well as
  // by the 16-bit per-group counts: whole inode-table blocks below both. The
  // checkers read a group's bitmap as inodes-per-group / 8 bytes, so the
  // table also holds a multiple of 8 inodes (granule: table blocks per 8 inodes).
  const uint32_t granule = m.inodes_per_block >= 8 ? 1 : 8 / m.inodes_per_block;
  const uint32_t cap = std::min(kExtMaxPerGroup, 8 * m.block_size) / m.inodes_per_block / granule * granule;
  auto round_up = [granule](uint64_t t) { return (t + granule - 1) / granule * granule; };
  uint32_t shrink = 0;
  for (;;) {
    uint64_t table = 0;
    if (!minimize) {
      // The caller's ratio, else the source's (the plan inherits it), else
      // the default.
      const uint32_t ratio = bytes_per_inode != 0 ? std::max(bytes_per_inode, m.block_size) : kDefaultBytesPerInode;
      const uint64_t in_group = m.groups == 1 ? block_count - m.first_data_block : m.blocks_per_group;
      table = in_group * m.inode_size / ratio;
    }
    const uint32_t need = m.groups == 0 ? 0 : (min_table_blocks_ - 1) / m.groups + 1;
    table = std::min<uint64_t>(round_up(std::max<uint64_t>(table, need)), cap);
    if (table < need || table - need < shrink) {
      m.groups = saved_groups;
      block_count = saved_blocks;
      layout.geometry = m;
      return false;
    }
    table = (table - shrink) / granule * granule;
    if (table < need) table = round_up(need);
    m.table_blocks_per_group = static_cast<uint32_t>(table);
    m.descriptor_blocks = (m.groups - 1) / volume.DescriptorsPerBlock() + 1;
    const uint32_t last = m.groups - 1;
    const uint64_t last_start = volume.GetGroupFirstBlock(last);
    if (last_start + m.table_blocks_per_group + volume.GetGroupBackupBlockCount(last) + 2 < block_count) {
      const uint64_t needed = uint64_t{volume.CountMetadataBlocks()} + used_data_blocks_;
      if (block_count >= needed) {
        layout.free_blocks = static_cast<uint32_t>(block_count - needed);
        layout.geometry = m;
        return true;
      }
      // NOTE: the shortfall is that of the layout just tried (a group may
      // have been dropped from it), taken before the saved counts come back:
      // against the saved block count it could be negative, and the shrink
      // would wrap round to where it was and the search never end.
      const uint64_t short_by = needed - block_count;
      m.groups = saved_groups;
      block_count = saved_blocks;
      m.descriptor_blocks = (m.groups - 1) / volume.DescriptorsPerBlock() + 1;
      shrink += static_cast<uint32_t>(std::min<uint64_t>((short_by - 1) / m.groups, cap));
    } else if (m.groups > 1 && (block_count - m.first_data_block) % m.blocks_per_group != 0) {
      block_count = static_cast<uint32_t>(last_start);
      --m.groups;
      continue;
    }
    ++shrink;
  }
}

std::optional<uint32_t> ExtLayoutPlanner::SmallestBlockCount(const ExtLayoutRequest& request, uint32_t limit) {
  ExtPlannedLayout layout;
  try {
    layout = Plan(request);
  } catch (const Common::Error&) {
    // No smaller layout holds the volume.
    return std::nullopt;
  }
  // NOTE: the smallest layout takes every free block off the end, through
  // the last group's own metadata when the free blocks lie in the other
  // groups; a resize lays that group out whole (its bitmaps, its inode table
  // and two blocks more), so the figure is never below that.
  ExtVolume volume(layout.block_count);
  volume.Adopt(layout.geometry);
  const uint32_t last = layout.geometry.groups - 1;
  const uint64_t last_group_whole = uint64_t{volume.GetGroupFirstBlock(last)} + layout.geometry.table_blocks_per_group +
                                    volume.GetGroupBackupBlockCount(last) + 3;
  return static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(layout.block_count, last_group_whole), limit));
}

}  // namespace resizer
