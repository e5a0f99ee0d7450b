// The Ext volume's metadata positions: the group rule, and for flex groups the flex metadata lists and the lookups over them.
#include "fs/ext/ext_volume.h"

#include "engine/engine_errors.h"

#include <algorithm>
#include <vector>

namespace resizer {

namespace {

// Answers whether a block holds metadata, and which inode-table block it is. Without flex groups,
// both answers come from arithmetic on the block's own group. With them, a group's bitmaps and
// table may lie in another group, so the lookups search a sorted index of physical ranges built
// from all the descriptors. That index and the per-flex lists are caches, rebuilt together when
// the recorded epoch differs from the descriptor table's.
constexpr unsigned kSiteFile = 0x40100183;

}  // namespace

using namespace ext;

// ---- the group rule ----

bool ExtVolume::IsGroupMetadataBlock(uint32_t block) const {
  if (block >= block_count_) ThrowInternalError(12, kSiteFile, "Internal error: invalid block");
  // Must precede the division: below the first data block the unsigned subtraction would wrap and
  // give a bogus group.
  if (block < geometry_.first_data_block) return true;
  const uint32_t g = (block - geometry_.first_data_block) / geometry_.blocks_per_group;
  if (block - GetGroupFirstBlock(g) < GetGroupBackupBlockCount(g)) return true;
  const uint32_t table = GetGroupInodeTableBlock(g);
  if (block >= table && block - table < geometry_.table_blocks_per_group) return true;
  return block == GetGroupBlockBitmapBlock(g) || block == GetGroupInodeBitmapBlock(g);
}

std::optional<uint32_t> ExtVolume::GetGroupInodeTableBlockIndex(uint32_t block) const {
  if (block < geometry_.first_data_block || block >= block_count_) return std::nullopt;
  const uint32_t g = (block - geometry_.first_data_block) / geometry_.blocks_per_group;
  const uint32_t table = GetGroupInodeTableBlock(g);
  if (block < table || block - table >= geometry_.table_blocks_per_group) return std::nullopt;
  return g * geometry_.table_blocks_per_group + (block - table);
}

// ---- flex metadata ----

void ExtVolume::BuildFlexMetadata() const {
  const ext::ExtGeometry& m = geometry_;
  const uint32_t per_flex = GetGroupsPerFlex();
  // Rounds up: 33 groups at 16 per flex make 3 flexes, the last with n = 1. Zero groups is handled
  // apart because groups - 1 would wrap.
  const uint32_t flexes = m.groups == 0 ? 0 : (m.groups - 1) / per_flex + 1;
  std::vector<BlockRangeList> lists(flexes);
  std::vector<FlexRange> index;
  for (uint32_t f = 0; f < flexes; ++f) {
    const uint32_t first = f * per_flex, n = std::min(per_flex, m.groups - first);
    BlockRangeList& list = lists[f];
    uint32_t position = 0;
    // Logical positions run through the flex's n block bitmaps, then its n inode bitmaps, then its
    // tables in group order; GetInodeTableBlockIndex relies on this layout.
    for (uint32_t kind = 0; kind < 2; ++kind) {
      for (uint32_t g = first; g < first + n; ++g, ++position) {
        const uint32_t block = kind == 0 ? GetGroupBlockBitmapBlock(g) : GetGroupInodeBitmapBlock(g);
        if (block == 0 || block >= block_count_) throw CorruptGroupDescriptor(1, kSiteFile);
        list.AppendBlock(position, block);
      }
    }
    for (uint32_t g = first; g < first + n; ++g, position += m.table_blocks_per_group) {
      const uint32_t table = GetGroupInodeTableBlock(g);
      // The table must fit whole before the volume's end; testing its start first keeps the
      // subtraction from wrapping.
      if (table == 0 || table >= block_count_ || m.table_blocks_per_group > block_count_ - table)
        throw CorruptGroupDescriptor(2, kSiteFile);
      BlockRange r{position, table, m.table_blocks_per_group};
      r.no_merge = true;
      list.InsertRange(r);
    }
    for (const BlockRange& r : list.ranges()) index.push_back({r.physical, r.count, f, r.logical});
  }
  std::sort(index.begin(), index.end(), [](const FlexRange& a, const FlexRange& b) { return a.physical < b.physical; });
  // Swapped in only once everything is built: a corrupt descriptor throws earlier and leaves the
  // old epoch, so the next lookup builds again.
  flex_lists_.swap(lists);
  flex_index_.swap(index);
  flex_epoch_ = table_.epoch();
}

// The reference lasts until the next rebuild, which replaces the lists.
const BlockRangeList& ExtVolume::GetFlexMetadataList(uint32_t f) const {
  if (flex_epoch_ != table_.epoch()) BuildFlexMetadata();
  if (f >= flex_lists_.size()) ThrowInternalError(3, kSiteFile, "Internal error: flex index out of range");
  return flex_lists_[f];
}

const ExtVolume::FlexRange* ExtVolume::FindFlexRange(uint32_t block) const {
  if (flex_epoch_ != table_.epoch()) BuildFlexMetadata();
  // The last range starting at or before the block.
  auto it = std::upper_bound(flex_index_.begin(), flex_index_.end(), block,
                             [](uint32_t b, const FlexRange& r) { return b < r.physical; });
  if (it == flex_index_.begin()) return nullptr;
  --it;
  // A block in the gap after this range gives null.
  return block - it->physical < it->count ? &*it : nullptr;
}

bool ExtVolume::IsMetadataBlock(uint32_t block) const {
  const ext::ExtGeometry& m = geometry_;
  if (!flex_groups_ || GetGroupsPerFlex() <= 1) return IsGroupMetadataBlock(block);
  if (block >= block_count_) ThrowInternalError(4, kSiteFile, "Internal error: invalid block");
  if (block < m.first_data_block) return true;
  const uint32_t g = (block - m.first_data_block) / m.blocks_per_group;
  // Superblock and descriptor copies aren't in the flex index, so the block's own group answers
  // for them.
  if (block - GetGroupFirstBlock(g) < GetGroupBackupBlockCount(g)) return true;
  return FindFlexRange(block) != nullptr;
}

std::optional<uint32_t> ExtVolume::GetInodeTableBlockIndex(uint32_t block) const {
  const ext::ExtGeometry& m = geometry_;
  if (!flex_groups_ || GetGroupsPerFlex() <= 1) return GetGroupInodeTableBlockIndex(block);
  if (block < m.first_data_block || block >= block_count_) return std::nullopt;
  const uint32_t g = (block - m.first_data_block) / m.blocks_per_group;
  if (block - GetGroupFirstBlock(g) < GetGroupBackupBlockCount(g)) return std::nullopt;
  const FlexRange* r = FindFlexRange(block);
  if (r == nullptr) return std::nullopt;
  const uint32_t per_flex = GetGroupsPerFlex();
  const uint32_t first = r->flex * per_flex, n = std::min(per_flex, m.groups - first);
  const uint64_t p = uint64_t{r->logical} + (block - r->physical);
  if (p < 2 * uint64_t{n}) return std::nullopt;
  // Drops the 2n bitmap positions and adds the tables of earlier flexes. With 16 groups per flex
  // and 512 table blocks per group, block 2 of group 17's table has p = 32 + 512 + 2 = 546, giving
  // 546 - 32 + 512 * 16 = 8706, which is 17 * 512 + 2.
  return static_cast<uint32_t>(p - 2 * uint64_t{n} + uint64_t{m.table_blocks_per_group} * first);
}

}  // namespace resizer
