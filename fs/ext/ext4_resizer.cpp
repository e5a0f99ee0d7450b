// The Ext4 resizer: extent nodes remapped in place, the trees that no longer fit rebuilt on the destination, indirect blocks of block-mapped inodes kept apart.
#include "engine/engine_errors.h"
#include "fs/ext/ext4_resizer.h"

#include "engine/typed_index.h"
#include "fs/ext/ext2_remap.h"
#include "fs/ext/ext4_extents.h"
#include "fs/ext/ext_bit_scan.h"

#include <algorithm>
#include <cstring>

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x401002A2;
constexpr uint32_t kBadBlocksIndex = 0, kResizeIndex = 6;

[[noreturn]] void Fail(unsigned id, const char* text) { ThrowInternalError(id, kSiteFile, text); }

// The header of a node of `size` bytes, checked before its entries are used.
ext::ExtentHeaderView CheckedHeader(const uint8_t* node, uint32_t size) {
  const ext::ExtentHeaderView h(node);
  if (h.magic() != ext::kExtentMagic || h.entries() > h.max() ||
      (uint64_t{h.max()} + 1) * ext::kExtentEntrySize > size)
    Fail(1, "Internal error: invalid extent header");
  return h;
}

}  // namespace

void Ext4Resizer::SplitExtentByRemap(const BlockRange& e, std::vector<BlockRange>& out) {
  const size_t first = out.size();
  for (uint32_t k = 0; k < e.count;) {
    uint32_t p = 0;
    const uint32_t run = RemapRun(e.physical + k, e.count - k, p);
    if (out.size() > first && out.back().physical + out.back().count == p) {
      out.back().count += run;
    } else {
      BlockRange piece;
      piece.logical = e.logical + k;
      piece.physical = p;
      piece.count = run;
      piece.uninitialized = e.uninitialized;
      out.push_back(piece);
    }
    k += run;
  }
}

void Ext4Resizer::RemapExtentNode(uint8_t* node, uint32_t node_size) {
  const ext::ExtentHeaderView h = CheckedHeader(node, node_size);
  const uint32_t n = h.entries();
  if (h.depth() != 0) {
    for (uint32_t i = 0; i < n; ++i) {
      uint8_t* entry = node + ext::kExtentHeaderSize + i * ext::kExtentEntrySize;
      const uint64_t child = ext::ExtentIndexView(entry).leaf();
      if (child == 0 || child >= old_fs_.block_count()) Fail(2, "Internal error: invalid extent header");
      ext::MutableExtentIndexView(entry).set_leaf(RemapBlock(static_cast<uint32_t>(child)), 0);
    }
    return;
  }
  std::vector<BlockRange> split;
  for (uint32_t i = 0; i < n; ++i) {
    const BlockRange e = ext::DecodeExtent(h.entry(i));
    const uint32_t blocks = old_fs_.block_count();
    if (e.count == 0 || e.physical >= blocks || e.count > blocks - e.physical)
      Fail(3, "Internal error: invalid extent header");
    SplitExtentByRemap(e, split);
  }
  if (split.size() > h.max()) Fail(4, "Internal error: indirect block contents can't be remapped inplace");
  ext::MutableExtentHeaderView(node).set_entries(static_cast<uint16_t>(split.size()));
  for (size_t i = 0; i < split.size(); ++i)
    ext::EncodeExtent(split[i], node + ext::kExtentHeaderSize + i * ext::kExtentEntrySize);
}

void Ext4Resizer::RemapBlockList(uint32_t block, uint8_t* contents) {
  if ((old_fs_.volume().geometry().feature_word & ext::kFeatExtents) == 0 || legacy_mapping_.Test(block)) {
    Ext2Resizer::RemapBlockList(block, contents);
    return;
  }
  RemapExtentNode(contents, block_size_);
}

void Ext4Resizer::RemapInodeBlocks(uint8_t* inode, uint32_t index) {
  if (!old_fs_.walker().MapsWithExtents(ext::InodeView(inode))) {
    Ext2Resizer::RemapInodeBlocks(inode, index);
    return;
  }
  // A rebuilt tree replaces the root.
  if (fragmented_.Test(index)) return;
  // NOTE: a leaf root whose blocks all keep their places encodes to its own
  // bytes; an index root is still rewritten (its unused halves are cleared).
  if (blocks_keep_places_ && CheckedHeader(inode + 40, ext::kBlockAreaSize).depth() == 0) return;
  RemapExtentNode(inode + 40, ext::kBlockAreaSize);
}

// For every used inode with blocks: block-mapped ones mark their indirect
// blocks; an extent-mapped one whose split extents overflow any node (the
// root or a leaf) is fragmented: its remapped ranges and mapping blocks are
// kept, its leaves travel unchanged (as data, not rewritten), and the blocks
// its new tree needs beyond the present ones are checked against the free
// space. Returns the tree blocks plus the inode-table blocks the rebuild writes.
uint32_t Ext4Resizer::CalculateResizeReserve() {
  const Ext4fsProcessor& s = old4_;
  const uint32_t inodes_count = s.volume().geometry().inodes_count;
  legacy_mapping_.Reset(s.block_count());
  unchanged_leaves_.Reset(s.block_count());
  fragmented_.Reset(inodes_count);
  fragmented_inodes_.clear();
  if ((s.volume().geometry().feature_word & ext::kFeatExtents) == 0) return 0;
  if (new_fs_.GetFSType() != kFSExt4) throw ResizeImpossible(10, kSiteFile);
  Ext2fsProcessor& d = new_fs_;
  const uint32_t bs = block_size_, ipb = inodes_per_block_;
  const uint32_t inode_size = s.volume().geometry().inode_size;
  const Bitmap& inode_bitmap = s.allocation().inodes();
  const std::optional<ext::InodeIndex> journal_inode = s.volume().geometry().journal_inode;
  AlignedBuffer table(bs, s.sector_size());
  AlignedBuffer node(bs, s.sector_size());
  std::optional<uint32_t> held;
  uint64_t reserve = 0, extra = 0;
  std::vector<uint32_t> tables;
  BlockRangeList ranges;
  std::vector<ext::MappingBlockLocation> mapping;
  std::vector<BlockRange> split, all;
  const auto visit = [&](uint32_t i) {
    if (i == kBadBlocksIndex || i == kResizeIndex) return;
    if (journal_inode && i == journal_inode->value && !d.volume().geometry().journal_inode) return;
    const uint32_t b = s.volume().GetInodeTableBlockOfInode(ext::InodeIndex{i});
    if (held != b) {
      source_.ReadBlocks(b, 1, table.Get());
      held = b;
    }
    const uint8_t* inode = table.Get() + size_t{i % ipb} * inode_size;
    const uint32_t acl = s.walker().GetInodeFileAcl(inode) != 0 ? 1 : 0;
    if (s.walker().GetInodeBlockCount(inode) <= acl) return;
    const bool extents = s.walker().MapsWithExtents(ext::InodeView(inode));
    if (!extents) {
      tree_reads_.CollectInodeLocations(ranges, inode, mapping);
      for (const ext::MappingBlockLocation& m : mapping) legacy_mapping_.Set(m.block);
      return;
    }
    const bool journal = journal_inode && i == journal_inode->value;
    // Where no block moves no extent splits: every tree fits as it is.
    if (blocks_keep_places_ && !journal) return;
    // Whether every node still holds its extents once they are split.
    bool fits = true;
    auto count_node = [&](const uint8_t* bytes, uint32_t size) {
      const ext::ExtentHeaderView h = CheckedHeader(bytes, size);
      if (h.depth() != 0) return;
      split.clear();
      for (uint32_t k = 0; k < h.entries(); ++k) SplitExtentByRemap(ext::DecodeExtent(h.entry(k)), split);
      if (split.size() > h.max()) fits = false;
    };
    // A tree that is its root alone needs no walk when its extents still fit.
    const bool root_only = CheckedHeader(inode + 40, ext::kBlockAreaSize).depth() == 0;
    if (root_only && !journal) {
      count_node(inode + 40, ext::kBlockAreaSize);
      if (fits) return;
    }
    tree_reads_.CollectInodeLocations(ranges, inode, mapping);
    if (!root_only || journal) {
      count_node(inode + 40, ext::kBlockAreaSize);
      for (const ext::MappingBlockLocation& m : mapping) {
        if (!m.leaf) continue;
        source_.ReadBlocks(m.block, 1, node.Get());
        count_node(node.Get(), bs);
      }
    }
    if (fits && !journal) return;
    all.clear();
    for (const BlockRange& e : ranges.ranges()) SplitExtentByRemap(e, all);
    BlockRangeList rebuilt, cut;
    for (const BlockRange& e : all) rebuilt.InsertRange(e);
    ext::SplitIntoExtents(rebuilt, cut);
    const uint32_t need = ext::IndexBlocksFor(cut.RangeCount(), bs);
    if (journal && s.journal().length() != 0) {
      // The destination journal's total from its split ranges: a tree that
      // still fits keeps its present blocks, a rebuilt one has `need`.
      const uint64_t total = uint64_t{rebuilt.MappedCount()} + std::max<uint64_t>(mapping.size(), need);
      if (total > ext::kMax32) Fail(10, "Internal error: journal size was incorrectly calculated");
      d.journal().set_block_total(static_cast<uint32_t>(total));
    }
    if (fits) return;
    if (need > mapping.size()) extra += need - mapping.size();
    if (d.free_blocks() < extra) Fail(5, "Internal error: incorrectly calculated resize reserve!!!");
    reserve += need;
    FragmentedInode f;
    f.source = i;
    f.destination = RemapInode(i);
    f.acl = acl != 0;
    f.ranges = std::move(all);
    for (const ext::MappingBlockLocation& m : mapping) {
      if (m.leaf) {
        if (!Rewritten(m.block) || s.allocation().block_bitmap_a().Test(m.block))
          Fail(6, "Internal error: wrong bitmap info about indirect block");
        unchanged_leaves_.Set(m.block);
      }
      f.present.push_back(RemapBlock(m.block));
    }
    const uint32_t db = f.destination / ipb;
    tables.push_back(db);
    fragmented_.Set(i);
    fragmented_inodes_.push_back(std::move(f));
  };
  // Where no block moves, only the block-mapped inodes and the journal have
  // anything to note: the walk's notes name the block-mapped ones.
  const ExtInPlaceNotes& notes = s.in_place_notes();
  if (blocks_keep_places_ && notes.ready()) {
    std::vector<uint32_t> some = notes.block_mapped();
    if (journal_inode) {
      const auto at = std::lower_bound(some.begin(), some.end(), journal_inode->value);
      if (at == some.end() || *at != journal_inode->value) some.insert(at, journal_inode->value);
    }
    for (const uint32_t i : some)
      if (i < inodes_count && inode_bitmap.Test(i)) visit(i);
  } else {
    for (uint32_t i = ext::NextSetBit(inode_bitmap, 0, inodes_count); i != kBitNotFound && i < inodes_count;
         i = i + 1 < inodes_count ? ext::NextSetBit(inode_bitmap, i + 1, inodes_count) : kBitNotFound)
      visit(i);
  }
  std::sort(fragmented_inodes_.begin(), fragmented_inodes_.end(),
            [](const FragmentedInode& a, const FragmentedInode& b) { return a.destination < b.destination; });
  for (size_t k = 1; k < fragmented_inodes_.size(); ++k)
    if (fragmented_inodes_[k].destination == fragmented_inodes_[k - 1].destination)
      Fail(7, "Internal error: invalid inode list");
  std::sort(tables.begin(), tables.end());
  tables.erase(std::unique(tables.begin(), tables.end()), tables.end());
  const uint64_t total = reserve + tables.size();
  if (total > ext::kMax32) Fail(8, "Internal error: incorrectly calculated resize reserve!!!");
  return static_cast<uint32_t>(total);
}

// On the destination, after the data and the inodes are in place: each
// fragmented inode gets a tree over its remapped ranges, built in its present
// mapping blocks and, when they are too few, in newly allocated ones; present
// blocks the new tree does not need are given back.
void Ext4Resizer::ProcessFragmentedInodes() {
  if (fragmented_inodes_.empty()) return;
  Ext2ResizeState& r = state();
  auto& d = static_cast<Ext4fsProcessor&>(new_fs_);
  const uint32_t bs = block_size_, ipb = inodes_per_block_;
  const uint32_t per_group = d.volume().geometry().table_blocks_per_group,
                 inode_size = old_fs_.volume().geometry().inode_size;
  AlignedBuffer table(bs, std::max(old_fs_.sector_size(), d.sector_size()));
  std::optional<uint32_t> held;
  auto write_back = [&] {
    if (held) d.WriteBlockList(&*held, 1, table.Get());
  };
  for (const FragmentedInode& f : fragmented_inodes_) {
    const uint32_t db = f.destination / ipb;
    const uint32_t block = d.volume().GetGroupInodeTableBlock(db / per_group) + db % per_group;
    if (held != block) {
      write_back();
      d.ReadBlocks(block, 1, table.Get());
      held = block;
    }
    uint8_t* inode = table.Get() + size_t{f.destination % ipb} * inode_size;
    if (!d.walker().MapsWithExtents(ext::InodeView(inode)))
      Fail(9, "Internal error: not extent-based inode is marked as fragmented");
    BlockRangeList list;
    for (const BlockRange& e : f.ranges) list.InsertRange(e);
    ext::ExtentTreeBuilder builder(d.walker().access(), inode, list, false);
    const uint32_t need = builder.GetIndirectBlocksNeeded();
    std::vector<uint32_t> blocks(f.present.begin(), f.present.begin() + std::min<size_t>(need, f.present.size()));
    if (need > blocks.size()) {
      const uint32_t more = need - static_cast<uint32_t>(blocks.size());
      blocks.resize(need);
      AllocateBlocks(blocks.data() + need - more, more);
    }
    for (size_t k = need; k < f.present.size(); ++k) {
      r.released.push_back(f.present[k]);
      d.allocation().GiveBackDataBlocks(1);
    }
    std::sort(r.released.begin(), r.released.end());
    builder.Build(blocks.data(), need);
    const uint64_t units = uint64_t{bs / 512} * (uint64_t{list.MappedCount()} + (f.acl ? 1 : 0) + need);
    ext::PutLe32(inode + 28, static_cast<uint32_t>(units));
    ext::PutLe16(inode + 0x74, static_cast<uint16_t>(units >> 32));
  }
  write_back();
}

std::unique_ptr<Ext2Resizer> MakeExtResizer(Ext2fsProcessor& old_fs, Ext2fsProcessor& new_fs) {
  if (auto* ext4 = dynamic_cast<Ext4fsProcessor*>(&old_fs)) return std::make_unique<Ext4Resizer>(*ext4, new_fs);
  return std::make_unique<Ext2Resizer>(old_fs, new_fs);
}

}  // namespace resizer
