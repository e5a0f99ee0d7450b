// HFS+ journal prefetch: the ring read once in large sequential pieces, and the blocks' data checksums compared on worker threads while the walk reads on.
#pragma once

#include "engine/buffers.h"
#include "fs/hfsplus/volume/hfsplus_journal_reader.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace resizer {

namespace hfsplus {

// The journal's ring [area start, area end) read forward from a position in
// pieces of up to kPiece bytes, each stopping at the area's end and at the
// header's end (so a walk that ends there reads no byte past it). Take hands
// out the next bytes contiguously (a range across two pieces or across the
// ring's end is copied into a buffer of its own); Skip moves past bytes
// without reading them. When the volume reads concurrently, the next few
// pieces up to the header's end are read ahead on threads of the stream's
// own, so copying them out of the page cache is shared out too; a walk that
// leaves the pieces' sequence (a skip past them) drops them. Not safe for
// concurrent use; the memory Take hands out stays valid while its keep-alive
// is held, on any thread.
class HFSPlusJournalStream {
 public:
  static constexpr uint32_t kPiece = 1u << 20;
  static constexpr unsigned kReadAhead = 6;  // pieces
  using KeepAlive = std::shared_ptr<const AlignedBuffer>;

  HFSPlusJournalStream(const JournalVolume& volume, uint64_t area_start, uint64_t area_end, uint64_t position,
                       uint64_t end);
  ~HFSPlusJournalStream();
  HFSPlusJournalStream(const HFSPlusJournalStream&) = delete;
  HFSPlusJournalStream& operator=(const HFSPlusJournalStream&) = delete;

  uint64_t GetPosition() const { return position_; }
  uint64_t GetAreaLength() const { return area_end_ - area_start_; }
  // The next n bytes (n below the area's length); `keep` holds their memory.
  const uint8_t* Take(uint32_t n, KeepAlive& keep);
  void Skip(uint64_t n);

 private:
  struct Readers;
  void Move(uint64_t n);
  void Fill();
  // The length of the piece that starts at ring position `first`.
  uint64_t PieceLength(uint64_t first) const;
  std::shared_ptr<AlignedBuffer> TakeBuffer();
  // Queues reads of the pieces after the newest one queued (or after the
  // current piece), up to kReadAhead and the header's end.
  void ReadAhead();
  void DropReadAhead();

  // Piece buffers come back here when their last holder lets go, so the
  // pieces reuse a few buffers instead of faulting in fresh memory.
  struct PiecePool {
    std::mutex mutex;
    std::vector<std::unique_ptr<AlignedBuffer>> free;  // guarded by mutex
  };

  const JournalVolume& volume_;
  uint64_t area_start_;
  uint64_t area_end_;
  uint64_t position_;
  uint64_t end_;
  std::shared_ptr<PiecePool> pool_ = std::make_shared<PiecePool>();
  std::shared_ptr<AlignedBuffer> piece_;
  uint64_t piece_first_ = 0;  // the ring position of the piece's first byte
  uint64_t piece_length_ = 0;
  std::unique_ptr<Readers> readers_;  // null when the volume reads on one thread only
};

// Compares blocks' data checksums on a few worker threads (a bounded queue of
// batches; a stop waits for every batch queued; without threads the batches
// are compared on the adding thread). Each check carries an ordering key; the
// smallest key whose checksum does not match is kept. Add and Finish belong
// to one thread; FirstMismatch may be read at any time.
class HFSPlusChecksumVerifier {
 public:
  static constexpr uint64_t kNone = ~uint64_t{0};

  HFSPlusChecksumVerifier();
  ~HFSPlusChecksumVerifier();
  HFSPlusChecksumVerifier(const HFSPlusChecksumVerifier&) = delete;
  HFSPlusChecksumVerifier& operator=(const HFSPlusChecksumVerifier&) = delete;

  void Add(uint64_t key, const uint8_t* data, uint32_t length, uint32_t expected,
           const HFSPlusJournalStream::KeepAlive& keep);
  // Compares every check added so far and waits for them.
  void Finish();
  uint64_t FirstMismatch() const { return first_mismatch_.load(std::memory_order_acquire); }

  struct Check {
    uint64_t key;
    const uint8_t* data;
    uint32_t length;
    uint32_t expected;
  };
  struct Batch {
    std::vector<Check> checks;
    std::vector<HFSPlusJournalStream::KeepAlive> keep;
    uint64_t bytes = 0;
  };

 private:
  struct Workers;
  void Start();
  void Post();
  void Stop();

  std::atomic<uint64_t> first_mismatch_{kNone};
  std::unique_ptr<Batch> batch_;
  std::unique_ptr<Workers> workers_;
};

}  // namespace hfsplus
}  // namespace resizer
