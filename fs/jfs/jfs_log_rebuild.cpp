// JFS map rebuild after a log replay: the IAG summaries, allocation-group lists and inode-map control page, then every dmap's working map, free count and tree, the dmap control pages and the block-map control page.
#include "fs/jfs/jfs_log_replay.h"

#include "engine/engine_errors.h"
#include "engine/fs_processor.h"

#include <algorithm>
#include <cstring>

namespace resizer {

namespace {

// Recomputes what both allocation maps derive from their persistent bitmaps: working maps, free
// counts, summaries, lists and trees. RebuildInodeMap belongs before RebuildBlockMap, because it
// passes the blocks of emptied inode extents to UpdateDmap and the block map is counted from the
// dmaps. Both build their control page in a local copy and store it last, so a corrupt map found
// on the way leaves the cached control page as it was. Page pointers are held across later GetPage
// calls, so cached pages must stay where they are.
constexpr unsigned kSiteFile = 0x90100008;
// Serves both as the end of an IAG list and as a map word with all 32 bits set.
constexpr uint32_t kNone = 0xFFFFFFFFu;

[[noreturn]] void CorruptInodeMap(unsigned site) {
  ThrowInternalError(site, kSiteFile, "Internal error: Log replay: corrupt inode map");
}
[[noreturn]] void CorruptBlockMap(unsigned site) {
  ThrowInternalError(site, kSiteFile, "Internal error: Log replay: corrupt block map");
}

// IAG fields beyond the structure views.
namespace iagf {
constexpr size_t kInodeFreeForward = 12, kInodeFreeBack = 16, kExtentFreeForward = 20, kExtentFreeBack = 24,
                 kIagFree = 28;
}
// Inode-map control page and its allocation-group entries.
namespace imapf {
constexpr size_t kFreeIag = 0, kBackedInodes = 8, kFreeInodes = 12;
// These offsets count from a group's entry, those above from the start of the control page.
constexpr size_t kInodeFree = 0, kExtentFree = 4, kGroupInodes = 8, kGroupFree = 12;
}


// The bits set in `word`.
uint32_t BitsSet(uint32_t word) {
  // Adds up bits in pairs, nibbles and bytes, then the multiplication gathers the four byte sums
  // in the top byte: 0xF0000001 gives bytes 4, 0, 0 and 1, so 5.
  word = word - ((word >> 1) & 0x55555555u);
  word = (word & 0x33333333u) + ((word >> 2) & 0x33333333u);
  return (((word + (word >> 4)) & 0x0F0F0F0Fu) * 0x01010101u) >> 24;
}

}  // namespace

// Walks the IAGs in page order, rebuilds each from its persistent map and adds its counts to its
// group and to the control page. The inode's size gives the page count: the control page and at
// least one IAG, all of them listed in imap_pages_.
void JFSLogReplay::RebuildInodeMap(const uint8_t* inode) {
  const uint64_t pages = jfs::Le64(inode + jfs::ino::kSize) / jfs::kPageSize;
  if (pages < 2 || pages > imap_pages_.size()) CorruptInodeMap(1);
  std::array<uint8_t, jfs::kPageSize> control{};
  std::memcpy(control.data(), GetPage(imap_pages_[0]), jfs::kPageSize);
  std::memset(control.data() + jfs::imap::kGroupTable, 0, jfs::kPageSize - jfs::imap::kGroupTable);
  jfs::PutLe32(control.data() + imapf::kFreeIag, kNone);
  jfs::PutLe32(control.data() + imapf::kBackedInodes, 0);
  jfs::PutLe32(control.data() + imapf::kFreeInodes, 0);
  const auto group = [&](uint32_t ag) { return control.data() + jfs::imap::kGroupTable + ag * jfs::imap::kGroupEntryBytes; };
  for (uint32_t ag = 0; ag < jfs::imap::kMaxGroups; ++ag) {
    // An empty list needs kNone, since the 0 left by the clearing above is a valid IAG number.
    jfs::PutLe32(group(ag) + imapf::kInodeFree, kNone);
    jfs::PutLe32(group(ag) + imapf::kExtentFree, kNone);
  }
  const auto add = [](uint8_t* p, uint32_t v) { jfs::PutLe32(p, jfs::Le32(p) + v); };
  // Puts IAG `iag` (page `page`) at the head of the list whose head is at
  // `head`, through its forward and back links at `fwd` and `back`.
  const auto push = [&](uint8_t* head, uint8_t* page, uint32_t iag, size_t fwd, size_t back) {
    const uint32_t a = jfs::Le32(head);
    jfs::PutLe32(page + back, kNone);
    jfs::PutLe32(page + fwd, a);
    if (a != kNone) {
      // IAGs are pushed in ascending order, so an older head has a smaller number. Pushing 0, 2
      // and 5 gives the list 5, 2, 0.
      if (a >= iag) CorruptInodeMap(2);
      // IAG `a` lies on map page a + 1, after the control page.
      jfs::PutLe32(GetPage(imap_pages_[a + 1]) + back, iag);
    }
    jfs::PutLe32(head, iag);
  };
  uint8_t* last_free_iag = nullptr;
  for (uint32_t k = 1; k < pages; ++k) {
    uint8_t* page = GetPage(imap_pages_[k]);
    const uint32_t number = k - 1;
    // Lists and page lookups go by position, so the number stored in the IAG has to agree with it.
    if (jfs::Le32(page + jfs::iag::kNumber) != number) CorruptInodeMap(3);
    const uint64_t ag64 = jfs::Le64(page + jfs::iag::kAgStart) / g_.ag_size;
    if (ag64 >= jfs::imap::kMaxGroups) CorruptInodeMap(4);
    const uint32_t ag = static_cast<uint32_t>(ag64);
    uint32_t free_inodes = 0, free_extents = 0, backed = 0;
    for (uint32_t e = 0; e < jfs::iag::kExtentsPerIag; ++e) {
      const uint32_t persistent = jfs::Le32(page + jfs::iag::kPersistentMap + e * 4);
      jfs::PutLe32(page + jfs::iag::kWorkingMap + e * 4, persistent);
      uint8_t* descriptor = page + jfs::iag::kExtents + e * jfs::kPxdSize;
      const jfs::PxdView x{descriptor};
      if (persistent != 0) {
        // An extent with inodes in use must have blocks behind it.
        if (x.address() == 0) CorruptInodeMap(5);
        jfs::SetMapItem(page + jfs::iag::kExtentSummary, e, true);
        // A set bit means that the extent offers no free inode: here because all 32 are in use, in
        // the other branch because no blocks back it.
        jfs::SetMapItem(page + jfs::iag::kFreeInodeSummary, e, persistent == kNone);
        backed += jfs::kInodesPerExtent;
        if (persistent != kNone) free_inodes += 32 - static_cast<uint32_t>(__builtin_popcount(persistent));
      } else {
        if (x.address() != 0) {
          // The blocks are handed over before the descriptor is changed, because `x` reads its
          // length and address from those same bytes.
          UpdateDmap(x.length(), x.address(), false);
          // Byte 3 holds the high address bits and the next four bytes the low ones; the length
          // before them stays.
          descriptor[3] = 0;
          jfs::PutLe32(descriptor + 4, 0);
        }
        jfs::SetMapItem(page + jfs::iag::kExtentSummary, e, false);
        jfs::SetMapItem(page + jfs::iag::kFreeInodeSummary, e, true);
        ++free_extents;
      }
    }
    jfs::PutLe32(page + jfs::iag::kFreeInodes, free_inodes);
    jfs::PutLe32(page + jfs::iag::kFreeExtents, free_extents);
    // Old links are dropped from every IAG, as one that joins no list below would otherwise still
    // point into the old lists.
    for (size_t link : {iagf::kInodeFreeForward, iagf::kInodeFreeBack, iagf::kExtentFreeForward,
                        iagf::kExtentFreeBack, iagf::kIagFree})
      jfs::PutLe32(page + link, kNone);
    // An IAG without a single backed extent joins the free chain instead of its group's lists. The
    // last one keeps the kNone set above as the end of the chain.
    if (free_extents == jfs::iag::kExtentsPerIag) {
      // Free IAGs are chained in ascending order from the control page.
      if (last_free_iag == nullptr)
        jfs::PutLe32(control.data() + imapf::kFreeIag, number);
      else
        jfs::PutLe32(last_free_iag + iagf::kIagFree, number);
      last_free_iag = page;
    } else {
      // One IAG can be on both lists: a single extent with 20 inodes in use gives 12 free inodes
      // and 127 free extents.
      if (free_inodes > 0) {
        push(group(ag) + imapf::kInodeFree, page, number, iagf::kInodeFreeForward, iagf::kInodeFreeBack);
        add(group(ag) + imapf::kGroupFree, free_inodes);
        add(control.data() + imapf::kFreeInodes, free_inodes);
      }
      if (free_extents >= 1)
        push(group(ag) + imapf::kExtentFree, page, number, iagf::kExtentFreeForward, iagf::kExtentFreeBack);
    }
    if (backed != 0) {
      add(group(ag) + imapf::kGroupInodes, backed);
      add(control.data() + imapf::kBackedInodes, backed);
    }
  }
  std::memcpy(GetPage(imap_pages_[0]), control.data(), jfs::kPageSize);
}

// Works from the bottom up: map words give the leaves of a dmap's tree, dmap roots the leaves of a
// level-0 page, and level-0 roots those of the level-1 page. Free blocks are summed per group on
// the way and feed the group summary at the end.
void JFSLogReplay::RebuildBlockMap(const uint8_t* inode) {
  const uint32_t N = g_.blocks;
  const uint32_t ndmaps = jfs::DmapCount(N);
  // The walk starts at page 3 and takes a page per dmap and one per 1024 dmaps. With 1025 dmaps it
  // ends on page 1029, inside the 1031 pages asked for here.
  if (uint64_t{ndmaps} + (ndmaps >> 10) + 5 > jfs::Le64(inode + jfs::ino::kSize) / jfs::kPageSize) CorruptBlockMap(1);
  const int l2ag = jfs::Log2Exact(g_.ag_size);
  // A dmap's free blocks are credited to one group, so a group must span at least a dmap's 2^13
  // blocks.
  if (l2ag < 13 || l2ag > 31) CorruptBlockMap(2);
  const uint32_t numag = static_cast<uint32_t>((uint64_t{N} + g_.ag_size - 1) / g_.ag_size);
  if (numag == 0 || numag > jfs::imap::kMaxGroups) CorruptBlockMap(3);

  std::array<uint8_t, jfs::kPageSize> control{};
  std::memcpy(control.data(), GetPage(BlockMapPageBlock(0)), jfs::kPageSize);
  uint8_t* c = control.data();
  // One level-0 page covers 1024 dmaps of 8192 blocks, which is 0x800000 blocks.
  const uint32_t maxlevel = N <= 0x800000 ? 0 : 1;
  jfs::PutLe64(c + jfs::bmap::kBlocks, N);
  jfs::PutLe64(c + jfs::bmap::kFree, 0);
  jfs::PutLe32(c + jfs::bmap::kLog2BlocksPerPage, static_cast<uint32_t>(jfs::Log2Exact(bpp_)));
  jfs::PutLe32(c + jfs::bmap::kGroupCount, numag);
  jfs::PutLe32(c + jfs::bmap::kTopLevel, maxlevel);
  jfs::PutLe64(c + jfs::bmap::kAgSize, g_.ag_size);
  jfs::PutLe32(c + jfs::bmap::kLog2AgSize, static_cast<uint32_t>(l2ag));
  std::memset(c + jfs::bmap::kGroupFree, 0, 8 * size_t{jfs::imap::kMaxGroups});
  jfs::PutLe32(c + jfs::bmap::kPreferredGroup, 0);
  uint64_t agfree[jfs::imap::kMaxGroups] = {};
  uint64_t nfree_total = 0;

  // Above 1024 leaves stand 1 + 4 + 16 + 64 + 256 = 341 inner nodes.
  const size_t kLeaves = 341;  // first leaf of a control page's tree
  uint8_t* level1 = nullptr;
  std::array<uint8_t, jfs::kPageSize> level1_scratch{};
  if (maxlevel > 0) {
    level1 = GetPage(BlockMapPageBlock(2));
    if (jfs::Le32(level1 + jfs::dmapctl::kFirstLeaf) != kLeaves) CorruptBlockMap(4);
  } else {
    // The loop stores each level-0 root in a level-1 leaf; on a small volume that goes to scratch
    // memory and no level-1 page is touched.
    level1 = level1_scratch.data();
  }
  int8_t* level1_tree = reinterpret_cast<int8_t*>(level1 + jfs::dmapctl::kTree);
  uint32_t level1_cursor = 0;
  std::array<uint8_t, jfs::kPageSize> rebuilt{};
  // A dmap's summary tree: 85 inner nodes, then a leaf per map word.
  constexpr uint32_t kDmapFirstLeaf = 85, kDmapLeaves = 256, kDmapTreeBytes = kDmapFirstLeaf + kDmapLeaves;
  const int8_t free_leaf = jfs::DmapLeafValue(0), used_leaf = jfs::DmapLeafValue(kNone);
  std::array<int8_t, kDmapLeaves> leaves{}, last_leaves{};
  std::array<int8_t, kDmapTreeBytes> last_tree{};
  int8_t last_tree_root = -1;
  bool have_last_tree = false;
  // Dmaps not in the cache are read in runs of up to kDmapRun pages, never
  // past the last dmap of the current control page or of the volume (a
  // buffer of a few pages: each page of a new buffer costs a page fault).
  constexpr uint32_t kDmapRun = 16;
  AlignedBuffer run(size_t{kDmapRun} * jfs::kPageSize, g_.sector_size);
  uint32_t run_first = 0, run_pages = 0;  // block-map pages held in `run`
  uint32_t remaining = N, page = 3, l0_built = 0;
  int8_t last_root = -1;
  for (uint32_t l = 0; l < jfs::kDmapsPerControlPage && remaining > 0; ++l) {
    uint8_t* l0 = GetPage(BlockMapPageBlock(page++));
    if (jfs::Le32(l0 + jfs::dmapctl::kFirstLeaf) != kLeaves) CorruptBlockMap(5);
    int8_t* l0_tree = reinterpret_cast<int8_t*>(l0 + jfs::dmapctl::kTree);
    uint32_t l0_cursor = 0;
    for (uint32_t d = 0; d < jfs::kDmapsPerControlPage && remaining > 0; ++d) {
      const uint32_t block = BlockMapPageBlock(page);
      uint8_t* dmap = PeekPage(block);
      const bool cached = dmap != nullptr;
      const uint8_t* copy = nullptr;
      if (!cached) {
        if (page < run_first || page >= run_first + run_pages) {
          const uint32_t left = static_cast<uint32_t>((uint64_t{remaining} + jfs::kBlocksPerDmap - 1) / jfs::kBlocksPerDmap);
          // The page after a control page's last dmap is the next level-0 page, not a dmap, hence
          // the limit by `d`.
          const uint32_t most = std::min({kDmapRun, jfs::kDmapsPerControlPage - d, left});
          // The run ends before the next cached dmap, which is not read again.
          run_pages = 1;
          while (run_pages < most && PeekPage(BlockMapPageBlock(page + run_pages)) == nullptr) ++run_pages;
          run_first = page;
          p_.ReadSectors(uint64_t{block} * g_.sectors_per_block, uint64_t{run_pages} * g_.sectors_per_page, run.Get());
        }
        copy = run.At(size_t{page - run_first} * jfs::kPageSize);
        std::memcpy(rebuilt.data(), copy, jfs::kPageSize);
        dmap = rebuilt.data();
      }
      ++page;
      const uint32_t nblocks = remaining < jfs::kBlocksPerDmap ? remaining : jfs::kBlocksPerDmap;
      if (jfs::Le32(dmap + jfs::dmap::kFirstLeaf) != 85) CorruptBlockMap(6);
      uint32_t nfree = 0;
      int8_t* tree = reinterpret_cast<int8_t*>(dmap + jfs::dmap::kTree);
      std::memcpy(dmap + jfs::dmap::kWorkingMap, dmap + jfs::dmap::kPersistentMap, jfs::dmap::kMapWords * 4);
      // A first byte of zero, and a map equal to itself shifted by one byte, together mean that
      // all its bytes are zero.
      const uint8_t* pmap = dmap + jfs::dmap::kPersistentMap;
      // A map all free (most of a new volume) in one test.
      const bool all_free = pmap[0] == 0 && std::memcmp(pmap, pmap + 1, jfs::dmap::kMapWords * 4 - 1) == 0;
      if (all_free) {
        leaves.fill(free_leaf);
        // Free blocks are counted over all 8192 bits even when nblocks is smaller, so a short last
        // dmap depends on the bits past the volume's end being set.
        nfree = jfs::dmap::kMapWords * 32;
      }
      for (uint32_t w = 0; w < jfs::dmap::kMapWords && !all_free; ++w) {
        const uint32_t word = jfs::Le32(pmap + w * 4);
        if (word == 0) {
          leaves[w] = free_leaf;
          nfree += 32;
        } else if (word == kNone) {
          leaves[w] = used_leaf;
        } else {
          leaves[w] = jfs::DmapLeafValue(word);
          nfree += 32 - BitsSet(word);
        }
      }
      jfs::PutLe32(dmap + jfs::dmap::kBlocks, nblocks);
      jfs::PutLe32(dmap + jfs::dmap::kFree, nfree);
      // The tree depends on its leaves alone: dmaps with the leaves of the
      // one built last (all free, all in use) take its tree.
      int8_t root;
      // have_last_tree keeps the first dmap from matching the zeros that last_leaves starts with.
      if (have_last_tree && std::memcmp(leaves.data(), last_leaves.data(), kDmapLeaves) == 0) {
        std::memcpy(tree, last_tree.data(), kDmapTreeBytes);
        root = last_tree_root;
      } else {
        std::memcpy(tree + kDmapFirstLeaf, leaves.data(), kDmapLeaves);
        // The last argument is the log2 of the blocks under one leaf: 5 for a 32-bit map word, 13
        // for a dmap, 23 for a level-0 page.
        root = jfs::InitBuddyTree(tree, kDmapLeaves, 5);
        std::memcpy(last_leaves.data(), leaves.data(), kDmapLeaves);
        std::memcpy(last_tree.data(), tree, kDmapTreeBytes);
        last_tree_root = root;
        have_last_tree = true;
      }
      l0_tree[kLeaves + l0_cursor++] = root;
      const uint64_t ag = jfs::Le64(dmap + jfs::dmap::kStart) >> l2ag;
      if (ag >= numag) CorruptBlockMap(7);
      agfree[ag] += nfree;
      nfree_total += nfree;
      remaining -= nblocks;
      // A dmap read from disk enters the cache only if the rebuild changed a byte of it.
      if (!cached && std::memcmp(rebuilt.data(), copy, jfs::kPageSize) != 0)
        std::memcpy(GetPage(block, false), rebuilt.data(), jfs::kPageSize);
    }
    last_root = jfs::InitBuddyTree(l0_tree, 1024, 13);
    ++l0_built;
    if (level1_cursor >= jfs::kDmapsPerControlPage) CorruptBlockMap(8);
    level1_tree[kLeaves + level1_cursor++] = last_root;
  }
  if (remaining != 0) CorruptBlockMap(9);
  // With one level-0 page its root already describes the whole volume, so no level-1 tree is
  // built.
  const int8_t maxfreebud = l0_built > 1 ? jfs::InitBuddyTree(level1_tree, 1024, 23) : last_root;
  c[jfs::bmap::kMaxFreeBuddy] = static_cast<uint8_t>(maxfreebud);
  jfs::PutLe64(c + jfs::bmap::kFree, nfree_total);
  for (uint32_t ag = 0; ag < numag; ++ag) jfs::PutLe64(c + jfs::bmap::kGroupFree + 8 * ag, agfree[ag]);

  // The allocation-group summary.
  const uint64_t agsize = g_.ag_size;
  int64_t maxag = int64_t{numag} - 1;
  const uint64_t partial = N & (agsize - 1);
  // Finds the highest group with a block in use. A short last group is compared with its own size,
  // since it can never reach agsize free blocks. With groups of 8192, 20000 blocks and 100, 8192
  // and 3616 free, groups 2 and 1 are passed over and group 0 is the highest.
  if (!(partial != 0 && agfree[maxag] < partial)) {
    if (partial != 0) --maxag;
    while (maxag >= 0 && agfree[maxag] >= agsize) --maxag;
  }
  // On a wholly free volume group 0 counts as active, which also keeps the divisor below at 1 or
  // more.
  if (maxag < 0) maxag = 0;
  jfs::PutLe32(c + jfs::bmap::kHighestGroup, static_cast<uint32_t>(maxag));
  const int64_t inactive = int64_t{numag} - maxag - 1;
  const int64_t inactive_free =
      (inactive != 0 && partial != 0) ? (inactive - 1) * int64_t(agsize) + int64_t(partial) : inactive * int64_t(agsize);
  // Averages over the active groups alone. In the example above, 11908 free blocks less 8192 +
  // 3616 in the two inactive groups leave 100 for group 0.
  const int64_t average = (int64_t(nfree_total) - inactive_free) / (maxag + 1);
  uint32_t agpref = 0;
  // Group 0 is preferred when it has at least the average free; otherwise the lowest active group
  // that has is taken.
  if (int64_t(agfree[0]) < average) {
    agpref = static_cast<uint32_t>(maxag) + 1;
    for (uint32_t ag = 0; ag <= static_cast<uint32_t>(maxag); ++ag)
      if (int64_t(agfree[ag]) >= average) {
        agpref = ag;
        break;
      }
    if (agpref >= numag) CorruptBlockMap(10);
  }
  jfs::PutLe32(c + jfs::bmap::kPreferredGroup, agpref);
  const uint32_t aglevel = agsize <= 0x800000 ? 0 : 1;
  // `h` is the log2 of the leaves one group spans at its level. Each node has four children, so
  // half of it is the height, and an odd `h` takes two nodes side by side. Groups of 2^16 blocks
  // give h 3, height 1, width 2 and start (256 - 1) / 3 = 85.
  const int32_t h = l2ag - 13 - 10 * static_cast<int32_t>(aglevel);
  const int32_t height = h >> 1;
  jfs::PutLe32(c + jfs::bmap::kGroupLevel, aglevel);
  jfs::PutLe32(c + jfs::bmap::kGroupHeight, static_cast<uint32_t>(height));
  jfs::PutLe32(c + jfs::bmap::kGroupWidth, 1u << (h & 1));
  jfs::PutLe32(c + jfs::bmap::kGroupStart, static_cast<uint32_t>(((1 << ((5 - height) * 2)) - 1) / 3));
  std::memcpy(GetPage(BlockMapPageBlock(0)), control.data(), jfs::kPageSize);
}

}  // namespace resizer
