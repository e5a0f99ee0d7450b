// The JFS log replay context: the block-map and inode-map files located, the page cache, the dmap updates, the record walk with the commit filter and the record handlers, and the write-back.
#include "fs/jfs/jfs_log_replay.h"

#include "engine/engine_errors.h"
#include "engine/fs_processor.h"
#include "fs/jfs/jfs_volume_check.h"

#include <algorithm>
#include <cstring>

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x90100006;
constexpr uint32_t kMaxMapTreeDepth = 5;
constexpr uint32_t kCommitRunPages = 64;

[[noreturn]] void Fail(unsigned site, const char* text) { ThrowInternalError(site, kSiteFile, text); }
[[noreturn]] void InvalidRecord(unsigned site) { Fail(site, "Internal error: Log replay: invalid log record"); }
[[noreturn]] void CorruptMap(unsigned site) { Fail(site, "Internal error: Log replay: corrupt block map"); }


}  // namespace

JFSLogReplay::JFSLogReplay(FSProcessor& processor, const jfs::SuperblockGeometry& g)
    : p_(processor), g_(g), bpp_(jfs::kPageSize / g.block_size), log_(processor, g), io_(jfs::kPageSize, g.sector_size) {}

JFSLogReplay::~JFSLogReplay() = default;

// The aggregate inodes 2 (block map) and 16 (fileset inode map) in their
// cached pages of the primary aggregate inode table.
const uint8_t* JFSLogReplay::BlockMapInode() {
  constexpr uint32_t kByte = jfs::kAggregateInodeTableOffset + jfs::kBlockMapInode * jfs::kInodeSize;
  return GetPage(kByte / g_.block_size) + ((kByte % g_.block_size) / 512) * 512;
}

const uint8_t* JFSLogReplay::InodeMapInode() {
  constexpr uint32_t kByte = jfs::kAggregateInodeTableOffset + jfs::kFilesetInodeMapInode * jfs::kInodeSize;
  return GetPage(kByte / g_.block_size) + ((kByte % g_.block_size) / 512) * 512;
}

uint32_t JFSLogReplay::BlockMapPageBlock(uint32_t page) const {
  return jfs::kBlockMapOffset / g_.block_size + page * bpp_;
}

uint32_t JFSLogReplay::DmapPageBlock(uint32_t block) const { return BlockMapPageBlock(jfs::DmapPage(block >> 13)); }

bool JFSLogReplay::IsDmapPage(uint32_t block) const {
  const uint32_t first = BlockMapPageBlock(0);
  if (block < first || (block - first) % bpp_ != 0) return false;
  const uint32_t page = (block - first) / bpp_;
  return page < block_map_file_pages_ && !jfs::IsBlockMapControlPage(page);
}

// The leaf extents of an aggregate map file's xtree, in file order. Every page
// is read at most once per tree level, the descent is bounded by the depth and
// the pages read by the block-map file's size, so a tree whose pages name each
// other ends with CorruptInode.
void JFSLogReplay::CollectMapFileExtents(const uint8_t* inode, std::vector<std::pair<uint32_t, uint32_t>>& extents) {
  struct Level {
    std::array<uint8_t, jfs::kPageSize> page;
  };
  std::vector<Level> levels(kMaxMapTreeDepth + 1);
  std::memcpy(levels[0].page.data(), inode + jfs::ino::kTreeRoot, jfs::ino::kTreeRootBytes);
  uint32_t budget = jfs::BlockMapPages(g_.blocks) + 64;
  std::function<void(uint32_t, uint16_t)> walk = [&](uint32_t depth, uint16_t capacity) {
    const jfs::XtreeView x{levels[depth].page.data(), capacity};
    if (!x.entries_in_bounds()) throw CorruptInode(1, kSiteFile);
    for (uint16_t i = jfs::xt::kFirstEntry; i < x.next_index(); ++i) {
      const jfs::XadView xad = x.entry(i);
      if (xad.length() == 0 || uint64_t{xad.address()} + xad.length() > g_.blocks) throw CorruptInode(2, kSiteFile);
      if (x.is_leaf()) {
        extents.emplace_back(xad.address(), xad.length());
        if (extents.size() > budget) throw CorruptInode(3, kSiteFile);
        continue;
      }
      if (!x.is_internal() || depth + 1 > kMaxMapTreeDepth || budget-- == 0 || xad.length() != bpp_)
        throw CorruptInode(4, kSiteFile);
      p_.ReadSectors(uint64_t{xad.address()} * g_.sectors_per_block, g_.sectors_per_page, io_.Get());
      std::memcpy(levels[depth + 1].page.data(), io_.Get(), jfs::kPageSize);
      walk(depth + 1, jfs::xt::kPageEntries);
    }
  };
  walk(0, jfs::xt::kRootEntries);
}

void JFSLogReplay::Init() {
  // The block-map inode (aggregate inode 2) and the fileset inode-map inode
  // (aggregate inode 16) of the primary aggregate inode table.
  // Both pages enter the cache, where the map rebuilds find them again.
  std::array<uint8_t, jfs::kInodeSize> inode{};
  std::memcpy(inode.data(), BlockMapInode(), jfs::kInodeSize);
  if (!jfs::IsMapFileInode(jfs::InodeView{inode.data()})) throw CorruptInode(5, kSiteFile);
  std::vector<std::pair<uint32_t, uint32_t>> extents;
  CollectMapFileExtents(inode.data(), extents);
  // The block-map file is contiguous from byte 65536 and reaches the last
  // dmap's page and the page after it.
  uint64_t expected = jfs::kBlockMapOffset / g_.block_size;
  for (const auto& [address, length] : extents) {
    if (address != expected || length % bpp_ != 0) CorruptMap(6);
    expected += length;
  }
  const uint32_t ndmaps = jfs::DmapCount(g_.blocks);
  const uint32_t last = jfs::DmapPage(ndmaps - 1);
  block_map_file_pages_ = static_cast<uint32_t>((expected - jfs::kBlockMapOffset / g_.block_size) / bpp_);
  if (block_map_file_pages_ < last + 2 || block_map_file_pages_ > jfs::BlockMapPages(g_.blocks)) CorruptMap(7);

  std::memcpy(inode.data(), InodeMapInode(), jfs::kInodeSize);
  if (!jfs::IsMapFileInode(jfs::InodeView{inode.data()})) throw CorruptInode(8, kSiteFile);
  extents.clear();
  CollectMapFileExtents(inode.data(), extents);
  for (const auto& [address, length] : extents) {
    if (length % bpp_ != 0) throw CorruptInodeBitmap(9, kSiteFile);
    for (uint32_t j = 0; j < length; j += bpp_) {
      if (imap_pages_.size() >= g_.blocks / bpp_) throw CorruptInodeBitmap(10, kSiteFile);
      imap_pages_.push_back(address + j);
    }
  }
  if (imap_pages_.size() < 2) throw CorruptInodeBitmap(11, kSiteFile);

  // The last dmap: its working map holds decisions, its bits past the
  // aggregate's end are in use.
  uint8_t* dmap = GetPage(BlockMapPageBlock(last));
  std::memset(dmap + jfs::dmap::kWorkingMap, 0, jfs::dmap::kMapWords * 4);
  const uint32_t r = g_.blocks & 0x1FFF;
  if (r != 0) {
    uint8_t* pmap = dmap + jfs::dmap::kPersistentMap;
    jfs::PutLe32(pmap + (r >> 5) * 4, jfs::Le32(pmap + (r >> 5) * 4) | (0xFFFFFFFFu >> (r & 31)));
    for (uint32_t w = (r >> 5) + 1; w < jfs::dmap::kMapWords; ++w) jfs::PutLe32(pmap + w * 4, 0xFFFFFFFFu);
  }
}

uint8_t* JFSLogReplay::GetOtherPage(uint32_t block, bool read, bool* was_new) {
  // Only whole pages of the aggregate or of the inline log.
  const uint64_t end = uint64_t{block} + bpp_;
  const bool in_aggregate = end <= g_.blocks;
  const bool in_log = block >= g_.log_start && end <= uint64_t{g_.log_start} + g_.log_length;
  if (!in_aggregate && !in_log) Fail(12, "Internal error: Log replay: invalid block in GetPage");
  const auto found = page_index_.find(block);
  if (found != page_index_.end()) {
    if (was_new != nullptr) *was_new = false;
    last_block_ = block;
    return last_page_ = pages_[found->second];
  }
  // The page joins the cache only once it holds its image.
  uint8_t* original = nullptr;
  uint8_t* page = NextSlot(original);
  if (read) {
    // A page in a hole of a sparse image (a page the replay redoes for the
    // first time) reads as zeros: it is not read, which would make the
    // kernel allocate and clear page-cache memory for it.
    const uint64_t sector = uint64_t{block} * g_.sectors_per_block;
    if (p_.SectorsAreHole(sector, g_.sectors_per_page))
      std::memset(original, 0, jfs::kPageSize);
    else
      p_.ReadSectors(sector, g_.sectors_per_page, original);
    std::memcpy(page, original, jfs::kPageSize);
  } else {
    std::memset(page, 0, jfs::kPageSize);
  }
  if (was_new != nullptr) *was_new = true;
  return AddSlot(block, page, read ? original : nullptr);
}

uint8_t* JFSLogReplay::AddPage(uint32_t block, const uint8_t* image) {
  uint8_t* original = nullptr;
  uint8_t* page = NextSlot(original);
  std::memcpy(original, image, jfs::kPageSize);
  std::memcpy(page, image, jfs::kPageSize);
  return AddSlot(block, page, original);
}

uint8_t* JFSLogReplay::NextSlot(uint8_t*& original) {
  // Pages live in chunks that are never moved or freed before the context,
  // the images read for them in the second half of their chunk.
  const size_t in_chunk = pages_.size() % kChunkPages;
  if (in_chunk == 0 && chunks_.size() * kChunkPages == pages_.size())
    chunks_.push_back(std::make_unique<AlignedBuffer>(2 * size_t{kChunkPages} * jfs::kPageSize, g_.sector_size));
  original = chunks_.back()->At((kChunkPages + in_chunk) * jfs::kPageSize);
  return chunks_.back()->At(in_chunk * jfs::kPageSize);
}

uint8_t* JFSLogReplay::AddSlot(uint32_t block, uint8_t* page, const uint8_t* original) {
  page_index_.emplace(block, static_cast<uint32_t>(pages_.size()));
  pages_.push_back(page);
  originals_.push_back(original);
  last_block_ = block;
  return last_page_ = page;
}

bool JFSLogReplay::PageChanged(uint32_t slot) const {
  return originals_[slot] == nullptr || std::memcmp(originals_[slot], pages_[slot], jfs::kPageSize) != 0;
}

uint8_t* JFSLogReplay::PeekPage(uint32_t block) {
  const auto found = page_index_.find(block);
  return found == page_index_.end() ? nullptr : pages_[found->second];
}

uint8_t* JFSLogReplay::IagPage(uint32_t iag) {
  if (uint64_t{iag} + 1 >= imap_pages_.size()) InvalidRecord(13);
  bool was_new = false;
  uint8_t* page = GetPage(imap_pages_[iag + 1], true, &was_new);
  if (was_new) std::memset(page + jfs::iag::kWorkingMap, 0, jfs::iag::kExtentsPerIag * 4);
  return page;
}

void JFSLogReplay::UpdateDmap(uint32_t length, uint32_t address, bool allocate) {
  if (uint64_t{address} + length > g_.blocks) Fail(14, "Internal error: Log replay: block number out of range");
  uint32_t b = address, len = length;
  while (len > 0) {
    bool was_new = false;
    uint8_t* dmap = GetPage(DmapPageBlock(b), true, &was_new);
    if (was_new) std::memset(dmap + jfs::dmap::kWorkingMap, 0, jfs::dmap::kMapWords * 4);
    const uint32_t s = b & 0x1FFF, n = std::min(len, jfs::kBlocksPerDmap - s);
    for (uint32_t bit = s; bit < s + n;) {
      const uint32_t w = bit >> 5, first = bit & 31, count = std::min<uint32_t>(32 - first, s + n - bit);
      const uint32_t m = (count == 32 ? 0xFFFFFFFFu : ((0xFFFFFFFFu << (32 - count)) >> first));
      uint8_t* wp = dmap + jfs::dmap::kWorkingMap + w * 4;
      uint8_t* pp = dmap + jfs::dmap::kPersistentMap + w * 4;
      const uint32_t working = jfs::Le32(wp);
      uint32_t persistent = jfs::Le32(pp);
      if (allocate)
        persistent |= m & ~working;
      else
        persistent &= working | ~m;
      jfs::PutLe32(pp, persistent);
      jfs::PutLe32(wp, working | m);
      bit += count;
    }
    b += n;
    len -= n;
  }
}

void JFSLogReplay::Run() {
  AlignedBuffer super(jfs::kPageSize, g_.sector_size);
  log_.Open(super.Get());
  const auto repaired = [this](uint32_t block, const uint8_t* image) {
    std::memcpy(GetPage(block, false), image, jfs::kPageSize);
  };
  log_end_ = log_.FindLogEnd(repaired);
  // A record address lies in a page of the record area, past the page's
  // header and at most at its trailer (an older record may end right at the
  // end of the last page's data, where the newest one on page 2 begins).
  const int64_t lowest = 2 * int64_t{jfs::kPageSize} + 8;
  const int64_t highest = int64_t{log_.pages() - 1} * jfs::kPageSize + jfs::logpage::kDataEnd;

  // Newest record first, back to the sync point.
  int32_t next = log_end_, last_page = -1;
  uint32_t page_changes = 0;
  bool wrapped = false, have_sync = false;
  int32_t sync = 0;
  uint8_t descriptor[jfs::kRecordDescriptorBytes];
  for (;;) {
    const int32_t cur = next;
    if (cur / static_cast<int32_t>(jfs::kPageSize) != last_page) {
      last_page = cur / static_cast<int32_t>(jfs::kPageSize);
      if (++page_changes > log_.pages() - 2) Fail(15, "Internal error: Log replay: log wrapped");
    }
    int32_t offset = cur % static_cast<int32_t>(jfs::kPageSize), page = cur / static_cast<int32_t>(jfs::kPageSize);
    log_.ReadLogWords(jfs::kRecordDescriptorBytes / 4, descriptor, offset, page);
    const jfs::LogRecord r = jfs::DecodeLogRecord(descriptor);
    data_length_ = 0;
    if (r.length > 0) {
      if (static_cast<uint32_t>(r.length) > jfs::kMaxRecordData) InvalidRecord(16);
      // In pieces that each end inside one page, so no read crosses more
      // than one page boundary.
      uint32_t words = (static_cast<uint32_t>(r.length) + 3) / 4;
      while (words > 0) {
        const int32_t available = (offset - static_cast<int32_t>(jfs::logpage::kDataStart)) / 4;
        if (available < 1) InvalidRecord(17);
        const uint32_t n = std::min<uint32_t>(words, static_cast<uint32_t>(available));
        log_.ReadLogWords(n, data_.data() + 4 * size_t{words - n}, offset, page);
        words -= n;
      }
      data_length_ = static_cast<uint32_t>(r.length);
    }
    next = page * static_cast<int32_t>(jfs::kPageSize) + offset;
    if (next < lowest || next > highest) throw UnfinishedTransactions(18, kSiteFile);
    if (next == cur) Fail(19, "Internal error: Log replay: block number out of range");
    if (next > cur) {
      if (wrapped) Fail(20, "Internal error: Log replay: log wrapped");
      wrapped = true;
    }
    if (r.type == jfs::kLogSyncPoint) {
      if (!have_sync) {
        sync = r.sync() != 0 ? static_cast<int32_t>(r.sync()) : cur;
        have_sync = true;
        log_.SetReadFloor(sync / static_cast<int32_t>(jfs::kPageSize));
      }
    } else {
      HandleRecord(r);
    }
    if (have_sync && cur == sync) break;
  }

  for (const uint32_t block : extended_dtree_pages_) jfs::RebuildDtreeFreeList(GetPage(block), false, g_.block_size);

  if ((g_.state & jfs::kStateDirty) != 0) {
    // The maps are not rebuilt: the dmaps and IAGs keep their persistent
    // maps as working maps, the superblocks and the log their state, for the
    // checker the dirty bit calls for.
    RestoreWorkingMaps();
    return;
  }
  RebuildInodeMap(InodeMapInode());
  RebuildBlockMap(BlockMapInode());
  uint8_t* primary = GetPage(jfs::kPrimarySuperblockOffset / g_.block_size);
  jfs::PutLe32(primary + jfs::sb::kState, 0);
  std::memcpy(GetPage(jfs::kSecondarySuperblockOffset / g_.block_size), primary, jfs::kPageSize);
  // The log superblock as Open read it.
  const uint32_t log_super = g_.log_start + jfs::logsb::kPage * bpp_;
  uint8_t* log = PeekPage(log_super);
  if (log == nullptr) log = AddPage(log_super, super.Get());
  jfs::PutLe32(log + jfs::logsb::kEnd, static_cast<uint32_t>(log_end_));
  std::memset(log + jfs::logsb::kActive, 0, jfs::logsb::kActiveBytes);
  jfs::PutLe32(log + jfs::logsb::kState, jfs::kLogStateRedone);
}

void JFSLogReplay::RestoreWorkingMaps() {
  std::set<uint32_t> iags(imap_pages_.begin() + 1, imap_pages_.end());
  for (const auto& [block, slot] : page_index_) {
    uint8_t* page = pages_[slot];
    if (IsDmapPage(block))
      std::memcpy(page + jfs::dmap::kWorkingMap, page + jfs::dmap::kPersistentMap, jfs::dmap::kMapWords * 4);
    else if (iags.count(block) != 0)
      std::memcpy(page + jfs::iag::kWorkingMap, page + jfs::iag::kPersistentMap, jfs::iag::kExtentsPerIag * 4);
  }
}

void JFSLogReplay::HandleRecord(const jfs::LogRecord& r) {
  switch (r.type) {
    case jfs::kLogCommit:
      committed_.Insert(r.transaction);
      return;
    case jfs::kLogMount:
      return;
    case jfs::kLogRedoPage:
    case jfs::kLogNoRedoPage:
    case jfs::kLogNoRedoInodeExtent:
    case jfs::kLogUpdateMap:
      break;
    default:
      InvalidRecord(21);
  }
  // Only records of committed transactions; a transaction's first record
  // closes it, so older records with the same id belong to another one.
  if (!committed_.Contains(r.transaction)) return;
  if (r.backchain == 0) committed_.Erase(r.transaction);
  switch (r.type) {
    case jfs::kLogRedoPage: {
      if ((r.kind & jfs::kKindInode) == 0 && no_redo_inodes_.count(r.inode) != 0) return;
      PageSummary* summary = nullptr;
      if (ShouldRedoPage(r, summary)) RedoPage(r, *summary);
      const uint16_t k = r.kind;
      if (k == (jfs::kKindNew | jfs::kKindDtree) || k == (jfs::kKindExtend | jfs::kKindDtree) ||
          k == (jfs::kKindNew | jfs::kKindXtree))
        UpdateDmap(r.pxd_length, r.pxd_address, true);
      return;
    }
    case jfs::kLogNoRedoPage:
      HandleNoRedoPage(r);
      return;
    case jfs::kLogNoRedoInodeExtent:
      HandleNoRedoInodeExtent(r);
      return;
    default:
      HandleUpdateMap(r);
      return;
  }
}

void JFSLogReplay::HandleNoRedoPage(const jfs::LogRecord& r) {
  const uint16_t k = r.kind;
  if (no_redo_inodes_.count(r.inode) == 0) {
    PageSummary& s = summaries_[r.pxd_address];
    const uint32_t slot = r.inode & 7;
    if ((k & jfs::kKindBtreeRoot) != 0 && (k & (jfs::kKindDtree | jfs::kKindXtree)) != 0) {
      s.dtree_slots_done[slot] = 0x1FF;
      s.xtree_lwm[slot] = 2;
      s.xtree_header_done |= static_cast<uint8_t>(0x80 >> slot);
    } else if ((k & (jfs::kKindData | jfs::kKindDtree | jfs::kKindXtree)) != 0) {
      s.kind = 0x1000;
    }
  }
  if (k == jfs::kKindDtree) UpdateDmap(r.pxd_length, r.pxd_address, false);
}

void JFSLogReplay::HandleNoRedoInodeExtent(const jfs::LogRecord& r) {
  for (uint32_t i = 0; i < 4; ++i) summaries_[r.pxd_address + i * bpp_].kind = 0x1000;
  UpdateDmap(r.pxd_length, r.pxd_address, false);
  const uint32_t e = r.extent_index;
  if (e >= jfs::iag::kExtentsPerIag) InvalidRecord(22);
  uint8_t* iag = IagPage(r.inode);
  uint8_t* working = iag + jfs::iag::kWorkingMap + e * 4;
  if (jfs::Le32(working) != 0) return;  // a newer record decided this extent
  jfs::PutLe32(working, 0xFFFFFFFFu);
  jfs::PutLe32(iag + jfs::iag::kPersistentMap + e * 4, 0);
  std::memset(iag + jfs::iag::kExtents + e * jfs::kPxdSize, 0, jfs::kPxdSize);
}

void JFSLogReplay::HandleUpdateMap(const jfs::LogRecord& r) {
  const int32_t n = r.nxd();
  const uint16_t k = r.kind;
  if ((k & (jfs::kLogFreeXadList | jfs::kLogFreePxdList)) != 0) {
    const uint32_t entry = (k & jfs::kLogFreeXadList) != 0 ? jfs::kXadSize : jfs::kPxdSize;
    // Every entry lies inside the record's data.
    if (n < 0 || uint64_t(n) * entry > data_length_) InvalidRecord(23);
    for (int32_t i = 0; i < n; ++i) {
      const uint8_t* e = data_.data() + size_t(i) * entry;
      const jfs::PxdView pxd{entry == jfs::kXadSize ? e + 8 : e};
      UpdateDmap(pxd.length(), pxd.address(), false);
    }
    return;
  }
  if ((k & (jfs::kLogFreePxd | jfs::kLogAllocPxd)) != 0) {
    if (n > 1) Fail(24, "Internal error: Log replay: incorrect nxd");
    UpdateDmap(r.pxd_length, r.pxd_address, (k & jfs::kLogFreePxd) == 0);
  }
}

size_t JFSLogReplay::TransactionSet::Slot(uint32_t t) const {
  if (bits_ == 0) return kAbsent;
  const size_t mask = (size_t{1} << bits_) - 1;
  for (size_t i = Home(t);; i = (i + 1) & mask) {
    if (states_[i] == kEmpty) return kAbsent;
    if (states_[i] == kFull && keys_[i] == t) return i;
  }
}

void JFSLogReplay::TransactionSet::Insert(uint32_t t) {
  if (Contains(t)) return;
  // At most half the slots hold keys or erased marks, so every probe ends.
  if (2 * (full_ + erased_ + 1) > keys_.size()) Rebuild(bits_ == 0 ? 6 : (4 * (full_ + 1) > keys_.size() ? bits_ + 1 : bits_));
  const size_t mask = (size_t{1} << bits_) - 1;
  size_t i = Home(t);
  while (states_[i] == kFull) i = (i + 1) & mask;
  if (states_[i] == kErased) --erased_;
  keys_[i] = t;
  states_[i] = kFull;
  ++full_;
}

void JFSLogReplay::TransactionSet::Erase(uint32_t t) {
  const size_t i = Slot(t);
  if (i == kAbsent) return;
  --full_;
  // A slot followed by an empty one ends no probe that reaches further: it
  // becomes empty again (a commit record's transaction is mostly erased
  // soon after its insert), so erased marks and rebuilds stay rare.
  if (states_[(i + 1) & (keys_.size() - 1)] == kEmpty) {
    states_[i] = kEmpty;
    return;
  }
  states_[i] = kErased;
  ++erased_;
}

void JFSLogReplay::TransactionSet::Rebuild(uint32_t bits) {
  std::vector<uint32_t> keys(size_t{1} << bits);
  std::vector<uint8_t> states(size_t{1} << bits, kEmpty);
  const size_t mask = keys.size() - 1;
  bits_ = bits;
  for (size_t j = 0; j < keys_.size(); ++j) {
    if (states_[j] != kFull) continue;
    size_t i = Home(keys_[j]);
    while (states[i] == kFull) i = (i + 1) & mask;
    keys[i] = keys_[j];
    states[i] = kFull;
  }
  keys_.swap(keys);
  states_.swap(states);
  erased_ = 0;
}

void JFSLogReplay::Commit() {
  // In ascending block order, one write per run of consecutive pages that
  // need one. A page equal to what the volume holds needs none, unless it
  // overlaps a page written before it (with blocks below 4 KiB two cached
  // pages may share blocks, and the later one's image is the one that
  // stands).
  // A run of one page (most of them) is written from the cache itself; the
  // buffer that joins longer runs is made for the first of those.
  std::unique_ptr<AlignedBuffer> run;
  uint64_t written_end = 0;  // past the last block written
  const auto needs_write = [&](const std::pair<const uint32_t, uint32_t>& entry) {
    return entry.first < written_end || PageChanged(entry.second);
  };
  auto it = page_index_.begin();
  while (it != page_index_.end()) {
    if (!needs_write(*it)) {
      ++it;
      continue;
    }
    const uint32_t first = it->first;
    const uint8_t* const first_page = pages_[it->second];
    uint32_t n = 0;
    while (it != page_index_.end() && n < kCommitRunPages && it->first == first + n * bpp_ && needs_write(*it)) {
      if (n == 1) {
        if (run == nullptr) run = std::make_unique<AlignedBuffer>(size_t{kCommitRunPages} * jfs::kPageSize, g_.sector_size);
        std::memcpy(run->Get(), first_page, jfs::kPageSize);
      }
      if (n >= 1) std::memcpy(run->At(size_t{n} * jfs::kPageSize), pages_[it->second], jfs::kPageSize);
      ++n;
      ++it;
      written_end = uint64_t{first} + uint64_t{n} * bpp_;
    }
    // Each run again lies whole inside the aggregate or inside the log.
    const uint64_t end = uint64_t{first} + uint64_t{n} * bpp_;
    const bool in_aggregate = end <= g_.blocks;
    const bool in_log = first >= g_.log_start && end <= uint64_t{g_.log_start} + g_.log_length;
    if (!in_aggregate && !in_log) Fail(25, "Internal error: Log replay: commit failed");
    p_.WriteSectors(uint64_t{first} * g_.sectors_per_block, n * g_.sectors_per_page, n == 1 ? first_page : run->Get());
  }
}

}  // namespace resizer
