// The JFS metadata walk: inode map, inode extents, every inode in use with its xtree, dtree, index table and EA extent, each block marked once and the result proved against the block map.
#pragma once

#include "engine/bitmap.h"
#include "engine/partition_information.h"
#include "fs/jfs/jfs_block_map.h"
#include "fs/jfs/jfs_superblock_validator.h"

#include <cstdint>
#include <map>
#include <vector>

namespace resizer {

class FSProcessor;

namespace jfs {

// What a full walk collected, for a resize of the volume.
struct VolumeCollections {
  // The fileset inode map's pages, first block of each, in file order
  // (entry 0 the control page, entry k the page of IAG k - 1).
  std::vector<uint32_t> imap_pages;
  // Every backed inode extent, both ways: first inode -> first block, and
  // first block -> first inode.
  std::map<uint32_t, uint32_t> extent_by_inode;
  std::map<uint32_t, uint32_t> inode_by_extent;
  // Per extent number (inode >> 5) of the map, its rank among the backed
  // extents in inode order; ~0 when not backed.
  std::vector<uint32_t> extent_rank;
  // Bit rank x 32 + (inode & 31) set for each inode in use (backed bits).
  Bitmap used_inodes;
  // B bits: file and symlink data, EA extents and the dtree pages below the
  // roots (`data`); xtree internal pages of files and directory index
  // tables, index-table pages and the dtree pages below the roots (`index`).
  // The dtree pages are the blocks set in both; every block of either is
  // used, and no inode extent, inode-map page or fixed-area block is in them.
  Bitmap data;
  Bitmap index;
};

// What a full walk found.
struct VolumeCheckResult {
  uint32_t free_blocks = 0;       // B minus the blocks below B the walk found
  uint32_t inode_count = 0;       // backed inodes
  uint32_t free_inode_count = 0;
  uint32_t regular_files = 0;
  uint32_t directories = 0;
  uint64_t file_bytes = 0;        // total size of regular files
  EntryCounts entries;            // links to regular files, symlinks, devices, sockets, FIFOs
  uint64_t data_blocks = 0;       // file, symlink and EA blocks
  uint64_t directory_pages = 0;   // dtree and index-table pages below the roots
  bool map_compared = false;      // the block map was read and proved
  uint64_t control_free = 0;      // then: its control page's free count (dn_nfree)
  uint64_t minimal_blocks = 0;    // the used bitmap's minimal size
  // Summaries that disagree with what they sum up (inode-map and block-map
  // counts and trees), and inodes in use that no directory names: damage
  // that does not stop the walk.
  std::vector<MapFinding> findings;

  VolumeCollections collections;  // what the walk collected
};

// Walks the fileset of the volume `g` describes through the processor's
// sector services and returns, in `used`, B + F + L bits set for every block
// the metadata names (the fixed metadata and the inline log included). Every
// block may be named once (a second claim is CorruptBlockBitmap); every count,
// slot index, pxd length and tree level is bounded before it is used, tree
// descents stop at 5 levels and dtree continuation chains at the page's slot
// count (CorruptDirectory). When `compare_block_map` is set, the walk's used
// blocks must be the block map's ("Internal error: BlockBitmap formed by check
// differs from original"). On a volume marked mounted (`compare_block_map`
// clear) the IAGs' numbers and map copies are not compared either: the mount
// may have left them behind.
VolumeCheckResult CheckVolume(FSProcessor& reader, const SuperblockGeometry& g, bool compare_block_map, Bitmap& used);

// Rebuilds the free-slot list of the dtree page (or inode root, `root` set) at
// `p`: every slot neither header, slot index table nor part of an entry's
// chain is chained in ascending order. A damaged page throws "Internal error:
// invalid dir entry"; a page's size is its self pxd's blocks of `block_size`.
void RebuildDtreeFreeList(uint8_t* p, bool root, uint32_t block_size);

}  // namespace jfs
}  // namespace resizer
