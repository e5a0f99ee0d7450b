// The JFS metadata walk: the fileset inode map in both copies, its IAGs and inode extents, every inode in use with its trees and EA extent, the accounting and the run-by-run comparison with the block map.
#include "fs/jfs/jfs_volume_check.h"

#include "engine/buffers.h"
#include "engine/engine_errors.h"
#include "engine/fs_processor.h"
#include "fs/jfs/jfs_attribute_check.h"
#include "fs/jfs/jfs_block_map.h"
#include "fs/jfs/jfs_dtree_check.h"
#include "fs/jfs/jfs_structures.h"

#include <algorithm>
#include <functional>
#include <cstring>

namespace resizer {
namespace jfs {

namespace {

// Walks a JFS volume's metadata and marks each extent it meets in one bitmap, so that a block
// named twice, or a tally that does not add up, exposes damage. CheckVolume builds a Walk and
// calls Run, which takes the fixed area and the inode map first, since they tell where the inode
// extents lie, then each inode in use with its trees, and last the sums and the block map. Damage
// the walk cannot continue past is thrown; disagreements it can step over are collected as
// findings. RebuildDtreeFreeList stands apart: it works on a single directory page already in
// memory.
constexpr unsigned kSiteFile = 0x90100004;
constexpr uint32_t kMaxTreeDepth = 5;  // levels below a root

// The state of one walk.
class Walk {
 public:
  // The two ratios turn pages and inode extents into blocks: with 1024-byte blocks a page is 4
  // blocks and a 16 KiB inode extent 16, with 4096-byte blocks 1 and 4. The page buffer holds
  // kMaxTreeDepth + 1 pages: one for each tree level and a last one for scratch reads.
  Walk(FSProcessor& reader, const SuperblockGeometry& g, Bitmap& used)
      : reader_(reader), g_(g), used_(used), bpp_(kPageSize / g.block_size), bpe_(kInodeExtentBytes / g.block_size),
        extent_(kInodeExtentBytes, g.sector_size), pages_((kMaxTreeDepth + 1) * kPageSize, g.sector_size) {}

  VolumeCheckResult Run(bool compare_block_map);

 private:
  // Buffers 0 to kMaxTreeDepth - 1 belong to the recursive tree walks, one per level, and buffer
  // kMaxTreeDepth is the scratch page shared by the level probes, the inode map reads and the
  // directory index pages. A pointer into the scratch page holds good only until the next method
  // reads into it.
  uint8_t* PageBuffer(uint32_t level) { return pages_.At(level * kPageSize); }
  void ReadBlocks(uint64_t block, uint32_t count, void* buffer);
  // What a claimed extent holds, for the data and index bitmaps.
  enum class Kind { kMetadata, kData, kIndex, kDtreePage };
  void Claim(uint64_t address, uint64_t length, Kind kind = Kind::kMetadata);
  const uint8_t* ReadMapInode(uint64_t table_byte, uint8_t* page);
  void ClaimFixedArea();
  void ReadInodeMapPages();
  void WalkInodeMapXtree(const uint8_t* p, uint16_t capacity, bool collect, uint32_t& counter, uint32_t depth);
  void ReadInodeMap();
  void CompareSecondaryBlockMapInode();
  uint32_t InoSrc2Used(uint32_t inode) const;
  bool CheckInode(const uint8_t* record, uint32_t number);
  uint32_t GetXtreeLevel(const uint8_t* root, uint16_t capacity);
  void WalkXtree(const uint8_t* p, uint16_t capacity, uint64_t& counted, uint32_t level, uint32_t dir_entries,
                 uint32_t& dir_slots_seen, uint32_t depth);
  void CheckDirTableSlots(const uint8_t* slots, uint32_t count);
  uint32_t GetDtreeLevel(const uint8_t* root);
  void WalkDtree(const uint8_t* p, bool root, uint32_t level, uint32_t depth);

  FSProcessor& reader_;
  // Held by reference, as are the reader and the bitmap, so all three must outlive the walk.
  const SuperblockGeometry& g_;
  Bitmap& used_;
  const uint32_t bpp_, bpe_;
  // Set when the caller asks for no block-map comparison. It switches off the checks that need the
  // on-disk copies and counters to agree at one moment, such as working against persistent inode
  // maps, list links and link counts.
  bool mounted_ = false;
  AlignedBuffer extent_, pages_;
  // Page 0 is the map's control page and page k + 1 holds IAG k, so the number of IAGs is this
  // vector's size less one.
  std::vector<uint32_t> imap_pages_;            // blocks of the fileset inode map's pages
  std::map<uint32_t, uint32_t> extent_by_inode_;  // first inode -> extent address
  std::vector<uint32_t> extent_rank_;           // per extent number: backed index, or ~0
  // Both are indexed by backed-inode index, not by inode number. An inode that the map calls used
  // but whose record is free moves from the first to the second, and moves back if a directory met
  // later names it.
  Bitmap used_inodes_, freed_inodes_;
  uint32_t inode_count_ = 0, free_inode_count_ = 0, last_dir_address_ = 0;
  uint64_t fixed_blocks_ = 0;  // the fixed area's blocks but its block-map pages
  uint64_t map_blocks_ = 0;    // the block-map file's pages and tree pages, wherever they lie
  // Each counter takes a different class of claimed block, and Run adds them up against the block
  // count; a new kind of claim needs a place in that sum. The last two are no part of it: they
  // bound the walk over the second inode map copy.
  uint64_t data_blocks_ = 0, index_pages_ = 0, directory_pages_ = 0, compare_pages_ = 0, first_copy_pages_ = 0;
  VolumeCheckResult result_;
  // An alias into result_, so findings pushed here are returned with the result. It and
  // dtree_rules_, which holds on to the same vector, must stay declared after result_, because
  // members are initialised in order of declaration.
  std::vector<MapFinding>& findings_ = result_.findings;
  DtreeRules dtree_rules_{findings_};
  // Per backed-inode index: names found in directories, link count, whether
  // a directory; each directory entry as (directory, inode).
  std::vector<uint32_t> names_, links_;
  std::vector<uint8_t> is_dir_;
  std::vector<std::pair<uint32_t, uint32_t>> entries_;
  uint32_t current_ = 0;  // index of the inode being checked
  void CheckNames();
  void HandOutCollections();
  void CheckInodeMapLists(const uint8_t* control, uint32_t iags);
};

// The inode map's lists: each allocation group's IAGs with free inodes and
// with free extents, and the completely free IAGs, each chained forward from
// the control page (back links agreeing) with exactly the IAGs that belong on
// it. A list that loops or leaves the map is a finding, never a hang.
void Walk::CheckInodeMapLists(const uint8_t* control, uint32_t iags) {
  // The end-of-list mark. It is also the starting value of `previous`, so the first IAG on a
  // doubly linked list must carry it as its back link.
  constexpr uint32_t kNone = 0xFFFFFFFFu;
  struct Iag {
    uint64_t group;
    uint32_t free_inodes, free_extents, links[5];
  };
  // The fields are gathered from all IAGs in one pass, because the lists jump between IAGs in any
  // order and the scratch page holds one at a time.
  std::vector<Iag> all(iags);
  uint8_t* page = PageBuffer(kMaxTreeDepth);
  for (uint32_t k = 0; k < iags; ++k) {
    ReadBlocks(imap_pages_[k + 1], bpp_, page);
    Iag& i = all[k];
    i.group = IagView{page}.ag_start() / g_.ag_size;
    i.free_inodes = Le32(page + iag::kFreeInodes);
    i.free_extents = Le32(page + iag::kFreeExtents);
    // Links 0 and 1 are forward and back on the free-inode list, 2 and 3 the same on the
    // free-extent list, and 4 is the forward link of the free-IAG list, as the calls below pick
    // them.
    for (uint32_t l = 0; l < 5; ++l) i.links[l] = Le32(page + 12 + 4 * l);
  }
  // Walks a list from `head` through forward link `fwd` (back link `back`,
  // none for the free-IAG list) and compares it with the IAGs `belongs` picks.
  const auto walk = [&](uint32_t head, int fwd, int back, const std::function<bool(const Iag&)>& belongs,
                        const std::string& where) {
    // The mark per IAG serves twice: it stops a list that returns to an IAG already visited, and
    // after the walk it is compared with the IAGs that belong on the list.
    std::vector<uint8_t> seen(iags, 0);
    uint32_t previous = kNone;
    for (uint32_t at = head, steps = 0; at != kNone; ++steps) {
      if (at >= iags || steps >= iags || seen[at]) {
        findings_.push_back({where, "list loops or leaves the inode map", kCorruptInodeBitmapCode});
        // Membership is not compared after a broken chain, since every IAG behind the break would
        // then be reported as well.
        return;
      }
      seen[at] = 1;
      // With head 2 and the chain 2, 0, end, IAG 2 must have the end mark as its back link and IAG
      // 0 must have 2. A wrong back link is reported and the walk goes on along the forward links.
      if (back >= 0 && all[at].links[back] != previous)
        findings_.push_back({where, "IAG " + std::to_string(at) + " has a wrong back link", kCorruptInodeBitmapCode});
      previous = at;
      at = all[at].links[fwd];
    }
    for (uint32_t k = 0; k < iags; ++k)
      if ((seen[k] != 0) != belongs(all[k]))
        findings_.push_back({where, "IAG " + std::to_string(k) + (seen[k] ? " is listed but does not belong"
                                                                         : " belongs but is not listed"),
                             kCorruptInodeBitmapCode});
  };
  for (uint32_t ag = 0; ag < imap::kMaxGroups; ++ag) {
    const uint8_t* e = control + imap::kGroupTable + ag * imap::kGroupEntryBytes;
    const std::string where = "inode map allocation group " + std::to_string(ag);
    // An IAG whose 128 extents are all free has no backed inodes to hand out, so it belongs on
    // neither group list but on the free-IAG list, whatever its group. One with 0 free extents can
    // still be on the free-inode list.
    walk(Le32(e + 0), 0, 1, [&](const Iag& i) { return i.group == ag && i.free_inodes > 0 && i.free_extents < 128; },
         where + " free-inode list");
    walk(Le32(e + 4), 2, 3, [&](const Iag& i) { return i.group == ag && i.free_extents >= 1 && i.free_extents < 128; },
         where + " free-extent list");
  }
  walk(Le32(control + imap::kFirstFreeIag), 4, -1, [](const Iag& i) { return i.free_extents == 128; },
       "inode map free-IAG list");
}

// Every inode in use is named by a directory as often as its link count says
// (a directory once, with two links more than it has subdirectories).
void Walk::CheckNames() {
  // Counted from the entries the directory walk recorded, so this can run only after all inodes
  // have been checked.
  std::vector<uint32_t> subdirectories(names_.size(), 0);
  for (const auto& [dir, child] : entries_)
    if (is_dir_[child]) ++subdirectories[dir];
  for (const auto& [first, address] : extent_by_inode_) {
    (void)address;
    for (uint32_t i = 0; i < kInodesPerExtent; ++i) {
      const uint32_t number = first + i, u = InoSrc2Used(number);
      // Unbacked and unused numbers are passed over, as are those below the root directory and
      // inode 3, whose links CheckInode does not record.
      if (u == ~0u || !used_inodes_.Test(u) || number < kRootDirectoryInode || number == 3) continue;
      const std::string where = "inode " + std::to_string(number);
      if (number != kRootDirectoryInode && names_[u] == 0) {
        findings_.push_back({where, "in use, but no directory names it", kInconsistentLinkCountCode});
        continue;
      }
      // A directory with 3 subdirectories must have a link count of 5, however many files it
      // holds; a file named in 3 places must have 3.
      const uint64_t expected = is_dir_[u] ? 2 + uint64_t{subdirectories[u]} : names_[u];
      // A directory other than the root must also be named exactly once, even where its link count
      // fits its subdirectories.
      if (links_[u] != expected || (is_dir_[u] && number != kRootDirectoryInode && names_[u] != 1))
        findings_.push_back({where,
                             "link count " + std::to_string(links_[u]) + " where the directories give " +
                                 std::to_string(expected),
                             kInconsistentLinkCountCode});
    }
  }
}

// The inode map's pages, extents and used inodes go to the result; the walk
// needs them no more.
void Walk::HandOutCollections() {
  // The reverse map has to be built before extent_by_inode_ is moved away. Run calls this after
  // its last use of the moved members, because they hold nothing dependable afterwards.
  VolumeCollections& c = result_.collections;
  c.imap_pages = imap_pages_;
  for (const auto& [first, address] : extent_by_inode_) c.inode_by_extent[address] = first;
  c.extent_by_inode = std::move(extent_by_inode_);
  c.extent_rank = std::move(extent_rank_);
  c.used_inodes = std::move(used_inodes_);
}

void Walk::ReadBlocks(uint64_t block, uint32_t count, void* buffer) {
  // The limit takes in the fsck area and the log behind the aggregate. The sum is formed in 64
  // bits, so a large address read from a damaged tree cannot wrap round to a small one.
  if (block + count > uint64_t{g_.blocks} + g_.fsck_length + g_.log_length)
    ThrowInternalError(1, kSiteFile, "Internal error: attempt to read outside partition");
  reader_.ReadSectors(block * g_.sectors_per_block, count * g_.sectors_per_block, buffer);
}

// Marks an extent, which no walk may have named before.
void Walk::Claim(uint64_t address, uint64_t length, Kind kind) {
  // The end is tested in 64 bits before the casts below cut both ends to 32 bits; an address past
  // 2^32 would otherwise mark blocks that have nothing to do with it.
  if (address + length > used_.End()) ThrowInternalError(2, kSiteFile, "Internal error: invalid bitmap index");
  const uint32_t a = static_cast<uint32_t>(address), e = static_cast<uint32_t>(address + length);
  // One bit already set anywhere in the extent is enough to refuse it. This finds blocks shared by
  // two owners and also ends most walks over tree pages that name each other in a circle.
  if (used_.CountSet(a, e) != 0) throw CorruptBlockBitmap(3, kSiteFile);
  used_.MarkRange(a, e, true);
  if (kind == Kind::kMetadata) return;
  // Data and tree pages lie below B (the log and fsck area are metadata).
  if (e > g_.blocks) throw CorruptBlockBitmap(76, kSiteFile);
  // A dtree page passes both tests and lands in both bitmaps, file data only in the data bitmap
  // and an xtree page only in the index bitmap.
  if (kind != Kind::kIndex) result_.collections.data.MarkRange(a, e, true);
  if (kind != Kind::kData) result_.collections.index.MarkRange(a, e, true);
}

// The fixed area: the boot area, superblocks and aggregate inode tables and
// map up to the block map at 64 KiB, the secondary aggregate inode map and
// table (6 pages) before E, and between them the block map's pages, which
// are claimed as the map inode's xtree names them, as are the pages a grow
// put past E and the xtree's own pages: a page of that stretch the map file
// no longer names is free, as fsck.jfs counts it.
void Walk::ClaimFixedArea() {
  // With 4096-byte blocks the first stretch is blocks 0 to 15 and the second the 6 blocks before
  // E, so fixed_blocks_ is 22; with 1024-byte blocks it is 64 + 24 = 88.
  const uint32_t map_first = kBlockMapOffset / g_.block_size, map_end = g_.fixed_metadata_end - 6 * bpp_;
  used_.MarkRange(0, map_first, true);
  used_.MarkRange(map_end, g_.fixed_metadata_end, true);
  fixed_blocks_ = uint64_t{map_first} + (g_.fixed_metadata_end - map_end);
  // Claimed only after the two fixed stretches and the log are marked, so a block-map extent that
  // runs into any of them is refused as a double claim.
  const BlockMapFile file = ReadBlockMapFile(reader_, g_);
  for (const auto& [first, count] : file.extents) {
    Claim(first, count);
    map_blocks_ += count;
  }
  for (const uint32_t page : file.tree_pages) {
    Claim(page, bpp_);
    map_blocks_ += bpp_;
  }
}

// The fileset inode-map inode of the aggregate table at `table_byte`.
const uint8_t* Walk::ReadMapInode(uint64_t table_byte, uint8_t* page) {
  const uint64_t byte = table_byte + uint64_t{kFilesetInodeMapInode} * kInodeSize;
  // The read is rounded down to a page because an inode record is smaller than the larger sector
  // sizes and need not start on a sector. The result points into `page`, so the caller must be
  // done with it before that buffer is read into again.
  reader_.ReadSectors(byte / kPageSize * kPageSize / g_.sector_size, g_.sectors_per_page, page);
  const uint8_t* p = page + byte % kPageSize;
  const InodeView inode{p};
  const XtreeView root{inode.tree_root(), xt::kRootEntries};
  if ((inode.mode() & kModeMapFile) != kModeMapFile || inode.fileset() != kAggregateFileset || inode.links() != 1 ||
      inode.generation() != 1 || !root.is_root())
    throw CorruptInode(4, kSiteFile);
  return p;
}

// Reads the map's page list twice, from the inode in the primary table and from the one in the
// secondary. The first pass collects and claims the pages, the second only compares its list with
// the first, so the order of the copies matters.
void Walk::ReadInodeMapPages() {
  imap_pages_.clear();
  uint8_t* page = PageBuffer(kMaxTreeDepth);
  for (int copy = 0; copy < 2; ++copy) {
    const uint64_t table = copy == 0 ? kAggregateInodeTableOffset
                                     : uint64_t{g_.fixed_metadata_end} * g_.block_size - kInodeExtentBytes;
    const InodeView inode{ReadMapInode(table, page)};
    const uint64_t pages = inode.size() / kPageSize;
    // The smallest map has two pages, the control page and one IAG; ReadInodeMap relies on this
    // when it takes page 0 and subtracts one.
    if (pages < 2 || pages > 0xFFFFFFFFu) throw CorruptInodeBitmap(5, kSiteFile);
    // The root is copied out: the child pages reuse the buffer.
    uint8_t root[ino::kTreeRootBytes];
    std::memcpy(root, inode.tree_root(), sizeof(root));
    std::memset(root + xt::kNext, 0, 8);
    uint32_t counter = 0;
    // Up to here index_pages_ has counted nothing but the first copy's tree pages, so it serves as
    // the limit for the second copy.
    if (copy == 1) first_copy_pages_ = index_pages_;
    WalkInodeMapXtree(root, xt::kRootEntries, copy == 0, counter, 0);
    const uint64_t found = copy == 0 ? imap_pages_.size() : counter;
    // The tree may neither fall short of the inode's size nor run past it: a size of 12288 bytes
    // calls for exactly 3 pages.
    if (found != pages) throw CorruptInodeBitmap(6, kSiteFile);
  }
}

// The block-map inode (aggregate inode 2) of the secondary aggregate inode
// table must be the primary's byte for byte but for its extent (bytes 16-23,
// the table it lies in), as fsck.jfs holds it; a difference is a finding.
void Walk::CompareSecondaryBlockMapInode() {
  uint8_t* page = PageBuffer(kMaxTreeDepth);
  std::vector<uint8_t> copies[2];
  for (int copy = 0; copy < 2; ++copy) {
    const uint64_t table = copy == 0 ? kAggregateInodeTableOffset
                                     : uint64_t{g_.fixed_metadata_end} * g_.block_size - kInodeExtentBytes;
    const uint64_t byte = table + uint64_t{kBlockMapInode} * kInodeSize;
    reader_.ReadSectors(byte / kPageSize * kPageSize / g_.sector_size, g_.sectors_per_page, page);
    const uint8_t* p = page + byte % kPageSize;
    copies[copy].assign(p, p + kInodeSize);
    // The inodes are compared as raw bytes, so the one field that rightly differs is blanked in
    // both copies first.
    std::fill(copies[copy].begin() + ino::kExtent, copies[copy].begin() + ino::kExtent + 8, 0);
  }
  if (copies[0] != copies[1])
    findings_.push_back({"aggregate inode 2 (the block map)",
                         "the secondary aggregate inode table's copy differs from the primary", kCorruptBlockBitmapCode});
}

// Visits the leaves from left to right, so pages come out in file order, which makes an index into
// imap_pages_ a page number of the map. With `collect` it fills that list; without it, `counter`
// is the position in the list that the next page must match.
void Walk::WalkInodeMapXtree(const uint8_t* p, uint16_t capacity, bool collect, uint32_t& counter, uint32_t depth) {
  if (depth >= kMaxTreeDepth) throw CorruptInode(7, kSiteFile);
  const XtreeView x{p, capacity};
  if (!x.entries_in_bounds()) throw CorruptInode(8, kSiteFile);
  if (x.is_leaf()) {
    for (uint16_t i = xt::kFirstEntry; i < x.next_index(); ++i) {
      const XadView xad = x.entry(i);
      // Each extent must cover whole pages, so that it can be cut up evenly: with 1024-byte blocks
      // a length of 8 at block 100 gives pages at 100 and 104.
      if (xad.length() == 0 || xad.length() % bpp_ != 0) throw CorruptInode(9, kSiteFile);
      const uint32_t n = xad.length() / bpp_;
      if (collect) {
        // Tested before anything is added, so a damaged length cannot make the list grow past the
        // number of pages the aggregate could hold.
        if (imap_pages_.size() + n > (uint64_t{g_.blocks} / bpp_)) throw CorruptInodeBitmap(10, kSiteFile);
        Claim(xad.address(), xad.length());
        for (uint32_t j = 0; j < n; ++j) imap_pages_.push_back(xad.address() + j * bpp_);
      } else {
        // The size test comes first in the condition because a second copy that is longer than the
        // first would index past the list.
        for (uint32_t j = 0; j < n; ++j, ++counter)
          if (counter >= imap_pages_.size() || imap_pages_[counter] != uint64_t{xad.address()} + j * bpp_)
            ThrowInternalError(11, kSiteFile, "Internal error: corrupt second copy of inode map");
      }
    }
    return;
  }
  if (!x.is_internal()) throw CorruptInode(12, kSiteFile);
  for (uint16_t i = xt::kFirstEntry; i < x.next_index(); ++i) {
    const XadView xad = x.entry(i);
    if (xad.length() != bpp_) throw CorruptInode(13, kSiteFile);
    if (collect) {
      Claim(xad.address(), bpp_);
      ++index_pages_;
    } else if (++compare_pages_ > first_copy_pages_) {
      // The second copy has no more tree pages than the first: a copy whose
      // pages name each other again and again ends here.
      ThrowInternalError(75, kSiteFile, "Internal error: corrupt second copy of inode map");
    } else if (used_.CountSet(xad.address(), xad.address() + bpp_) == 0) {
      // The second copy's own tree page (the IAG pages are shared).
      Claim(xad.address(), bpp_);
      ++index_pages_;
    }
    // The child goes into the buffer numbered by its parent's depth, while the parent, if it is
    // not the root copy, sits in the one below. The loop can therefore go on reading the parent's
    // entries when the call returns.
    uint8_t* child = PageBuffer(depth);
    ReadBlocks(xad.address(), bpp_, child);
    WalkInodeMapXtree(child, xt::kPageEntries, collect, counter, depth + 1);
  }
}

// Goes over the IAGs twice. The first pass counts the backed inodes and checks the counters; the
// second can then size the inode bitmap, number the backed extents in order and claim them.
void Walk::ReadInodeMap() {
  ReadInodeMapPages();
  uint8_t* page = PageBuffer(kMaxTreeDepth);
  ReadBlocks(imap_pages_[0], bpp_, page);
  // Copied out because the scratch page is reused for each IAG below, while the control page is
  // needed again afterwards.
  const std::vector<uint8_t> control(page, page + kPageSize);
  inode_count_ = InodeMapControlView{control.data()}.backed_inodes();
  const uint32_t iags = static_cast<uint32_t>(imap_pages_.size() - 1);
  // Pass 1: numbers, map words, the backed count; on a clean volume also
  // every IAG's free counts and summary maps, and the control page's backed
  // and free counts per allocation group and in all.
  uint64_t backed = 0, free_total = 0;
  std::vector<uint64_t> group_backed(imap::kMaxGroups, 0), group_free(imap::kMaxGroups, 0);
  for (uint32_t k = 0; k < iags; ++k) {
    ReadBlocks(imap_pages_[k + 1], bpp_, page);
    const IagView iag{page};
    if (!mounted_ && iag.number() != k) throw CorruptInodeBitmap(14, kSiteFile);
    uint32_t free_inodes = 0, free_extents = 0, iag_backed = 0;
    bool summary_ok = true;
    for (uint32_t e = 0; e < iag::kExtentsPerIag; ++e) {
      if (!mounted_ && iag.working_word(e) != iag.persistent_word(e)) throw CorruptInodeBitmap(15, kSiteFile);
      const uint32_t word = iag.persistent_word(e);
      const bool is_backed = iag.extent_backed(e);
      if (is_backed) {
        backed += kInodesPerExtent;
        iag_backed += kInodesPerExtent;
        // Each set bit is an inode in use: a word of 0xF0000000 has 4 of them and adds 28 free
        // inodes.
        free_inodes += kInodesPerExtent - static_cast<uint32_t>(__builtin_popcount(word));
      } else {
        ++free_extents;
        // An extent that has no blocks can have no inodes in use, so set bits in its word count as
        // a disagreement.
        if (word != 0) summary_ok = false;
      }
      // The free-inode summary bit is clear exactly for a backed extent with a free inode.
      if (MapItem(page + iag::kFreeInodeSummary, e) != !(is_backed && word != 0xFFFFFFFFu)) summary_ok = false;
    }
    // On a mounted volume the pass only needs the backed count, which has been summed above.
    if (mounted_) continue;
    const std::string where = "inode map IAG " + std::to_string(k);
    if (!summary_ok) findings_.push_back({where, "summary maps differ from its inode maps", kCorruptInodeBitmapCode});
    if (Le32(page + iag::kFreeInodes) != free_inodes || Le32(page + iag::kFreeExtents) != free_extents)
      findings_.push_back({where, "free counts differ from its maps", kCorruptInodeBitmapCode});
    const uint64_t group = iag.ag_start() / g_.ag_size;
    // The group comes from a field on disk, so it is bounded before it indexes the two vectors.
    // With groups of 8192 blocks a start at block 16384 is group 2.
    if (group < imap::kMaxGroups) {
      group_backed[group] += iag_backed;
      group_free[group] += free_inodes;
    } else {
      findings_.push_back({where, "allocation group start lies past the volume", kCorruptInodeBitmapCode});
    }
    free_total += free_inodes;
  }
  if (!mounted_) CheckInodeMapLists(control.data(), iags);
  if (!mounted_) {
    const InodeMapControlView c{control.data()};
    if (c.backed_inodes() != backed || c.free_inodes() != free_total)
      findings_.push_back(
          {"inode map control page", "backed or free inode count differs from its IAGs", kCorruptInodeBitmapCode});
    for (uint32_t ag = 0; ag < imap::kMaxGroups; ++ag) {
      const uint8_t* e = control.data() + imap::kGroupTable + ag * imap::kGroupEntryBytes;
      if (Le32(e + 8) != group_backed[ag] || Le32(e + 12) != group_free[ag])
        findings_.push_back({"inode map control page",
                             "allocation group " + std::to_string(ag) + " inode counts differ from its IAGs",
                             kCorruptInodeBitmapCode});
    }
  }
  // Backed inodes are indexed with 32 bits from here on.
  if (backed > 0xFFFFFFFFu) throw CorruptInodeBitmap(16, kSiteFile);
  inode_count_ = static_cast<uint32_t>(backed);
  used_inodes_.Reset(inode_count_);
  extent_rank_.assign(size_t{iags} * iag::kExtentsPerIag, ~0u);
  uint32_t m = 0, free_count = 0;
  for (uint32_t k = 0; k < iags; ++k) {
    ReadBlocks(imap_pages_[k + 1], bpp_, page);
    const IagView iag{page};
    for (uint32_t e = 0; e < iag::kExtentsPerIag; ++e) {
      if (!iag.extent_backed(e)) continue;
      // The IAGs are read anew in this pass, so their backed extents are checked against the count
      // of the first pass before a bit is set past the bitmap's end. The test after the loops
      // catches the opposite case, too few extents.
      if (uint64_t{kInodesPerExtent} * (m + 1) > inode_count_) throw CorruptInodeBitmap(17, kSiteFile);
      for (uint32_t b = 0; b < kInodesPerExtent; ++b)
        if (MapItem(iag.persistent_word_bytes(e), b)) used_inodes_.Set(m * kInodesPerExtent + b);
      // The rank numbers backed extents without gaps. If extent 2 of IAG 1 is the sixth backed
      // one, then extent number 130, which starts at inode 4160, has rank 5 and its inodes take
      // bits 160 to 191.
      extent_rank_[k * iag::kExtentsPerIag + e] = m;
      const PxdView x = iag.extent(e);
      // An inode extent must have its full length and start between the fixed metadata and the
      // aggregate's end.
      if (x.length() != bpe_ || x.address() < g_.fixed_metadata_end || x.address() >= g_.blocks)
        throw CorruptInodeBitmap(18, kSiteFile);
      Claim(x.address(), bpe_);
      extent_by_inode_[(k * iag::kExtentsPerIag + e) * kInodesPerExtent] = x.address();
      free_count += kInodesPerExtent - used_inodes_.CountSet(m * kInodesPerExtent, (m + 1) * kInodesPerExtent);
      ++m;
    }
  }
  free_inode_count_ = free_count;
  if (uint64_t{m} * kInodesPerExtent != inode_count_) throw CorruptInodeBitmap(19, kSiteFile);
}

// Turns an inode number into its index in the per-inode vectors, or ~0 where its extent is not
// backed. With extent 130 at rank 5, inode 4163 gives 5 * 32 + 3 = 163. Numbers past the map
// throw, so callers test those that come from disk beforehand.
uint32_t Walk::InoSrc2Used(uint32_t inode) const {
  if (inode >> 5 >= extent_rank_.size()) ThrowInternalError(20, kSiteFile, "Internal error: invalid inode in InoSrc2Used");
  const uint32_t rank = extent_rank_[inode >> 5];
  if (rank == ~0u) return ~0u;
  const uint64_t index = uint64_t{rank} * kInodesPerExtent + (inode & 31);
  if (index >= inode_count_) ThrowInternalError(21, kSiteFile, "Internal error: invalid inode in InoSrc2Used");
  return static_cast<uint32_t>(index);
}

// 0 (false) for a free record, 1 (true) for an inode in use that checks.
bool Walk::CheckInode(const uint8_t* record, uint32_t number) {
  // The record lies in the extent buffer, which the tree walks do not touch, so its fields stay
  // readable to the end of this method. Run must have set current_ to this inode's index.
  const InodeView inode{record};
  if (inode.fileset() != kFileset) throw CorruptInode(22, kSiteFile);
  if (inode.is_free()) return false;
  // One IAG describes 4096 inodes, 128 extents of 32, which happens to equal kPageSize; with 2
  // IAGs the highest number is 8191.
  if (inode.number() != number || uint64_t{number} >= (uint64_t{imap_pages_.size()} - 1) * kPageSize)
    throw CorruptInode(23, kSiteFile);
  if (number == 0 || number == 1 || number == 3) return true;
  if (inode.links() >= 0x10000) throw CorruptInode(24, kSiteFile);
  if (number == kRootDirectoryInode && (inode.type() != kModeDirectory || inode.links() == 0))
    throw CorruptInode(25, kSiteFile);
  links_[current_] = inode.links();
  is_dir_[current_] = inode.type() == kModeDirectory;
  const auto it = extent_by_inode_.find(number & ~31u);
  // The inode repeats the address of the extent it lies in. Inode 70 belongs to the extent that
  // starts at inode 64, and its own copy must agree with the map's.
  if (it == extent_by_inode_.end() || it->second != inode.extent().address()) throw CorruptInode(26, kSiteFile);

  // A file's block count holds its extended-attribute extent too.
  // NOTE: the extent flag alone says where the attributes are (the mode's
  // inline-area-free bit is set exactly when they are not in the inode).
  const bool ea_in_extent = (inode.ea_flags() & kEaInExtent) != 0;
  const uint64_t ea_blocks = ea_in_extent ? inode.ea_extent().length() : 0;
  uint8_t root[ino::kTreeRootBytes];
  std::memcpy(root, inode.tree_root(), sizeof(root));
  std::memset(root + xt::kNext, 0, 8);
  const XtreeView xroot{root, xt::kRootEntries};
  uint32_t no_slots = 0;
  switch (inode.type()) {
    case kModeFifo:
      ++result_.entries.fifos;
      break;
    case kModeCharDevice:
      ++result_.entries.char_devices;
      break;
    case kModeBlockDevice:
      ++result_.entries.block_devices;
      break;
    case kModeSocket:
      ++result_.entries.sockets;
      break;
    case kModeSymlink:
      ++result_.entries.symbolic_links;
      // The tree root of a shorter link is not read as an xtree, and no blocks are claimed for it.
      if (inode.size() >= 129) {
        if (!xroot.is_root()) throw CorruptInode(27, kSiteFile);
        uint64_t counted = 0;
        WalkXtree(root, xt::kRootEntries, counted, GetXtreeLevel(root, xt::kRootEntries), 0, no_slots, 0);
        if (counted + ea_blocks != inode.blocks()) ThrowInternalError(28, kSiteFile, "Internal error: corrupt symlink found");
      }
      break;
    case kModeRegular: {
      ++result_.regular_files;
      result_.entries.extra_hard_links += inode.links();
      if (!xroot.is_root()) throw CorruptInode(29, kSiteFile);
      uint64_t counted = 0;
      WalkXtree(root, xt::kRootEntries, counted, GetXtreeLevel(root, xt::kRootEntries), 0, no_slots, 0);
      // The walk counts data blocks and tree pages. A file with 10 data blocks, one tree page and
      // a 2-block attribute extent must say 13, with 4096-byte blocks.
      if (counted + ea_blocks != inode.blocks()) throw CorruptInode(30, kSiteFile);
      result_.file_bytes += inode.size();
      break;
    }
    case kModeDirectory: {
      // Two less than this is the number of index slots, so a value of 2 means an empty index and
      // 5 means 3 slots.
      const uint32_t n = inode.next_index();
      if (inode.size() == 0 || n <= 1) throw CorruptDirectory(31, kSiteFile);
      ++result_.directories;
      if (n < 3) {
        if (inode.size() != 1 && inode.size() != 256) throw CorruptDirectory(32, kSiteFile);
      } else if (n < 3 + kInlineDirIndexSlots) {
        // A short index lies inside the inode, and its size is that of its slots. Past
        // kInlineDirIndexSlots the same area is the root of an xtree whose leaves hold the slots,
        // and the size is that of the slot pages.
        if (inode.size() != uint64_t{n - 2} * kDirIndexSlotSize) throw CorruptDirectory(33, kSiteFile);
        CheckDirTableSlots(inode.index_root(), n - 2);
      } else {
        uint8_t index_root[xt::kIndexRootEntries * kXadSize];
        std::memcpy(index_root, inode.index_root(), sizeof(index_root));
        std::memset(index_root + xt::kNext, 0, 8);
        uint64_t counted = 0;
        uint32_t slots_seen = 0;
        WalkXtree(index_root, xt::kIndexRootEntries, counted, GetXtreeLevel(index_root, xt::kIndexRootEntries), n,
                  slots_seen, 0);
        if (counted * g_.block_size != inode.size()) throw CorruptDirectory(34, kSiteFile);
      }
      uint8_t droot[ino::kTreeRootBytes];
      std::memcpy(droot, inode.tree_root(), sizeof(droot));
      dtree_rules_.BeginDirectory(number);
      // Must come after the index check, which expects the directory pages named by the slots to
      // be unclaimed still; this walk claims them.
      WalkDtree(droot, true, GetDtreeLevel(droot), 0);
      break;
    }
    default:
      throw CorruptInode(35, kSiteFile);
  }
  if (ea_in_extent) {
    // The extent holds the attributes' bytes in as many blocks as they need
    // (a list of up to 64 KiB may take several).
    const PxdView ea = inode.ea_extent();
    // Rounded up to whole blocks: 5000 bytes need 2 blocks of 4096 or 5 of 1024. A size of 0 gives
    // 0, so an extent flagged as present but holding nothing is refused along with an empty one.
    const uint64_t needed = (uint64_t{inode.ea_size()} + g_.block_size - 1) / g_.block_size;
    if (ea.address() < g_.first_data_block || uint64_t{ea.address()} + ea.length() > g_.blocks || ea.length() == 0 ||
        ea.length() != needed)
      throw CorruptAttributeList(36, kSiteFile);
    Claim(ea.address(), ea.length(), Kind::kData);
    data_blocks_ += ea.length();
    CheckAttributeExtent(reader_, g_, ea, inode.ea_size(), number, findings_);
  } else if ((inode.ea_flags() & kEaInline) != 0) {
    CheckAttributeList(record + kInlineEaOffset, kInlineEaBytes, inode.ea_size(),
                       "inode " + std::to_string(number) + " inline attributes", findings_);
  }
  return true;
}

// Follows the first entry of each level down to a leaf and returns the number of levels below the
// root, 0 when the root is itself a leaf. WalkXtree then holds every branch to this depth. Nothing
// is claimed here, because the walk claims the same pages.
uint32_t Walk::GetXtreeLevel(const uint8_t* root, uint16_t capacity) {
  XtreeView x{root, capacity};
  uint32_t depth = 0;
  uint8_t* page = PageBuffer(kMaxTreeDepth);
  uint32_t self = 0;
  bool have_self = false;
  while (!x.is_leaf()) {
    if (!x.is_internal() || !x.entries_in_bounds() || x.next_index() == xt::kFirstEntry) throw CorruptInode(37, kSiteFile);
    const XadView first = x.entry(xt::kFirstEntry);
    if (have_self && first.address() == self) throw CorruptInode(38, kSiteFile);
    if (first.length() != bpp_) throw CorruptInode(39, kSiteFile);
    // Ends the descent even if pages name each other in a longer circle than the direct
    // self-reference tested above. It keeps the returned level below kMaxTreeDepth.
    if (++depth >= kMaxTreeDepth) throw CorruptInode(40, kSiteFile);
    self = first.address();
    have_self = true;
    ReadBlocks(self, bpp_, page);
    x = XtreeView{page, xt::kPageEntries};
  }
  return depth;
}

// Claims a tree's pages and leaf extents and adds their blocks to `counted`. With dir_entries 0
// the leaves are file data; otherwise they are pages of a directory's index table, and the value
// is the directory's next index, from which the number of slots follows.
void Walk::WalkXtree(const uint8_t* p, uint16_t capacity, uint64_t& counted, uint32_t level, uint32_t dir_entries,
                     uint32_t& dir_slots_seen, uint32_t depth) {
  if (depth >= kMaxTreeDepth || level >= kMaxTreeDepth) throw CorruptInode(41, kSiteFile);
  const XtreeView x{p, capacity};
  if (!x.entries_in_bounds()) throw CorruptInode(42, kSiteFile);
  if (x.is_internal()) {
    if (level == 0) throw CorruptInode(43, kSiteFile);
    for (uint16_t i = xt::kFirstEntry; i < x.next_index(); ++i) {
      const XadView xad = x.entry(i);
      if (xad.length() != bpp_) throw CorruptInode(44, kSiteFile);
      Claim(xad.address(), bpp_, Kind::kIndex);
      // The level falls by one with each step down, so a page at level 3 sits in buffer 3 and its
      // child in buffer 2. The scratch page stays free for the index leaves.
      uint8_t* child = PageBuffer(level - 1);
      ReadBlocks(xad.address(), bpp_, child);
      ++(dir_entries != 0 ? directory_pages_ : index_pages_);
      // A file's block count holds its tree pages; a directory index
      // table's size only its slot pages.
      if (dir_entries == 0) counted += bpp_;
      WalkXtree(child, xt::kPageEntries, counted, level - 1, dir_entries, dir_slots_seen, depth + 1);
    }
    return;
  }
  // All leaves must lie at the same depth: one met above level 0 is refused here, and an internal
  // page at level 0 further up.
  if (!x.is_leaf() || level != 0) throw CorruptInode(45, kSiteFile);
  for (uint16_t i = xt::kFirstEntry; i < x.next_index(); ++i) {
    const XadView xad = x.entry(i);
    if (dir_entries == 0) {
      Claim(xad.address(), xad.length(), Kind::kData);
      data_blocks_ += xad.length();
    } else {
      if (xad.length() == 0 || xad.length() > bpp_) throw CorruptDirectory(46, kSiteFile);
      Claim(xad.address(), xad.length(), Kind::kIndex);
      uint8_t* page = PageBuffer(kMaxTreeDepth);
      // An extent may be shorter than a page. Cleared first, the slots behind its end read as
      // zeros and not as what the scratch page held before.
      std::memset(page, 0, kPageSize);
      ReadBlocks(xad.address(), xad.length(), page);
      ++directory_pages_;
      const uint32_t total = dir_entries - 2;
      // The last page is checked only as far as slots exist: were a page to hold 512, a table of
      // 600 would have 88 checked on its second page. The first test keeps the unsigned
      // subtraction from wrapping when there are more pages than slots.
      const uint32_t here = dir_slots_seen >= total ? 0 : std::min(kDirIndexSlotsPerPage, total - dir_slots_seen);
      CheckDirTableSlots(page, here);
      dir_slots_seen += here;
    }
    counted += xad.length();
  }
}

void Walk::CheckDirTableSlots(const uint8_t* slots, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    const DirIndexSlotView s{slots + size_t{i} * kDirIndexSlotSize};
    // Neighbouring slots often name the same directory page, so an address equal to the last one
    // checked is not looked up again.
    if (s.flags() != kDirIndexValid || s.address() == last_dir_address_) continue;
    if (s.address() >= g_.first_data_block && s.address() < g_.blocks) {
      last_dir_address_ = s.address();
      // The page must not be claimed yet, since the directory's own dtree walk comes later. A slot
      // that points at file data or at another page already seen is thereby refused.
      if (uint64_t{s.address()} + bpp_ > used_.End() || used_.CountSet(s.address(), s.address() + bpp_) != 0)
        throw CorruptBlockBitmap(47, kSiteFile);
    } else if (s.address() != 0) {
      throw CorruptDirectory(48, kSiteFile);
    }
  }
}

// The dtree counterpart of GetXtreeLevel: it goes down by the first entry and claims nothing. It
// checks each page's size and table position itself, because it looks into pages before WalkDtree
// has seen them.
uint32_t Walk::GetDtreeLevel(const uint8_t* root) {
  const DtreeView r{root, true};
  if ((r.flags() & kTreeRootFlag) == 0) ThrowInternalError(49, kSiteFile, "Internal error: corrupt dtree root in GetDtreeLevel");
  DtreeView d = r;
  uint32_t slots = dt::kRootSlots, depth = 0, previous = 0;
  uint8_t* page = PageBuffer(kMaxTreeDepth);
  while (!d.is_leaf()) {
    if (!d.is_internal() || d.entry_count() == 0) throw CorruptDirectory(50, kSiteFile);
    const int8_t first = d.table()[0];
    if (first <= 0 || static_cast<uint32_t>(first) >= slots) throw CorruptDirectory(51, kSiteFile);
    const PxdView child{d.slot(first) + dt::kInternalChild};
    if (child.length() != bpp_ || child.address() == previous) throw CorruptDirectory(52, kSiteFile);
    if (++depth >= kMaxTreeDepth) throw CorruptDirectory(53, kSiteFile);
    // Remembered to refuse a page that names itself as its first child. The starting value 0 also
    // refuses a child at block 0 directly below the root.
    previous = child.address();
    ReadBlocks(child.address(), bpp_, page);
    d = DtreeView{page, false};
    const uint64_t bytes = uint64_t{d.self().length()} * g_.block_size;
    if (bytes != 512 && bytes != 1024 && bytes != 2048 && bytes != 4096) throw CorruptDirectory(54, kSiteFile);
    slots = static_cast<uint32_t>(bytes / dt::kSlotSize);
    if (d.table_slot() >= slots) throw CorruptDirectory(55, kSiteFile);
  }
  return depth;
}

// Visits a directory page and all below it, claims the child pages, and records for each leaf
// entry which inode it names. CheckNames later builds its counts on these records. Child pages
// land in the level buffers, so this page can still be read after each recursive call.
void Walk::WalkDtree(const uint8_t* p, bool root, uint32_t level, uint32_t depth) {
  if (depth >= kMaxTreeDepth) throw CorruptDirectory(56, kSiteFile);
  const DtreeView d{p, root};
  uint32_t slots = dt::kRootSlots, table_entries = 8;
  if (!root) {
    const uint64_t bytes = uint64_t{d.self().length()} * g_.block_size;
    // At most 4096 bytes means at most 128 slots, so the signed 8-bit slot numbers used in the
    // table and the chains can reach the last one.
    if (bytes < 512 || bytes > 4096) throw CorruptDirectory(57, kSiteFile);
    slots = static_cast<uint32_t>(bytes / dt::kSlotSize);
    if (d.table_slot() == 0 || d.table_slot() >= slots) throw CorruptDirectory(58, kSiteFile);
    // Table entries are one byte each, so every slot from the table's start to the page's end has
    // room for kSlotSize of them. The entry count is held to this before the table is read.
    table_entries = (slots - d.table_slot()) * dt::kSlotSize;
  }
  if (d.entry_count() > table_entries) throw CorruptDirectory(59, kSiteFile);
  dtree_rules_.BeginPage(d, slots);
  const bool leaf = d.is_leaf();
  if (!leaf && !d.is_internal()) throw CorruptDirectory(60, kSiteFile);
  if (!leaf && level == 0) throw CorruptDirectory(61, kSiteFile);
  if (leaf && level != 0) throw CorruptDirectory(62, kSiteFile);
  for (uint32_t e = 0; e < d.entry_count(); ++e) {
    const int8_t s = d.table()[e];
    // Slot 0 is the page's header and cannot hold an entry.
    if (s <= 0 || static_cast<uint32_t>(s) >= slots) throw CorruptDirectory(63, kSiteFile);
    const uint8_t* slot = d.slot(s);
    if (leaf) {
      const uint32_t n = Le32(slot + dt::kLeafInode);
      // Tested here so that a bad number in a directory is reported as a corrupt inode bitmap;
      // InoSrc2Used would throw an internal error for one past the map.
      if (n >> 5 >= extent_rank_.size() || extent_rank_[n >> 5] == ~0u) throw CorruptInodeBitmap(64, kSiteFile);
      const uint32_t u = InoSrc2Used(n);
      if (!used_inodes_.Test(u)) {
        // An inode that neither the map nor its record ever showed as in use must not be named.
        // One whose record was found free earlier in the walk is put back among the used, and the
        // free count drops again so that the total in Run still holds.
        if (!freed_inodes_.Test(u)) throw CorruptInodeBitmap(65, kSiteFile);
        used_inodes_.Set(u);
        freed_inodes_.Set(u, false);
        --free_inode_count_;
      }
      ++names_[u];
      entries_.emplace_back(current_, u);
    } else {
      const PxdView child{slot + dt::kInternalChild};
      if (child.length() != bpp_) throw CorruptDirectory(66, kSiteFile);
      Claim(child.address(), bpp_, Kind::kDtreePage);
      ++directory_pages_;
      // Level l's child lands in buffer l - 1: this page stays intact.
      uint8_t* page = PageBuffer(level - 1);
      ReadBlocks(child.address(), bpp_, page);
      dtree_rules_.EnterChild(e);
      WalkDtree(page, false, level - 1, depth + 1);
    }
    // The entry's continuation chain: at most one step per slot.
    int8_t next = static_cast<int8_t>(slot[leaf ? dt::kLeafNext : dt::kInternalNext]);
    int8_t at = s;
    for (uint32_t steps = 0; next != -1; ++steps) {
      if (steps >= slots || next <= 0 || static_cast<uint32_t>(next) >= slots || next == at)
        throw CorruptDirectory(67, kSiteFile);
      at = next;
      next = static_cast<int8_t>(d.slot(at)[dt::kSlotNext]);
    }
  }
  dtree_rules_.EndPage();
}

// The order of the steps matters: the bitmaps are sized before the first claim, the fixed area is
// marked before anything that could overlap it, and the inode map is read before the vectors that
// take their size from the inode count. A Walk is good for one run, as its counters start at zero
// only when it is built.
VolumeCheckResult Walk::Run(bool compare_block_map) {
  const uint64_t bits = uint64_t{g_.blocks} + g_.fsck_length + g_.log_length;
  mounted_ = !compare_block_map;
  dtree_rules_.ReadVolume(reader_, g_);
  used_.Reset(static_cast<uint32_t>(bits));
  result_.collections.data.Reset(g_.blocks);
  result_.collections.index.Reset(g_.blocks);
  used_.MarkRange(g_.log_start, g_.log_start + g_.log_length, true);
  ClaimFixedArea();
  ReadInodeMap();
  if (!mounted_) CompareSecondaryBlockMapInode();
  freed_inodes_.Reset(inode_count_);
  names_.assign(inode_count_, 0);
  links_.assign(inode_count_, 0);
  is_dir_.assign(inode_count_, 0);
  for (const auto& [first, address] : extent_by_inode_) {
    ReadBlocks(address, bpe_, extent_.Get());
    for (uint32_t i = 0; i < kInodesPerExtent; ++i) {
      const uint32_t u = InoSrc2Used(first + i);
      if (u == ~0u || !used_inodes_.Test(u)) continue;
      current_ = u;
      // The map says in use but the record says free. The inode is moved to the freed set and
      // counted as free, and a directory that names it later in the walk moves it back.
      if (!CheckInode(extent_.At(i * kInodeSize), first + i)) {
        ++free_inode_count_;
        used_inodes_.Set(u, false);
        freed_inodes_.Set(u, true);
      }
    }
  }
  // Each move between the two sets changes both sides by one, so the sum must still be the number
  // of backed inodes.
  if (uint64_t{used_inodes_.CountSet(0, inode_count_)} + free_inode_count_ != inode_count_)
    throw CorruptInodeBitmap(68, kSiteFile);
  if (!mounted_) CheckNames();
  const uint32_t used_below = used_.CountSet(0, g_.blocks);
  result_.free_blocks = g_.blocks - used_below;
  // The free blocks come from the bitmap and the other terms from the counters kept along the way,
  // so a block marked but not counted, or counted in two classes, breaks the equality. With
  // 1024-byte blocks each page adds 4 and each inode extent 16.
  const uint64_t accounted = uint64_t{result_.free_blocks} + data_blocks_ + fixed_blocks_ + map_blocks_ +
                             (index_pages_ + directory_pages_ + imap_pages_.size()) * bpp_ +
                             uint64_t{extent_by_inode_.size()} * bpe_;
  if (accounted != g_.blocks) throw CorruptBlockBitmap(69, kSiteFile);
  result_.inode_count = inode_count_;
  result_.free_inode_count = free_inode_count_;
  result_.minimal_blocks = used_.EstimateMinimalSize();
  result_.data_blocks = data_blocks_;
  result_.directory_pages = directory_pages_;
  HandOutCollections();
  // Findings gathered up to here are returned without the block map being read; map_compared is
  // set only at the very end.
  if (!compare_block_map) return result_;

  Bitmap disk;
  BlockMapSummary map = ReadBlockMap(reader_, g_, disk, true);
  result_.control_free = map.control_free;
  for (MapFinding& f : map.findings) findings_.push_back(std::move(f));
  // Run by run: the first used block, then the first free one after it.
  for (uint32_t at = 0; at < g_.blocks;) {
    const uint32_t a = used_.FindNextSet(at, g_.blocks), b = disk.FindNextSet(at, g_.blocks);
    const bool a_end = a >= g_.blocks, b_end = b >= g_.blocks;
    if (a_end && b_end) break;
    // The first difference ends the check with an error and is not collected as a finding. When
    // one map has no more used blocks and the other has, the two positions differ as well.
    if (a != b) ThrowInternalError(70, kSiteFile, "Internal error: BlockBitmap formed by check differs from original");
    const uint32_t a2 = used_.FindNthClear(a, 0, g_.blocks), b2 = disk.FindNthClear(a, 0, g_.blocks);
    const bool a2_end = a2 >= g_.blocks, b2_end = b2 >= g_.blocks;
    if (a2_end && b2_end) break;
    if (a2 != b2) ThrowInternalError(71, kSiteFile, "Internal error: BlockBitmap formed by check differs from original");
    // If both maps have blocks 0 to 21 used and 22 to 29 free, the first round yields 0 and 22 and
    // the next search starts at 22 and must give 30 in both.
    at = a2;
  }
  result_.map_compared = true;
  return result_;
}

}  // namespace

// `used` is reset and filled by the walk and covers the fsck area and log behind the aggregate as
// well. If the check throws, it is left partly filled.
VolumeCheckResult CheckVolume(FSProcessor& reader, const SuperblockGeometry& g, bool compare_block_map, Bitmap& used) {
  Walk walk(reader, g, used);
  return walk.Run(compare_block_map);
}

// Rebuilds the chain of free slots in a directory page by marking the slots in use and linking the
// rest in ascending order. The page is written only after all chains have been followed, so it is
// unchanged when a bad entry makes this throw.
void RebuildDtreeFreeList(uint8_t* p, bool root, uint32_t block_size) {
  DtreeView d{p, root};
  if (d.entry_count() == 255) {
    p[dt::kFreeCount] = 0;
    p[dt::kFirstFree] = 0xFF;
    return;
  }
  uint32_t slots = dt::kRootSlots;
  if (!root) {
    const uint64_t bytes = uint64_t{d.self().length()} * block_size;
    if (bytes < 512 || bytes > 4096) ThrowInternalError(72, kSiteFile, "Internal error: invalid dir entry");
    slots = static_cast<uint32_t>(bytes / dt::kSlotSize);
  }
  // Sized for the largest page, 4096 bytes in 32-byte slots. Slot 0 starts out marked because it
  // is the header.
  bool marked[128] = {};
  marked[0] = true;
  if (!root) {
    // In a page below the root the sorted entry table takes slots of its own, which must not end
    // up on the free list; the root keeps its table in the header.
    const uint32_t first = d.table_slot(), count = DtreeTableSlots(slots * dt::kSlotSize);
    if (first == 0 || uint64_t{first} + count > slots) ThrowInternalError(73, kSiteFile, "Internal error: invalid dir entry");
    for (uint32_t i = 0; i < count; ++i) marked[first + i] = true;
  }
  const int8_t entries = static_cast<int8_t>(d.entry_count());
  const bool leaf = d.is_leaf();
  for (int e = 0; e < entries; ++e) {
    int8_t s = d.table()[e];
    for (uint32_t steps = 0; s != -1; ++steps) {
      // A slot that is already marked belongs to the header, the table or another entry, or closes
      // a loop in this chain. The range test stands before it so that the array is not indexed
      // with a bad number.
      if (s <= 0 || static_cast<uint32_t>(s) >= slots || marked[s] || steps >= slots)
        ThrowInternalError(74, kSiteFile, "Internal error: invalid dir entry");
      marked[s] = true;
      // Only the first slot of an entry has the leaf or internal layout, so the link is taken from
      // a different byte on the first step than on those after it.
      s = static_cast<int8_t>(d.slot(s)[steps == 0 ? (leaf ? dt::kLeafNext : dt::kInternalNext) : dt::kSlotNext]);
    }
  }
  int8_t count = 0, first_free = -1;
  uint8_t* last = nullptr;
  // In a root of 9 slots with one entry in slots 1 and 3, the chain becomes 2, 4, 5, 6, 7, 8, with
  // a count of 6 and first free slot 2.
  for (uint32_t s = 1; s < slots; ++s) {
    if (marked[s]) continue;
    uint8_t* slot = p + size_t{s} * dt::kSlotSize;
    if (last == nullptr) first_free = static_cast<int8_t>(s);
    else last[dt::kSlotNext] = static_cast<uint8_t>(s);
    last = slot;
    ++count;
  }
  // 0xFF is -1 as a signed byte, the end mark that the chain walks test for. With no free slot
  // there is nothing to terminate, and the header gets a count of 0 and -1 as its first free slot.
  if (last != nullptr) last[dt::kSlotNext] = 0xFF;
  p[dt::kFreeCount] = static_cast<uint8_t>(count);
  p[dt::kFirstFree] = static_cast<uint8_t>(first_free);
}

}  // namespace jfs
}  // namespace resizer
