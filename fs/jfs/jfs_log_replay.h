// The JFS log replay: its context and page cache, the block-map updates, the record walk with its per-page redo bookkeeping, the map rebuilds and the write-back.
#pragma once

#include "engine/buffers.h"
#include "fs/jfs/jfs_log.h"
#include "fs/jfs/jfs_superblock_validator.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace resizer {

class FSProcessor;

// Replays the committed transactions of a JFS volume's inline log into a page
// cache, newest record first, and rebuilds the inode and block maps there:
//  1. Init: checks the block-map inode and its file, reads the fileset inode
//     map's page list and caches the last dmap;
//  2. Run: finds the log end, walks the records back to the sync point, keeps
//     those of committed transactions, redoes their page images (each part of
//     a page only from its newest record), applies the no-redo marks, the
//     inode-extent frees and the block-map updates to the persistent maps;
//     rebuilds the free lists of extended dtree pages; then, unless the volume
//     is marked dirty, rebuilds the inode map and the block map, marks both
//     superblocks clean and resets the log superblock;
//  3. the cache is then written back (Commit) or handed out page by page
//     (Pages) to a view that reads the volume as if replayed.
// Nothing reaches the volume before Commit, and every page the cache holds
// lies whole inside the aggregate or inside the inline log. Pages keep their
// addresses for the life of the context (chunks of pages never moved). Used by
// one thread.
class JFSLogReplay {
 public:
  JFSLogReplay(FSProcessor& processor, const jfs::SuperblockGeometry& g);
  ~JFSLogReplay();

  void Init();
  void Run();
  // Writes every cached page that differs from what was read for it (a page
  // not read is written), one request per run of consecutive pages.
  void Commit();
  // Every cached page by first block, in ascending order.
  const std::map<uint32_t, uint32_t>& page_index() const { return page_index_; }
  const uint8_t* PageAt(uint32_t slot) const { return pages_[slot]; }

  // The page cache. A page new to the cache is read unless `read` is false;
  // `was_new` (when given) says whether it was new. Pages outside the
  // aggregate and the log are refused ("Internal error: Log replay: invalid
  // block in GetPage").
  uint8_t* GetPage(uint32_t block, bool read = true, bool* was_new = nullptr) {
    // Records of one page tend to follow each other: the last page handed
    // out (whose block was checked when it entered) needs no lookup.
    if (last_page_ != nullptr && block == last_block_) {
      if (was_new != nullptr) *was_new = false;
      return last_page_;
    }
    return GetOtherPage(block, read, was_new);
  }
  uint8_t* PeekPage(uint32_t block);
  // Whether the cached page in `slot` differs from the volume (a page not
  // read from the volume always does).
  bool PageChanged(uint32_t slot) const;
  // Sets (`allocate`) or clears the persistent bits of the extent's blocks in
  // the dmaps; each block is decided by the first (newest) call only.
  void UpdateDmap(uint32_t length, uint32_t address, bool allocate);
  int32_t log_end() const { return log_end_; }

 private:
  // Per-page redo bookkeeping: what newer records already redid.
  struct PageSummary {
    uint16_t kind = 0;  // 0 unknown; 1 inode page, 2 xtree, 4 dtree, 128 data, 0x1000 freed
    // inode pages (and roots inside inodes)
    uint8_t base_done = 0, quarter1_done = 0, quarter2_done = 0, quarter3_done = 0;
    uint8_t xtree_header_done = 0, root_redone = 0;
    uint8_t xtree_lwm[8] = {};
    uint16_t dtree_slots_done[8] = {};
    // xtree pages: the lowest entry index already redone (0 none seen; an
    // index may be 255, so "no limit" lies beyond every index)
    static constexpr uint16_t kNoLimit = 0x100;
    uint8_t header_done = 0;
    uint16_t lwm = 0;
    // dtree and data pages
    uint32_t lines_done[8] = {};
    bool MatchKind(uint16_t bits) {
      if (kind == 0) {
        kind = bits;
        return true;
      }
      return (kind & bits) != 0;
    }
  };

  // A page new to the cache with `image`, known to be what the volume holds.
  uint8_t* AddPage(uint32_t block, const uint8_t* image);
  uint8_t* GetOtherPage(uint32_t block, bool read, bool* was_new);
  // The next cache slot's page and the place for the image read for it, both
  // uninitialised; AddSlot then enters the page under `block` with its image
  // (nullptr: not read).
  uint8_t* NextSlot(uint8_t*& original);
  uint8_t* AddSlot(uint32_t block, uint8_t* page, const uint8_t* original);
  const uint8_t* BlockMapInode();
  const uint8_t* InodeMapInode();
  uint32_t BlockMapPageBlock(uint32_t page) const;
  uint32_t DmapPageBlock(uint32_t block) const;
  bool IsDmapPage(uint32_t block) const;
  void CollectMapFileExtents(const uint8_t* inode, std::vector<std::pair<uint32_t, uint32_t>>& extents);
  uint8_t* IagPage(uint32_t iag);
  void HandleRecord(const jfs::LogRecord& r);
  void HandleNoRedoPage(const jfs::LogRecord& r);
  void HandleNoRedoInodeExtent(const jfs::LogRecord& r);
  void HandleUpdateMap(const jfs::LogRecord& r);
  bool ShouldRedoPage(const jfs::LogRecord& r, PageSummary*& summary);
  void RedoPage(const jfs::LogRecord& r, PageSummary& summary);
  void RebuildInodeMap(const uint8_t* inode);
  void RebuildBlockMap(const uint8_t* inode);
  void RestoreWorkingMaps();

  FSProcessor& p_;
  const jfs::SuperblockGeometry& g_;
  const uint32_t bpp_;  // blocks per 4 KiB page
  jfs::LogReader log_;
  static constexpr uint32_t kChunkPages = 64;
  std::vector<std::unique_ptr<AlignedBuffer>> chunks_;  // kChunkPages pages each, then their images read
  std::vector<uint8_t*> pages_;                    // slot -> page in a chunk; never moved
  std::vector<const uint8_t*> originals_;          // slot -> the page as read, nullptr when not read
  std::map<uint32_t, uint32_t> page_index_;        // first block -> slot
  uint32_t last_block_ = 0;                        // the page GetPage handed out last
  uint8_t* last_page_ = nullptr;
  AlignedBuffer io_;                               // a page read or written
  std::vector<uint32_t> imap_pages_;               // fileset inode map pages (0 the control page)
  // The committed transactions whose first record the walk has not reached:
  // every commit record adds one and that first record takes it out again,
  // so the set is open-addressed over flat arrays (no allocation per
  // record). Its size is bounded by the log's records.
  class TransactionSet {
   public:
    bool Contains(uint32_t t) const { return Slot(t) != kAbsent; }
    void Insert(uint32_t t);
    void Erase(uint32_t t);

   private:
    static constexpr size_t kAbsent = ~size_t{0};
    enum : uint8_t { kEmpty = 0, kFull = 1, kErased = 2 };
    size_t Home(uint32_t t) const { return (t * 0x9E3779B1u) >> (32 - bits_); }
    size_t Slot(uint32_t t) const;
    void Rebuild(uint32_t bits);
    uint32_t bits_ = 0;
    std::vector<uint32_t> keys_;
    std::vector<uint8_t> states_;
    size_t full_ = 0, erased_ = 0;
  };

  TransactionSet committed_;
  std::set<uint32_t> no_redo_inodes_;
  std::map<uint32_t, PageSummary> summaries_;
  PageSummary* last_summary_ = nullptr;  // the summary ShouldRedoPage found last
  uint32_t last_summary_block_ = 0;
  std::vector<uint32_t> extended_dtree_pages_;
  std::array<uint8_t, jfs::kMaxRecordData> data_{};
  uint32_t data_length_ = 0;
  uint32_t block_map_file_pages_ = 0;
  int32_t log_end_ = 0;
};

}  // namespace resizer
