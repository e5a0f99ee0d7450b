// The JFS inline log as the replay reads it: log superblock, page and record-descriptor layouts, and the reader that finds the log end and reads records backwards.
#pragma once

#include "engine/buffers.h"
#include "fs/jfs/jfs_structures.h"
#include "fs/jfs/jfs_superblock_validator.h"

#include <cstdint>
#include <cstring>
#include <functional>

namespace resizer {

class FSProcessor;

namespace jfs {

// ---- log superblock (log page 1) --------------------------------------------

namespace logsb {
constexpr size_t kSize = 12;          // log pages
constexpr size_t kEnd = 32;           // log address of the end, written by a replay
constexpr size_t kActive = 68;        // 128 x 16 bytes of file systems using the log
constexpr size_t kActiveBytes = 2048;
}  // namespace logsb

// ---- log page ----------------------------------------------------------------

namespace logpage {
constexpr size_t kHeaderPage = 0;     // i32 sequence number
constexpr size_t kHeaderEor = 6;      // i16 offset past the last record byte
constexpr size_t kTrailerPage = 4088;
constexpr size_t kTrailerEor = 4094;
constexpr uint32_t kDataStart = 8;
constexpr uint32_t kDataEnd = 4088;
constexpr uint32_t kDataWords = 1020;
constexpr uint32_t kFirstRecordPage = 2;
}  // namespace logpage

// ---- log record descriptor (36 bytes, ending at the record's address) -------

constexpr uint32_t kRecordDescriptorBytes = 36;
// Record data longer than this is refused.
constexpr uint32_t kMaxRecordData = 8192;

constexpr uint16_t kLogCommit = 0x8000;
constexpr uint16_t kLogSyncPoint = 0x4000;
constexpr uint16_t kLogMount = 0x2000;
constexpr uint16_t kLogRedoPage = 0x0800;
constexpr uint16_t kLogNoRedoPage = 0x0080;
constexpr uint16_t kLogNoRedoInodeExtent = 0x0040;
constexpr uint16_t kLogUpdateMap = 0x0008;

// Page kind bits of redo and no-redo records.
constexpr uint16_t kKindInode = 0x0001;
constexpr uint16_t kKindXtree = 0x0002;
constexpr uint16_t kKindDtree = 0x0004;
constexpr uint16_t kKindBtreeRoot = 0x0010;
constexpr uint16_t kKindData = 0x0080;
constexpr uint16_t kKindNew = 0x0100;
constexpr uint16_t kKindExtend = 0x0200;
constexpr uint16_t kKindDirXtree = 0x0800;

// Map-update kind bits, tested in this order.
constexpr uint16_t kLogFreeXadList = 0x0008;
constexpr uint16_t kLogFreePxdList = 0x0004;
constexpr uint16_t kLogFreePxd = 0x0001;
constexpr uint16_t kLogAllocPxd = 0x0010;

// One decoded record descriptor.
struct LogRecord {
  uint32_t transaction = 0;   // logtid
  uint32_t backchain = 0;     // 0 in a transaction's first record
  uint16_t type = 0;
  int16_t length = 0;         // record data bytes; 0 or less: none
  uint32_t fileset = 0;       // redo, no-redo, update-map (16); sync point: sync address
  uint32_t inode = 0;         // redo, no-redo, update-map; no-redo inode extent: IAG number (20)
  uint16_t kind = 0;          // page or map-update kind bits (24)
  uint16_t word26 = 0;        // l2linesize, or nxd as i16 (26)
  uint32_t extent_index = 0;  // no-redo inode extent: inoext_idx (24, 4 bytes)
  uint32_t pxd_length = 0;    // the pxd at 28
  uint32_t pxd_address = 0;   // its low 32 address bits
  uint32_t sync() const { return fileset; }
  int16_t nxd() const { return static_cast<int16_t>(word26); }
};
inline LogRecord DecodeLogRecord(const uint8_t* d) {
  LogRecord r;
  r.transaction = Le32(d + 0);
  r.backchain = Le32(d + 4);
  r.type = Le16(d + 8);
  r.length = static_cast<int16_t>(Le16(d + 10));
  r.fileset = Le32(d + 16);
  r.inode = Le32(d + 20);
  r.kind = Le16(d + 24);
  r.word26 = Le16(d + 26);
  r.extent_index = Le32(d + 24);
  r.pxd_length = PxdView{d + 28}.length();
  r.pxd_address = PxdView{d + 28}.address();
  return r;
}

// Reads the inline log of a volume through the processor's sector services.
// The record area is pages 2 to `pages` - 1, where `pages` is the log
// superblock's size; it must agree with the inline log's length in blocks
// (checked by Open), so that every wrap and bound uses one figure. Used by one
// thread.
class LogReader {
 public:
  LogReader(FSProcessor& reader, const SuperblockGeometry& g);

  // Reads and checks the log superblock into `page` (4096 bytes, sector
  // aligned): magic, version, and a size that agrees with the inline log's
  // length (else UnfinishedTransactions).
  void Open(uint8_t* page);
  uint32_t pages() const { return pages_; }

  // Copies the `words` 32-bit words that end at the cursor (`offset` within
  // log page `page`) into `target` in log order and moves the cursor back past
  // them, across at most one page boundary ("Internal error: Log replay:
  // invalid log record" for a cursor outside a page's data area, a page
  // outside the record area or a count that would cross more).
  void ReadLogWords(uint32_t words, uint8_t* target, int32_t& offset, int32_t& page) {
    // Most reads of the walk end inside a page of the window read last.
    if (offset <= static_cast<int32_t>(logpage::kDataEnd) && page >= window_first_ &&
        page < window_first_ + window_pages_ && page >= static_cast<int32_t>(logpage::kFirstRecordPage) &&
        static_cast<uint32_t>(page) < pages_ &&
        offset - static_cast<int32_t>(logpage::kDataStart) >= 4 * static_cast<int64_t>(words) + 4) {
      const uint8_t* p = window_.At(size_t(page - window_first_) * kPageSize);
      std::memcpy(target, p + offset - 4 * words, 4 * size_t{words});
      offset -= static_cast<int32_t>(4 * words);
      return;
    }
    ReadLogWordsAcrossWindow(words, target, offset, page);
  }
  void ReadLogWordsAcrossWindow(uint32_t words, uint8_t* target, int32_t& offset, int32_t& page);

  // Reads log page `page` and repairs its header and trailer: unequal
  // sequence numbers become the smaller with both eor 8 (a torn page), unequal
  // eor the smaller. A repaired page is handed to `repaired` with its block and
  // image. Returns the header's eor and sequence number.
  using RepairSink = std::function<void(uint32_t block, const uint8_t* image)>;
  void ReadLogPageHeader(uint32_t page, int16_t& eor, int32_t& sequence, const RepairSink& repaired);

  // The log address just past the newest record: a bisection over the page
  // sequence numbers. UnfinishedTransactions when it lies outside
  // [8200, pages x 4096 - 36].
  int32_t FindLogEnd(const RepairSink& repaired);

  // The first block of log page `page`.
  uint32_t PageBlock(uint32_t page) const { return g_.log_start + page * (kPageSize / g_.block_size); }

  // The backward walk needs no page below `page` before it wraps (the page
  // of its sync point): reads ahead stop there. Only what is read changes,
  // never what a read returns.
  void SetReadFloor(int32_t page) { floor_ = page; }

 private:
  // The log page, read unless it is among the pages read last or is the
  // single page read before them. With `ahead`, older pages of the record
  // area come in the same request: 2 the first time, twice as many each
  // later time up to kWindowPages, never below the read floor when the floor
  // lies at or below `page`. Valid until the next read of a page outside
  // them.
  const uint8_t* ReadPage(int32_t page, bool ahead = false);

  FSProcessor& reader_;
  const SuperblockGeometry& g_;
  uint32_t pages_ = 0;
  AlignedBuffer page_;    // the page a header read repairs
  static constexpr uint32_t kWindowPages = 32;
  AlignedBuffer window_;  // log pages window_first_ .. + window_pages_ - 1, as read last
  int32_t window_first_ = -1;
  int32_t window_pages_ = 0;
  AlignedBuffer spare_;   // the single page read before the window, when it held one page
  int32_t spare_page_ = -1;
  uint32_t ahead_pages_ = 2;
  int32_t floor_ = -1;
};

}  // namespace jfs
}  // namespace resizer
