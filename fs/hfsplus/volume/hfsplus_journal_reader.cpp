// HFS+ journal transaction reader: the circular data area, the block list of one transaction, its verification and writing passes, and the bounded walk.
#include "fs/hfsplus/volume/hfsplus_journal_reader.h"

#include "engine/engine_errors.h"
#include "fs/hfsplus/volume/hfsplus_journal_format.h"
#include "fs/hfsplus/volume/hfsplus_journal_prefetch.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

namespace resizer {
namespace hfsplus {

namespace {
constexpr unsigned kSiteFile = 0x70100051;
}  // namespace

namespace journal_error {
void HeaderCorrupted(unsigned site) { ThrowInternalError(site, kSiteFile, "Internal error: Journal header is corrupted"); }
void BufferCorrupted(unsigned site) { ThrowInternalError(site, kSiteFile, "Internal error: Journal buffer is corrupted"); }
void BufferTooSmall(unsigned site) {
  ThrowInternalError(site, kSiteFile, "Internal error: Journal buffer is more small as requested");
}
}  // namespace journal_error

// ---- circular buffer ----

HFSPlusJournalCircularBuffer::HFSPlusJournalCircularBuffer(const JournalVolume& volume, uint64_t area_start,
                                                           uint64_t area_end, uint64_t position)
    : volume_(volume), area_start_(area_start), area_end_(area_end), position_(position), queue_(8) {
  if (!(area_start <= position && position < area_end)) journal_error::HeaderCorrupted(1);
  buffer_.Allocate(kCapacity, volume.sector_size);
  std::memset(buffer_.Get(), 0, kCapacity);
}

void HFSPlusJournalCircularBuffer::Advance(uint64_t n) {
  if (GetAreaLength() <= n) journal_error::BufferTooSmall(2);
  position_ += n;
  // NOTE: the ring wraps when the position reaches the area's end (positions
  // stay sector-aligned, so no byte of the area is skipped).
  if (position_ >= area_end_) position_ = area_start_ + (position_ - area_end_);
}

void HFSPlusJournalCircularBuffer::Rewind(uint64_t n) {
  queue_.Clear();
  if (GetAreaLength() < n) journal_error::BufferCorrupted(3);
  if (position_ - area_start_ >= n)
    position_ -= n;
  else
    position_ = area_end_ - (n - (position_ - area_start_));
}

void HFSPlusJournalCircularBuffer::AddRange(uint64_t first, uint64_t count) {
  while (count > 0) {
    const uint64_t n = std::min<uint64_t>(count, kCapacity);
    queue_.PushBack(SectorArea(first, first + n - 1));
    first += n;
    count -= n;
  }
}

void HFSPlusJournalCircularBuffer::Queue(uint64_t n) {
  queue_.Clear();
  if (n == 0) return;
  if (GetAreaLength() <= n) journal_error::BufferTooSmall(4);
  const uint64_t first_part = std::min(n, area_end_ - position_);
  AddRange(position_, first_part);
  Advance(first_part);
  if (first_part < n) {
    AddRange(area_start_, n - first_part);
    Advance(n - first_part);
  }
}

void HFSPlusJournalCircularBuffer::CheckPiece(const SectorArea& piece) const {
  const uint32_t ss = volume_.sector_size;
  if (piece.first % ss != 0 || piece.GetLength() % ss != 0 || piece.GetLength() > kCapacity)
    journal_error::BufferCorrupted(5);
}

const uint8_t* HFSPlusJournalCircularBuffer::Read(uint32_t& length, uint64_t& sector, bool with_data) {
  length = 0;
  sector = 0;
  if (queue_.GetItemCount() == 0) return nullptr;
  const uint32_t ss = volume_.sector_size;
  if (!with_data) {
    const SectorArea piece = *queue_.At(0);
    CheckPiece(piece);
    sector = piece.first / ss;
    length = static_cast<uint32_t>(piece.GetLength());
    queue_.Compact(0);
    return buffer_.Get();
  }
  sector = queue_.At(0)->first / ss;
  while (length < kCapacity && queue_.GetItemCount() > 0) {
    SectorArea& piece = *queue_.At(0);
    CheckPiece(piece);
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(piece.GetLength(), kCapacity - length));
    volume_.read(piece.first / ss, n / ss, buffer_.Get() + length);
    length += n;
    piece.CutHead(n);
    if (piece.IsEmpty()) queue_.Compact(0);
  }
  return buffer_.Get();
}

// ---- one transaction ----

namespace {

// Checks a block list read into `list` (`size` bytes) and returns the bytes
// of its transaction. Every length is bounded before use: the slots by the
// area, each block by whole sectors inside the volume, the transaction by the
// ring's length.
uint64_t CheckBlockList(const JournalVolume& volume, const uint8_t* list, uint32_t size, uint64_t ring_length) {
  if (!BlockListChecksumMatches(list)) journal_error::BufferCorrupted(11);
  const BlockListView view(list);
  if (view.num_blocks() == 0 || uint32_t{view.num_blocks() + 1u} * kBlockInfoSize > size)
    journal_error::BufferCorrupted(12);
  uint64_t bytes = size;
  for (uint32_t i = 1; i < view.num_blocks(); ++i) {
    const uint32_t bsize = view.bsize(i);
    if (bsize == 0 || bsize % volume.sector_size != 0) journal_error::BufferCorrupted(13);
    const uint64_t bnum = view.bnum(i);
    if (bnum != kCancelledBlock && (bnum > volume.sectors() || bsize / volume.sector_size > volume.sectors() - bnum))
      journal_error::BufferCorrupted(14);
    bytes += bsize;
    if (bytes >= ring_length) journal_error::BufferCorrupted(15);
  }
  return bytes;
}

class HFSPlusTransaction {
 public:
  // Reads and checks the block list at the ring's position.
  HFSPlusTransaction(const JournalVolume& volume, const JournalHeaderView& header, HFSPlusJournalCircularBuffer& ring,
                     std::vector<uint8_t>& block_list)
      : volume_(volume), ring_(ring), list_(block_list) {
    const uint32_t size = header.blhdr_size();
    std::fill(list_.begin(), list_.end(), 0);
    ring_.Queue(size);
    uint32_t length = 0;
    uint64_t sector = 0;
    const uint8_t* data = ring_.Read(length, sector, true);
    // The area is at most 16384 bytes: one read of up to 32768 bytes holds it.
    if (data == nullptr || length != size || ring_.GetQueuedCount() != 0) journal_error::BufferCorrupted(10);
    std::memcpy(list_.data(), data, size);
    ring_.Clear();
    bytes_ = CheckBlockList(volume, list_.data(), size, ring_.GetAreaLength());
  }

  uint64_t bytes() const { return bytes_; }
  bool IsStopped() const { return stopped_; }

  // The verification pass (when the list carries data checksums), then the
  // pass that writes or records every block that is not cancelled.
  void Process(JournalWalkMode mode, HFSPlusReplayItemsMap* map, bool proved) {
    const BlockListView view(list_.data());
    const uint32_t ss = volume_.sector_size;
    const bool verify = !proved && (view.flags() & kBlockListDataChecksums) != 0;
    if (verify) {
      for (uint32_t i = 1; i < view.num_blocks(); ++i) {
        ring_.Queue(view.bsize(i));
        if (view.bnum(i) == kCancelledBlock) continue;
        uint32_t length = 0;
        uint64_t sector = 0;
        const uint8_t* data = ring_.Read(length, sector, true);
        if (data == nullptr || length != view.bsize(i)) journal_error::BufferCorrupted(16);
        if (CalculateJournalChecksum(data, length) != view.block_checksum(i)) {
          stopped_ = true;
          return;
        }
      }
      ring_.Rewind(bytes_ - list_.size());
    }
    for (uint32_t i = 1; i < view.num_blocks(); ++i) {
      ring_.Queue(view.bsize(i));
      const uint64_t bnum = view.bnum(i);
      if (bnum == kCancelledBlock) continue;
      uint64_t done = 0;
      while (ring_.GetQueuedCount() > 0) {
        uint32_t length = 0;
        uint64_t sector = 0;
        const uint8_t* data = ring_.Read(length, sector, mode == JournalWalkMode::kWrite);
        if (data == nullptr) journal_error::BufferCorrupted(17);
        const uint32_t count = length / ss;
        if (mode == JournalWalkMode::kWrite)
          volume_.write(bnum + done, count, data);
        else
          map->Insert({bnum + done, sector, count});
        done += count;
      }
      if (done * ss != view.bsize(i)) journal_error::BufferCorrupted(18);
    }
  }

 private:
  const JournalVolume& volume_;
  HFSPlusJournalCircularBuffer& ring_;
  std::vector<uint8_t>& list_;
  uint64_t bytes_ = 0;
  bool stopped_ = false;
};

}  // namespace

// ---- the recording walk ----

namespace {

// Orders a walk's events: transaction t before its blocks (i = 0), or at its block i.
uint64_t WalkKey(uint32_t t, uint32_t i) { return uint64_t{t} << 32 | i; }

// The map runs of one block of `bsize` bytes at ring position `position`: one
// per piece of at most a ring read, split at the area's end, as the ring
// queues them.
void AddRuns(std::vector<HFSPlusReplayItem>& runs, uint64_t bnum, uint64_t position, uint64_t bsize,
             uint64_t area_start, uint64_t area_end, uint32_t ss) {
  uint64_t done = 0;
  auto add = [&](uint64_t first, uint64_t count) {
    while (count > 0) {
      const uint64_t n = std::min<uint64_t>(count, HFSPlusJournalCircularBuffer::kCapacity);
      runs.push_back({bnum + done / ss, first / ss, n / ss});
      first += n, done += n, count -= n;
    }
  };
  const uint64_t first_part = std::min(bsize, area_end - position);
  add(position, first_part);
  add(area_start, bsize - first_part);
}

// The walk that builds the replay map, with the ring read once in large
// pieces and the data checksums compared on worker threads while it reads on.
// It ends exactly where the serial walk ends: the outcome is decided in walk
// order from the first mismatching block and the first failure (a failure
// after a mismatch is never reached, so it is dropped), and the map takes the
// transactions before the end only.
uint32_t WalkRecording(const JournalVolume& volume, const JournalInfoBlockView& info, const JournalHeaderView& h,
                       HFSPlusReplayItemsMap* map) {
  const uint64_t offset = info.offset();
  const uint64_t area_start = offset + h.jhdr_size();
  const uint64_t area_end = offset + info.size();
  const uint64_t end = offset + h.end();
  const uint32_t ss = volume.sector_size;
  const uint32_t size = h.blhdr_size();
  HFSPlusJournalStream stream(volume, area_start, area_end, offset + h.start(), end);
  HFSPlusChecksumVerifier verifier;
  std::vector<HFSPlusReplayItem> runs;
  std::vector<size_t> runs_after;  // runs.size() after each transaction
  std::exception_ptr failure;
  uint64_t failure_key = HFSPlusChecksumVerifier::kNone;
  uint64_t walked = 0;
  uint32_t t = 0;
  uint32_t at_block = 0;
  try {
    while (stream.GetPosition() != end) {
      if (verifier.FirstMismatch() < WalkKey(t, 0)) break;
      at_block = 0;
      // The block list is read in place; `held` keeps its memory while its blocks are walked.
      HFSPlusJournalStream::KeepAlive held, keep;
      const uint8_t* list = stream.Take(size, held);
      walked += CheckBlockList(volume, list, size, stream.GetAreaLength());
      if (walked >= stream.GetAreaLength()) journal_error::BufferCorrupted(20);
      const BlockListView view(list);
      const bool verify = (view.flags() & kBlockListDataChecksums) != 0;
      for (uint32_t i = 1; i < view.num_blocks(); ++i) {
        at_block = i;
        const uint32_t bsize = view.bsize(i);
        const uint64_t bnum = view.bnum(i);
        const uint64_t position = stream.GetPosition();
        if (bnum == kCancelledBlock || !verify) {
          stream.Skip(bsize);
        } else {
          // A checked block is compared from one ring read, which holds at most its capacity.
          if (bsize > HFSPlusJournalCircularBuffer::kCapacity) journal_error::BufferCorrupted(16);
          const uint8_t* data = stream.Take(bsize, keep);
          verifier.Add(WalkKey(t, i), data, bsize, view.block_checksum(i), keep);
        }
        if (bnum != kCancelledBlock) AddRuns(runs, bnum, position, bsize, area_start, area_end, ss);
      }
      runs_after.push_back(runs.size());
      ++t;
    }
  } catch (...) {
    failure = std::current_exception();
    failure_key = WalkKey(t, at_block);
  }
  verifier.Finish();
  const uint64_t mismatch = verifier.FirstMismatch();
  uint32_t done = t;
  if (mismatch < failure_key)
    done = static_cast<uint32_t>(mismatch >> 32);
  else if (failure)
    std::rethrow_exception(failure);
  const size_t n = done == 0 ? 0 : runs_after[done - 1];
  for (size_t k = 0; k < n; ++k) map->Insert(runs[k]);
  return done;
}

}  // namespace

// ---- the walk ----

uint32_t WalkJournal(const JournalVolume& volume, const uint8_t* info_block, const uint8_t* header,
                     JournalWalkMode mode, HFSPlusReplayItemsMap* map, const uint32_t* proved) {
  const JournalInfoBlockView info(info_block);
  const JournalHeaderView h(header);
  if (mode == JournalWalkMode::kRecord && proved == nullptr) return WalkRecording(volume, info, h, map);
  const uint64_t offset = info.offset();
  HFSPlusJournalCircularBuffer ring(volume, offset + h.jhdr_size(), offset + info.size(), offset + h.start());
  const uint64_t end = offset + h.end();
  std::vector<uint8_t> block_list(h.blhdr_size());
  uint64_t walked = 0;
  uint32_t transactions = 0;
  while (ring.GetPosition() != end && (proved == nullptr || transactions < *proved)) {
    HFSPlusTransaction t(volume, h, ring, block_list);
    // NOTE: the live transactions hold less than the ring: a walk that passes
    // one ring's bytes without meeting the end never meets it.
    walked += t.bytes();
    if (walked >= ring.GetAreaLength()) journal_error::BufferCorrupted(20);
    t.Process(mode, map, proved != nullptr);
    if (t.IsStopped()) break;
    ++transactions;
  }
  return transactions;
}

}  // namespace hfsplus
}  // namespace resizer
