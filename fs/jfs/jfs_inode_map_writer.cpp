// The fileset inode map of densely packed inodes: control page and IAGs.
#include "fs/jfs/jfs_inode_map_writer.h"

#include "engine/engine_errors.h"
#include "fs/jfs/jfs_structures.h"

#include <cstring>
#include <vector>

namespace resizer {
namespace jfs {
namespace {

// Builds the fileset's inode map in memory for inodes packed without gaps, together with the xtree
// that maps its pages. BuildInodeMapImage fills the control page and one IAG page per 4096 inodes
// from a table of inode extents. InodeMapTreePages tells how many tree pages the map needs, and
// BuildInodeMapTree then makes the real tree and stores its root in the map's inode. Both must
// pick the same level and add the same extents, or the count and the tree would differ. Input that
// breaks the packing ends in an exception.
constexpr unsigned kSiteFile = 0x90100011;
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kRootExtents = xt::kRootEntries - 2;  // 16
constexpr const char* kMaxLevelText = "Internal error: inode map xtree maxlevel exceeds limit";

// The levels below the root for n IAG pages.
uint32_t TreeLevel(uint64_t n) {
  // The control page shares an extent with IAG 0, so n IAG pages make exactly n extents. With 254
  // entries a page the limits are 16, 4064 and 1032256.
  if (n <= kRootExtents) return 0;
  if (n <= uint64_t{kRootExtents} * XtreeBuilder::kLeafEntries) return 1;
  if (n <= uint64_t{kRootExtents} * XtreeBuilder::kLeafEntries * XtreeBuilder::kLeafEntries) return 2;
  ThrowInternalError(8, kSiteFile, kMaxLevelText);
}

}  // namespace

// `image` must hold shape.pages pages. The extent table maps an extent's first inode number to its
// first block and is dereferenced before any check, so it must be set.
void BuildInodeMapImage(const InodeMapShape& shape, uint8_t* image) {
  const std::map<uint32_t, uint32_t>& extents = *shape.extent_by_inode;
  if (shape.pages < 2 || shape.ag_size == 0 || extents.empty() || extents.begin()->first != 0)
    throw CorruptInodeBitmap(1, kSiteFile);
  const uint32_t iags = shape.pages - 1;
  const uint64_t last_first = extents.rbegin()->first;
  // The last extent must fall within the IAGs provided, and the extents together must hold all
  // used inodes.
  if (last_first / iag::kInodesPerIag >= iags || uint64_t{extents.size()} * kInodesPerExtent < shape.used_inodes)
    throw CorruptInodeBitmap(2, kSiteFile);
  std::memset(image, 0, size_t{shape.pages} * kPageSize);
  uint8_t* control = image;
  PutLe32(control + imap::kFirstFreeIag, kNone);
  PutLe32(control + imap::kNextIag, iags);
  PutLe32(control + imap::kBlocksPerExtent, shape.blocks_per_extent);
  // Needs a non-zero power of two.
  PutLe32(control + imap::kLog2BlocksPerExtent, static_cast<uint32_t>(__builtin_ctz(shape.blocks_per_extent)));
  for (uint32_t ag = 0; ag < imap::kMaxGroups; ++ag) {
    uint8_t* e = control + imap::kGroupTable + ag * imap::kGroupEntryBytes;
    PutLe32(e + 0, kNone);
    PutLe32(e + 4, kNone);
  }
  // `counted` is the inodes in the extents passed so far. As inodes are packed, comparing it with
  // used_inodes tells whether the next extent is full, partial or surplus.
  uint64_t backed = 0, free_total = 0, counted = 0;
  std::vector<uint64_t> group_of(iags);
  for (uint32_t k = 0; k < iags; ++k) {
    uint8_t* page = image + size_t{k + 1} * kPageSize;
    const uint32_t first_inode = k * iag::kInodesPerIag;
    // An IAG takes its group from its first extent, so that extent must exist.
    const auto head = extents.find(first_inode);
    if (head == extents.end()) throw CorruptInodeBitmap(3, kSiteFile);
    const uint64_t group_start = head->second / shape.ag_size * uint64_t{shape.ag_size};
    const uint64_t g = group_start / shape.ag_size;
    if (g >= imap::kMaxGroups) throw CorruptInodeBitmap(4, kSiteFile);
    group_of[k] = g;
    uint8_t* entry = control + imap::kGroupTable + g * imap::kGroupEntryBytes;
    PutLe64(page + iag::kAgStart, group_start);
    PutLe32(page + iag::kNumber, k);
    for (size_t link : {12, 16, 20, 24, 28}) PutLe32(page + link, kNone);
    uint32_t allocated = 0, free_inodes = 0;
    for (uint32_t j = 0; j < iag::kExtentsPerIag; ++j) {
      // Set means no free inode here, which also holds for absent extents; only the partly filled
      // extent clears it again.
      SetMapItem(page + iag::kFreeInodeSummary, j, true);
      const auto it = extents.find(first_inode + j * kInodesPerExtent);
      if (it == extents.end()) continue;
      // All extents of one IAG must lie in the group of its first.
      if (it->second < group_start || it->second - group_start >= shape.ag_size) throw CorruptInodeBitmap(5, kSiteFile);
      ++allocated;
      uint32_t word = kNone;
      // True for at most one extent, the one where the used inodes end. With 70 used, the third
      // extent has counted = 64, so 6 are in use, the word is 0xFC000000 and 26 are free.
      if (counted < shape.used_inodes && shape.used_inodes < counted + kInodesPerExtent) {
        const uint32_t in_use = shape.used_inodes & 31;
        word = ~(kNone >> in_use);
        free_inodes = kInodesPerExtent - in_use;
        SetMapItem(page + iag::kFreeInodeSummary, j, false);
      } else if (counted >= shape.used_inodes) {
        // More extents than the used inodes fill: none is planned so.
        throw CorruptInodeBitmap(6, kSiteFile);
      }
      PutLe32(page + iag::kWorkingMap + j * 4, word);
      PutLe32(page + iag::kPersistentMap + j * 4, word);
      SetMapItem(page + iag::kExtentSummary, j, true);
      PutPxd(page + iag::kExtents + j * kPxdSize, shape.blocks_per_extent, it->second);
      counted += kInodesPerExtent;
    }
    PutLe32(page + iag::kFreeInodes, free_inodes);
    PutLe32(page + iag::kFreeExtents, iag::kExtentsPerIag - allocated);
    // Added to, not set, because several IAGs can share a group.
    PutLe32(entry + 8, Le32(entry + 8) + allocated * kInodesPerExtent);
    PutLe32(entry + 12, Le32(entry + 12) + free_inodes);
    backed += uint64_t{allocated} * kInodesPerExtent;
    free_total += free_inodes;
    // Only the first IAG is recorded. At most one extent is partial, so this list has one member
    // at most and needs no links.
    if (free_inodes != 0 && Le32(entry + 0) == kNone) PutLe32(entry + 0, k);
    if (allocated != iag::kExtentsPerIag && Le32(entry + 4) == kNone) PutLe32(entry + 4, k);
  }
  // Extents are looked up at multiples of 32, so one keyed at, say, 33 is never found and shows up
  // as a shortfall here.
  if (counted != uint64_t{extents.size()} * kInodesPerExtent) throw CorruptInodeBitmap(7, kSiteFile);
  PutLe32(control + imap::kBackedInodes, static_cast<uint32_t>(backed));
  PutLe32(control + imap::kFreeInodes, static_cast<uint32_t>(free_total));
  // Each group's IAGs with free extents, chained in order.
  for (uint32_t ag = 0; ag < imap::kMaxGroups; ++ag) {
    // Starts from the head set above. Offset 20 of an IAG links forward and 24 back; the ends keep
    // the empty mark written earlier.
    uint32_t previous = Le32(control + imap::kGroupTable + ag * imap::kGroupEntryBytes + 4);
    if (previous == kNone) continue;
    for (uint32_t k = previous + 1; k < iags; ++k) {
      uint8_t* page = image + size_t{k + 1} * kPageSize;
      if (group_of[k] != ag || Le32(page + iag::kFreeExtents) == 0) continue;
      PutLe32(image + size_t{previous + 1} * kPageSize + 20, k);
      PutLe32(page + 24, previous);
      previous = k;
    }
  }
}

// NOTE: counted by building the tree in counting mode, so that the count is
// the tree the writer builds: a closed form of leaves plus internal pages
// from the whole leaves alone falls one page short when the leaves are one
// more than a multiple of 254.
uint32_t InodeMapTreePages(uint32_t iag_pages) {
  XtreeBuilder tree(xt::kRootEntries, TreeLevel(iag_pages), 1, XtreeBuilder::Pages{});
  // The same extents BuildInodeMapTree adds, with a page as the unit and dummy addresses: first
  // the control page with IAG 0, then one per further IAG.
  tree.AddExtent(0, 0, 2, 0);
  for (uint64_t i = 2; i < uint64_t{iag_pages} + 1; ++i) tree.AddExtent(0, i, 1, 0);
  tree.Finish();
  return tree.pages_closed();
}

void BuildInodeMapTree(const std::vector<uint32_t>& imap_pages, uint32_t blocks_per_page, uint32_t table_block,
                       uint8_t* inode, XtreeBuilder::Pages pages) {
  const uint32_t count = static_cast<uint32_t>(imap_pages.size());
  // The first extent spans two pages, so the control page and IAG 0 must be adjacent on disk.
  if (count < 2 || imap_pages[1] != uint64_t{imap_pages[0]} + blocks_per_page)
    ThrowInternalError(9, kSiteFile, "Internal error: invalid IAG block");
  XtreeBuilder tree(xt::kRootEntries, TreeLevel(count - 1), blocks_per_page, std::move(pages));
  uint8_t* root = inode + ino::kTreeRoot;
  tree.SetRootHeader(root);
  tree.AddExtent(0, 0, 2 * blocks_per_page, imap_pages[0]);
  for (uint32_t i = 2; i < count; ++i) tree.AddExtent(0, uint64_t{i} * blocks_per_page, blocks_per_page, imap_pages[i]);
  tree.Finish();
  // Clears the old root first so that no stale entries remain past the copied ones; the 2 added to
  // the count are the header's slots.
  std::memset(root, 0, size_t{xt::kRootEntries} * kXadSize);
  std::memcpy(root, tree.root(), (size_t{tree.root_entries()} + 2) * kXadSize);
  PutLe64(inode + ino::kBlocks, tree.block_counter());
  PutLe64(inode + ino::kSize, uint64_t{count} * kPageSize);
  if (count > 2) PutLe32(inode + ino::kMode, Le32(inode + ino::kMode) | kModeSparse);
  uint8_t* extent = inode + ino::kExtent;
  // The length in the first three bytes stays; only the address changes, to a 32-bit block number
  // with a zero high byte.
  extent[3] = 0;
  PutLe32(extent + 4, table_block);
}

}  // namespace jfs
}  // namespace resizer
