// The JFS inline log reader: the log superblock checked, word reads backwards across page boundaries, page-header repair and the bisection for the log end.
#include "fs/jfs/jfs_log.h"

#include "engine/engine_errors.h"
#include "engine/fs_processor.h"

#include <algorithm>
#include <cstring>

namespace resizer {
namespace jfs {

namespace {

// Locates the end of the inline log and reads the log's words backwards from a cursor. Open has to
// come first: it checks the log superblock and sets pages_, the bound behind every later range
// check and wrap. FindLogEnd then bisects over the page headers that ReadLogPageHeader reads and
// mends, and the backward word reads follow. Both get their pages from ReadPage, which keeps one
// window of recent pages and one spare page.
constexpr unsigned kSiteFile = 0x90100005;

[[noreturn]] void InvalidRecord(unsigned site) {
  ThrowInternalError(site, kSiteFile, "Internal error: Log replay: invalid log record");
}

}  // namespace

LogReader::LogReader(FSProcessor& reader, const SuperblockGeometry& g)
    : reader_(reader),
      g_(g),
      page_(kPageSize, g.sector_size),
      window_(size_t{kWindowPages} * kPageSize, g.sector_size),
      spare_(kPageSize, g.sector_size) {}

// The pointer returned leads into window_ or spare_, so the next miss overwrites what it points
// to. Until Open has set pages_, only pages 0 and 1 pass the range check.
const uint8_t* LogReader::ReadPage(int32_t page, bool ahead) {
  // Every page read lies inside the inline log.
  if (page < 0 || static_cast<uint32_t>(page) >= (pages_ == 0 ? 2 : pages_)) InvalidRecord(1);
  // The log is never written while it is read: pages read stay valid.
  if (page >= window_first_ && page < window_first_ + window_pages_)
    return window_.At(size_t(page - window_first_) * kPageSize);
  if (page == spare_page_) return spare_.Get();
  // The walk reads backwards: with `ahead`, the older pages of the record
  // area before this one come in the same request, down to the floor.
  int32_t first = page;
  if (ahead && page >= static_cast<int32_t>(logpage::kFirstRecordPage)) {
    int32_t lowest = logpage::kFirstRecordPage;
    // A floor above `page` is ignored, because the walk has yet to wrap before it reaches that
    // page.
    if (floor_ > lowest && floor_ <= page) lowest = floor_;
    // With ahead_pages_ at 4, a miss on page 9 reads pages 6 to 9, and the next miss may take 8
    // pages.
    first = std::max<int32_t>(page - static_cast<int32_t>(ahead_pages_) + 1, lowest);
    ahead_pages_ = std::min(2 * ahead_pages_, kWindowPages);
  }
  // A single page read keeps the single page read before it.
  spare_page_ = -1;
  if (window_pages_ == 1) {
    std::memcpy(spare_.Get(), window_.Get(), kPageSize);
    spare_page_ = window_first_;
  }
  const uint64_t sector = uint64_t{g_.log_start} * g_.sectors_per_block + uint64_t(first) * g_.sectors_per_page;
  // The window is marked empty before the read, so a read that throws cannot leave old page
  // numbers over a partly filled buffer.
  window_first_ = -1;
  window_pages_ = 0;
  reader_.ReadSectors(sector, uint64_t(page - first + 1) * g_.sectors_per_page, window_.Get());
  window_first_ = first;
  window_pages_ = page - first + 1;
  return window_.At(size_t(page - first) * kPageSize);
}

// Clearing pages_ first limits ReadPage to the first two pages, and a failed check leaves it 0,
// which FindLogEnd refuses.
void LogReader::Open(uint8_t* page) {
  pages_ = 0;
  std::memcpy(page, ReadPage(logsb::kPage), kPageSize);
  const LogSuperblockView log{page};
  if (log.magic() != kLogMagic) throw InvalidFileSystem(2, kSiteFile);
  if (log.version() > kMaxLogVersion)
    throw ErrorInSuperblock(3, kSiteFile, kUnsupportedFSVersionCode, EngineErrorText(kUnsupportedFSVersionCode));
  // One bound for the record area: the log's own size must be the inline
  // log's length, in pages.
  const uint32_t size = Le32(page + logsb::kSize);
  const uint64_t expected = uint64_t{g_.log_length} * g_.block_size / kPageSize;
  if (size != expected || size < 3) throw UnfinishedTransactions(4, kSiteFile);
  pages_ = size;
}

// Copies the tail of the request from this page and its head from the page before. With offset 20
// and 5 words, 3 words lie here at bytes 8 to 19; the other 2 come from bytes 4080 to 4087 of the
// previous page, where the cursor ends.
void LogReader::ReadLogWordsAcrossWindow(uint32_t words, uint8_t* target, int32_t& offset, int32_t& page) {
  if (offset > static_cast<int32_t>(logpage::kDataEnd) || page < static_cast<int32_t>(logpage::kFirstRecordPage) ||
      static_cast<uint32_t>(page) >= pages_)
    InvalidRecord(5);
  const int32_t available = (offset - static_cast<int32_t>(logpage::kDataStart)) / 4;
  if (available < 1 || words > uint32_t(available) + logpage::kDataWords) InvalidRecord(6);
  const uint8_t* p = ReadPage(page, true);
  const int32_t rest = static_cast<int32_t>(words) - available;
  // Strictly less: a read that takes exactly the words left moves on to the previous page with
  // offset 4088, so the cursor never rests at the start of a data area.
  if (rest < 0) {
    std::memcpy(target, p + offset - 4 * words, 4 * size_t{words});
    offset -= static_cast<int32_t>(4 * words);
    return;
  }
  std::memcpy(target + 4 * size_t(rest), p + offset - 4 * available, 4 * size_t(available));
  page = (page == static_cast<int32_t>(logpage::kFirstRecordPage) ? static_cast<int32_t>(pages_) : page) - 1;
  offset = static_cast<int32_t>(logpage::kDataEnd) - 4 * rest;
  if (rest > 0) {
    p = ReadPage(page, true);
    std::memcpy(target, p + offset, 4 * size_t(rest));
  }
}

// Repairs are made in page_, a copy, so the window keeps the page as read; the record words are
// the same in both.
void LogReader::ReadLogPageHeader(uint32_t page, int16_t& eor, int32_t& sequence, const RepairSink& repaired) {
  uint8_t* p = page_.Get();
  std::memcpy(p, ReadPage(static_cast<int32_t>(page)), kPageSize);
  bool repair = false;
  const int32_t hp = static_cast<int32_t>(Le32(p + logpage::kHeaderPage));
  const int32_t tp = static_cast<int32_t>(Le32(p + logpage::kTrailerPage));
  if (hp != tp) {
    // A torn page: nothing of it counts.
    const int32_t smaller = hp < tp ? hp : tp;
    PutLe32(p + logpage::kHeaderPage, static_cast<uint32_t>(smaller));
    PutLe32(p + logpage::kTrailerPage, static_cast<uint32_t>(smaller));
    PutLe16(p + logpage::kHeaderEor, logpage::kDataStart);
    PutLe16(p + logpage::kTrailerEor, logpage::kDataStart);
    repair = true;
  }
  const int16_t he = static_cast<int16_t>(Le16(p + logpage::kHeaderEor));
  const int16_t te = static_cast<int16_t>(Le16(p + logpage::kTrailerEor));
  if (he != te) {
    const int16_t smaller = he < te ? he : te;
    PutLe16(p + logpage::kHeaderEor, static_cast<uint16_t>(smaller));
    PutLe16(p + logpage::kTrailerEor, static_cast<uint16_t>(smaller));
    repair = true;
  }
  if (repair && repaired) repaired(PageBlock(page), p);
  eor = static_cast<int16_t>(Le16(p + logpage::kHeaderEor));
  sequence = static_cast<int32_t>(Le32(p + logpage::kHeaderPage));
}

// Sequence numbers rise from page 2 to the newest page and drop after it to those of the previous
// lap. With 10, 11, 12, 7, 8, 9 on pages 2 to 7, the search ends with lo on page 4 and hi on page
// 5.
int32_t LogReader::FindLogEnd(const RepairSink& repaired) {
  if (pages_ == 0) ThrowInternalError(7, kSiteFile, "Internal error: Log replay: log not opened");
  uint32_t lo = logpage::kFirstRecordPage, hi = pages_ - 1;
  int16_t eor_lo = 0, eor_mid = 0, eor_hi = 0;
  int32_t seq_lo = 0, seq_mid = 0, seq_hi = 0;
  ReadLogPageHeader(lo, eor_lo, seq_lo, repaired);
  // The bisection halves [lo, hi] each round: at most 32 rounds.
  while (lo + 1 < hi) {
    const uint32_t mid = (lo + hi) / 2;
    ReadLogPageHeader(mid, eor_mid, seq_mid, repaired);
    if (seq_mid > seq_lo) {
      lo = mid;
      eor_lo = eor_mid;
      seq_lo = seq_mid;
    } else {
      hi = mid;
    }
  }
  // The loop keeps no values for hi, and its first value, the last page, has not been read at all.
  ReadLogPageHeader(hi, eor_hi, seq_hi, repaired);
  int64_t end;
  if (seq_hi > seq_lo) {
    // An end offset of 8 means that the page holds no record bytes, so the end is taken from the
    // page before.
    if (eor_hi == static_cast<int16_t>(logpage::kDataStart)) {
      int16_t eor_prev = 0;
      int32_t seq_prev = 0;
      ReadLogPageHeader(hi - 1, eor_prev, seq_prev, repaired);
      end = int64_t{hi - 1} * kPageSize + eor_prev;
    } else {
      end = int64_t{hi} * kPageSize + eor_hi;
    }
  } else {
    if (eor_lo == static_cast<int16_t>(logpage::kDataStart)) {
      // The page before page 2 is the last page of the log.
      lo = (lo == logpage::kFirstRecordPage ? pages_ : lo) - 1;
      ReadLogPageHeader(lo, eor_lo, seq_lo, repaired);
    }
    end = int64_t{lo} * kPageSize + eor_lo;
  }
  if (end < 2 * int64_t{kPageSize} + 8 || end > int64_t{pages_} * kPageSize - kRecordDescriptorBytes)
    throw UnfinishedTransactions(8, kSiteFile);
  return static_cast<int32_t>(end);
}

}  // namespace jfs
}  // namespace resizer
