// The JFS block map reader: the block-map inode checked, every dmap's working map copied into a bitmap and its free count proved against it.
#include "fs/jfs/jfs_block_map.h"

#include "engine/buffers.h"
#include "engine/engine_errors.h"
#include "engine/fs_processor.h"
#include "fs/jfs/jfs_structures.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace resizer {
namespace jfs {

namespace {

constexpr unsigned kSiteFile = 0x90100002;

// The aggregate inode at `number` of the primary aggregate inode table, read
// as the page that holds it; `page` must hold 4096 bytes.
const uint8_t* ReadAggregateInode(FSProcessor& reader, const SuperblockGeometry& g, uint32_t number,
                                  const AlignedBuffer& page) {
  const uint64_t byte = kAggregateInodeTableOffset + uint64_t{number} * kInodeSize;
  const uint64_t page_byte = byte / kPageSize * kPageSize;
  reader.ReadSectors(page_byte / g.sector_size, g.sectors_per_page, page.Get());
  return page.Get() + (byte - page_byte);
}


}  // namespace

// Recomputes a summary tree whose leaves are given and compares it with the
// page's tree bytes and header; a difference becomes a finding.
void CompareTree(const uint8_t* page, size_t tree_at, size_t header_at, uint32_t leaves, int8_t minimum,
                 std::vector<int8_t>& expected, const std::string& where, std::vector<MapFinding>& findings) {
  const uint32_t inner = (leaves - 1) / 3;
  std::vector<int8_t> tree(inner + leaves, 0);
  std::copy(expected.begin(), expected.end(), tree.begin() + inner);
  InitBuddyTree(tree.data(), leaves, minimum);
  expected.assign(1, tree[0]);
  const bool header = Le32(page + header_at) == leaves && Le32(page + header_at + 8) == inner &&
                      static_cast<int8_t>(page[header_at + 16]) == minimum;
  if (!header || std::memcmp(page + tree_at, tree.data(), tree.size()) != 0)
    findings.push_back({where, "summary tree differs from the one its maps give"});
}

namespace {

// The leaves of the block-map file's xtree below `p` (an inode root of
// `capacity` entries or a page), appended to `file` in file order.
void WalkMapFileXtree(FSProcessor& reader, const SuperblockGeometry& g, const uint8_t* p, uint16_t capacity,
                      uint32_t depth, BlockMapFile& file) {
  const uint32_t bpp = kPageSize / g.block_size;
  const uint32_t max_pages = BlockMapPages(g.blocks);
  // The block-map pages of the fixed area: from 64 KiB to the secondary
  // aggregate inode map and table (6 pages) that end at E.
  const uint64_t fixed_first = kBlockMapOffset / g.block_size;
  const uint64_t fixed_end = uint64_t{g.fixed_metadata_end} - 6 * bpp;
  const XtreeView x{p, capacity};
  if (depth > 5 || !x.entries_in_bounds()) ThrowInternalError(5, kSiteFile, "Internal error: invalid bitmap inode");
  if (x.is_leaf()) {
    for (uint16_t i = xt::kFirstEntry; i < x.next_index(); ++i) {
      const XadView xad = x.entry(i);
      const uint8_t* e = p + size_t{i} * kXadSize;
      const uint64_t offset = (uint64_t{e[3]} << 32) | Le32(e + 4);
      const uint64_t a = xad.address(), n = xad.length();
      const bool inside = a >= fixed_first && a + n <= fixed_end;
      const bool outside = a >= g.fixed_metadata_end && a + n <= g.blocks;
      if (n == 0 || n % bpp != 0 || PxdView{e + 8}.address_high() != 0 || (!inside && !outside) ||
          offset != uint64_t{file.page_blocks.size()} * bpp || file.page_blocks.size() + n / bpp > max_pages)
        ThrowInternalError(6, kSiteFile, "Internal error: invalid bitmap inode");
      file.extents.emplace_back(static_cast<uint32_t>(a), static_cast<uint32_t>(n));
      for (uint64_t b = a; b < a + n; b += bpp) file.page_blocks.push_back(static_cast<uint32_t>(b));
    }
    return;
  }
  if (!x.is_internal()) ThrowInternalError(7, kSiteFile, "Internal error: invalid bitmap inode");
  AlignedBuffer child(kPageSize, g.sector_size);
  for (uint16_t i = xt::kFirstEntry; i < x.next_index(); ++i) {
    const XadView xad = x.entry(i);
    if (xad.length() != bpp || xad.address() < g.fixed_metadata_end || uint64_t{xad.address()} + bpp > g.blocks ||
        file.tree_pages.size() >= max_pages)
      ThrowInternalError(8, kSiteFile, "Internal error: invalid bitmap inode");
    file.tree_pages.push_back(xad.address());
    reader.ReadSectors(uint64_t{xad.address()} * g.sectors_per_block, g.sectors_per_page, child.Get());
    WalkMapFileXtree(reader, g, child.Get(), xt::kPageEntries, depth + 1, file);
  }
}

}  // namespace

BlockMapFile ReadBlockMapFile(FSProcessor& reader, const SuperblockGeometry& g) {
  AlignedBuffer page(kPageSize, g.sector_size);
  const InodeView inode{ReadAggregateInode(reader, g, kBlockMapInode, page)};
  if (!IsMapFileInode(inode)) ThrowInternalError(1, kSiteFile, "Internal error: invalid bitmap inode");
  // The root is copied out: the walk reads child pages of its own.
  uint8_t root[ino::kTreeRootBytes];
  std::memcpy(root, inode.tree_root(), sizeof(root));
  const uint64_t blocks = inode.blocks();
  BlockMapFile file;
  WalkMapFileXtree(reader, g, root, xt::kRootEntries, 0, file);
  // The map file's pages, without its spare last page, must reach the last
  // dmap; its block count is what its tree names.
  uint64_t named = uint64_t{file.tree_pages.size()} * (kPageSize / g.block_size);
  for (const auto& [first, count] : file.extents) {
    (void)first;
    named += count;
  }
  if (file.page_blocks.size() < DmapPage(DmapCount(g.blocks) - 1) + 2 || blocks != named)
    ThrowInternalError(2, kSiteFile, "Internal error: invalid bitmap inode");
  return file;
}

BlockMapSummary ReadBlockMap(FSProcessor& reader, const SuperblockGeometry& g, Bitmap& used, bool check_summaries) {
  const BlockMapFile file = ReadBlockMapFile(reader, g);
  AlignedBuffer page(kPageSize, g.sector_size);
  const uint32_t dmaps = DmapCount(g.blocks);
  // Reads file page `p` of the map into the page buffer.
  const auto read_page = [&](uint32_t p) {
    reader.ReadSectors(uint64_t{file.page_blocks[p]} * g.sectors_per_block, g.sectors_per_page, page.Get());
  };
  const uint64_t bits = uint64_t{g.blocks} + g.fsck_length + g.log_length;  // fits 32 bits (validator)
  used.Reset(static_cast<uint32_t>(bits));
  BlockMapSummary summary;
  read_page(0);
  summary.control_free = BlockMapControlView{page.Get()}.free_blocks();

  std::vector<uint8_t> control(page.Get(), page.Get() + kPageSize);
  std::vector<int8_t> l0_leaves, l1_leaves;
  const uint32_t l2ag = static_cast<uint32_t>(Log2Exact(g.ag_size));
  std::vector<uint64_t> group_free((uint64_t{g.blocks} + g.ag_size - 1) / g.ag_size, 0);
  // Closes the level-0 page of dmaps [first, first + 1024): its tree from the
  // dmaps' roots, its root one leaf of the level-1 page.
  const auto close_l0 = [&](uint32_t first) {
    read_page(DmapPage(first) - 1);
    l0_leaves.resize(1024, -1);
    CompareTree(page.Get(), dmapctl::kTree, dmapctl::kLeaves, 1024, 13, l0_leaves,
                "block map level-0 page " + std::to_string(first / 1024), summary.findings);
    l1_leaves.push_back(l0_leaves[0]);
    l0_leaves.clear();
  };
  for (uint32_t d = 0; d < dmaps; ++d) {
    read_page(DmapPage(d));
    const DmapView dmap{page.Get()};
    if (check_summaries) {
      std::vector<int8_t> leaves(256);
      for (uint32_t w = 0; w < dmap::kMapWords; ++w) leaves[w] = DmapLeafValue(Le32(dmap.working_map() + w * 4));
      CompareTree(page.Get(), dmap::kTree, dmap::kLeaves, 256, 5, leaves, "dmap " + std::to_string(d),
                  summary.findings);
      l0_leaves.push_back(leaves[0]);
    }
    const uint32_t first = d * kBlocksPerDmap;
    const uint32_t count = std::min<uint32_t>(kBlocksPerDmap, g.blocks - first);
    // A dmap names its own range: the d-th dmap starts at block d x 8192 and
    // describes the blocks of that range the aggregate holds.
    if (dmap.start() != first || dmap.blocks() != count || dmap.free_blocks() > count) throw CorruptBlockBitmap(3, kSiteFile);
    MapWordsToBitmapBytes(dmap.working_map(), count, used.Data() + first / 8);
    const uint32_t set = used.CountSet(first, first + count);
    if (dmap.free_blocks() + set != count) throw CorruptBlockBitmap(4, kSiteFile);
    summary.used_blocks += set;
    if (check_summaries) {
      group_free[first >> l2ag] += count - set;
      if (l0_leaves.size() == 1024 || d + 1 == dmaps) close_l0(d / 1024 * 1024);
    }
  }
  if (check_summaries) {
    const BlockMapControlView c{control.data()};
    int8_t top = l1_leaves.empty() ? -1 : l1_leaves[0];
    if (g.blocks > 0x800000) {
      read_page(2);
      l1_leaves.resize(1024, -1);
      CompareTree(page.Get(), dmapctl::kTree, dmapctl::kLeaves, 1024, 23, l1_leaves, "block map level-1 page",
                  summary.findings);
      top = l1_leaves[0];
    }
    if (static_cast<int8_t>(control[bmap::kMaxFreeBuddy]) != top)
      summary.findings.push_back({"block map control page", "largest free run differs from its trees"});
    for (size_t k = 0; k < group_free.size() && k < 128; ++k)
      if (Le64(control.data() + bmap::kGroupFree + 8 * k) != group_free[k])
        summary.findings.push_back({"block map control page",
                                    "allocation group " + std::to_string(k) + " free count " +
                                        std::to_string(Le64(control.data() + bmap::kGroupFree + 8 * k)) +
                                        " where its dmaps hold " + std::to_string(group_free[k])});
    if (c.group_count() != group_free.size())
      summary.findings.push_back({"block map control page", "allocation group count differs from the volume's"});
  }
  used.MarkRange(g.log_start, g.log_start + g.log_length, true);
  return summary;
}

}  // namespace jfs
}  // namespace resizer
