// The fileset inode map of a volume whose inodes in use are packed densely from inode 0: the control page and one IAG per page, with their maps, counts and lists.
#pragma once

#include "fs/jfs/jfs_xtree_builder.h"

#include <cstdint>
#include <map>
#include <vector>

namespace resizer {
namespace jfs {

// What the map describes.
struct InodeMapShape {
  // Every backed extent: first inode -> first block. Extents are numbered
  // group by group, each group starting a new IAG: first inode (iag x 128 +
  // slot) x 32.
  const std::map<uint32_t, uint32_t>* extent_by_inode = nullptr;
  uint32_t pages = 0;              // control page and one page per IAG
  uint32_t used_inodes = 0;        // inodes 0 to used - 1 are in use
  uint32_t ag_size = 0;            // blocks per allocation group
  uint32_t blocks_per_extent = 4;  // 16 KiB in blocks
};

// Fills `image` (pages x 4096 bytes) with the inode map: each extent's
// inodes all in use but the last extent's, whose first (used & 31) are; the
// IAGs' summary maps, free counts and extent pxds; each group's entry in the
// control page with its inode counts, its IAG with free inodes and its first
// IAG with free extents, the IAGs with free extents chained in order. An IAG
// whose first extent is missing, extents of one IAG in two groups, a shape of
// fewer than two pages, more than 128 groups or more extents than IAGs hold
// are CorruptInodeBitmap; fewer inodes than the used count too.
void BuildInodeMapImage(const InodeMapShape& shape, uint8_t* image);

// Rebuilds the xtree of the fileset inode-map inode `inode` (a 512-byte
// record of an aggregate inode table whose first block is `table_block`) over
// the map's pages: pages 0 and 1 in one extent, every further page in its
// own, 16 extents in the root, 254 per leaf page; the pages the tree needs
// below the root come from `pages`. Sets the record's root, block count, size
// (a page per map page), the sparse mode bit for more than two pages and its
// inode-extent address. Pages 0 and 1 not consecutive: "Internal error:
// invalid IAG block"; a map that would need three levels below the root:
// "Internal error: inode map xtree maxlevel exceeds limit".
void BuildInodeMapTree(const std::vector<uint32_t>& imap_pages, uint32_t blocks_per_page, uint32_t table_block,
                       uint8_t* inode, XtreeBuilder::Pages pages);

// The pages below the root that tree needs, per copy (0 for 16 IAG pages or
// fewer); "Internal error: inode map xtree maxlevel exceeds limit" beyond
// two levels.
uint32_t InodeMapTreePages(uint32_t iag_pages);

}  // namespace jfs
}  // namespace resizer
