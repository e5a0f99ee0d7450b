// HFS+ journal transaction reader: the circular data area, the block list of one transaction, its verification and writing passes, and the bounded walk.
#include "fs/hfsplus/volume/hfsplus_journal_reader.h"

#include "engine/engine_errors.h"
#include "fs/hfsplus/volume/hfsplus_journal_format.h"

#include <algorithm>
#include <cstring>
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
    if (!BlockListChecksumMatches(list_.data())) journal_error::BufferCorrupted(11);
    const BlockListView view(list_.data());
    // Every length is bounded before use: the slots by the area, each block by
    // whole sectors inside the volume, the transaction by the ring.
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
      if (bytes >= ring_.GetAreaLength()) journal_error::BufferCorrupted(15);
    }
    bytes_ = bytes;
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

// ---- the walk ----

uint32_t WalkJournal(const JournalVolume& volume, const uint8_t* info_block, const uint8_t* header,
                     JournalWalkMode mode, HFSPlusReplayItemsMap* map, const uint32_t* proved) {
  const JournalInfoBlockView info(info_block);
  const JournalHeaderView h(header);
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
