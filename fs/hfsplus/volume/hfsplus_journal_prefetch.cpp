// HFS+ journal prefetch: the ring's sequential piece reader and the data-checksum verifier on a few worker threads.
#include "fs/hfsplus/volume/hfsplus_journal_prefetch.h"

#include "fs/hfsplus/volume/hfsplus_journal_format.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <system_error>
#include <thread>

namespace resizer {
namespace hfsplus {

// ---- stream ----

namespace {
constexpr unsigned kMaxReaders = 3;
}  // namespace

// The read-ahead threads and the pieces queued for them in ring order, the
// piece Fill wants next first. A thread takes the oldest piece not yet
// started; a piece dropped while it is read keeps its buffer (shared with
// the thread) until the read ends. Every field but `threads` is guarded by
// mutex.
struct HFSPlusJournalStream::Readers {
  struct Piece {
    uint64_t first = 0;
    uint64_t length = 0;
    std::shared_ptr<AlignedBuffer> buffer;
    bool started = false;
    bool done = false;
    std::exception_ptr error;
  };
  std::mutex mutex;
  std::condition_variable queued;    // a piece was queued, or the end was asked for
  std::condition_variable finished;  // a piece was read
  std::deque<std::shared_ptr<Piece>> pieces;
  bool ending = false;
  std::vector<std::thread> threads;

  void Serve(const JournalVolume& volume) {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      std::shared_ptr<Piece> piece;
      queued.wait(lock, [&] {
        if (ending) return true;
        for (const std::shared_ptr<Piece>& p : pieces)
          if (!p->started) return true;
        return false;
      });
      if (ending) return;
      for (const std::shared_ptr<Piece>& p : pieces)
        if (!p->started) {
          piece = p;
          break;
        }
      piece->started = true;
      lock.unlock();
      std::exception_ptr error;
      try {
        volume.read(piece->first / volume.sector_size, static_cast<uint32_t>(piece->length / volume.sector_size),
                    piece->buffer->Get());
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      piece->error = error;
      piece->done = true;
      finished.notify_all();
    }
  }
};

HFSPlusJournalStream::HFSPlusJournalStream(const JournalVolume& volume, uint64_t area_start, uint64_t area_end,
                                           uint64_t position, uint64_t end)
    : volume_(volume), area_start_(area_start), area_end_(area_end), position_(position), end_(end) {
  if (!(area_start <= position && position < area_end)) journal_error::HeaderCorrupted(1);
  if (!volume.reads_concurrently || std::thread::hardware_concurrency() < 2) return;
  readers_ = std::make_unique<Readers>();
  try {
    for (unsigned i = 0; i < kMaxReaders; ++i)
      readers_->threads.emplace_back([this] { readers_->Serve(volume_); });
  } catch (const std::system_error&) {
    // Fewer readers than asked for; with none, Fill reads on the walk's thread.
  }
  if (readers_->threads.empty()) readers_.reset();
}

HFSPlusJournalStream::~HFSPlusJournalStream() {
  if (readers_ == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(readers_->mutex);
    readers_->ending = true;
  }
  readers_->queued.notify_all();
  for (std::thread& t : readers_->threads) t.join();
}

void HFSPlusJournalStream::Move(uint64_t n) {
  // NOTE: n stays below the area's length (the walk bounds every transaction
  // by it), so one subtraction wraps it.
  if (GetAreaLength() <= n) journal_error::BufferTooSmall(2);
  position_ += n;
  if (position_ >= area_end_) position_ = area_start_ + (position_ - area_end_);
}

uint64_t HFSPlusJournalStream::PieceLength(uint64_t first) const {
  const uint32_t ss = volume_.sector_size;
  if (first % ss != 0) journal_error::BufferCorrupted(5);
  // Up to the header's end when it lies ahead in this stretch (rounded up to a
  // sector when it is not on one: the walk then never meets it and runs on).
  uint64_t length = std::min<uint64_t>(kPiece, area_end_ - first);
  if (end_ > first && end_ - first < length) length = (end_ - first + ss - 1) / ss * ss;
  length = std::min<uint64_t>(length, area_end_ - first);
  if (length == 0 || length % ss != 0) journal_error::BufferCorrupted(5);
  return length;
}

std::shared_ptr<AlignedBuffer> HFSPlusJournalStream::TakeBuffer() {
  std::unique_ptr<AlignedBuffer> buffer;
  {
    std::lock_guard<std::mutex> lock(pool_->mutex);
    if (!pool_->free.empty()) {
      buffer = std::move(pool_->free.back());
      pool_->free.pop_back();
    }
  }
  if (buffer == nullptr) {
    buffer = std::make_unique<AlignedBuffer>();
    buffer->Allocate(kPiece, volume_.sector_size);
  }
  std::shared_ptr<PiecePool> pool = pool_;
  return std::shared_ptr<AlignedBuffer>(buffer.release(), [pool](AlignedBuffer* b) {
    std::unique_ptr<AlignedBuffer> owned(b);
    try {
      std::lock_guard<std::mutex> lock(pool->mutex);
      pool->free.push_back(std::move(owned));
    } catch (...) {
      // Without room in the list the buffer is simply freed.
    }
  });
}

void HFSPlusJournalStream::ReadAhead() {
  if (readers_ == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(readers_->mutex);
    std::deque<std::shared_ptr<Readers::Piece>>& pieces = readers_->pieces;
    uint64_t next = pieces.empty() ? piece_first_ + piece_length_ : pieces.back()->first + pieces.back()->length;
    while (pieces.size() < kReadAhead) {
      if (next == area_end_) next = area_start_;
      // Nothing past the header's end is read ahead.
      if (next == end_) break;
      auto piece = std::make_shared<Readers::Piece>();
      piece->first = next;
      piece->length = PieceLength(next);
      piece->buffer = TakeBuffer();
      pieces.push_back(piece);
      next += piece->length;
    }
  }
  readers_->queued.notify_all();
}

void HFSPlusJournalStream::DropReadAhead() {
  if (readers_ == nullptr) return;
  std::lock_guard<std::mutex> lock(readers_->mutex);
  readers_->pieces.clear();
}

void HFSPlusJournalStream::Fill() {
  const uint32_t ss = volume_.sector_size;
  const uint64_t length = PieceLength(position_);
  piece_.reset();
  if (readers_ != nullptr) {
    std::shared_ptr<Readers::Piece> ahead;
    {
      std::unique_lock<std::mutex> lock(readers_->mutex);
      std::deque<std::shared_ptr<Readers::Piece>>& pieces = readers_->pieces;
      // A skip may have passed some of the pieces read ahead.
      while (!pieces.empty() && pieces.front()->first != position_) pieces.pop_front();
      if (!pieces.empty()) {
        // Left in the queue until read, so a reader can still start it.
        ahead = pieces.front();
        readers_->finished.wait(lock, [&] { return ahead->done; });
        pieces.pop_front();
      }
    }
    if (ahead != nullptr) {
      if (ahead->error) std::rethrow_exception(ahead->error);
      piece_ = std::move(ahead->buffer);
      piece_first_ = position_;
      piece_length_ = ahead->length;
      ReadAhead();
      return;
    }
  }
  std::shared_ptr<AlignedBuffer> piece = TakeBuffer();
  volume_.read(position_ / ss, static_cast<uint32_t>(length / ss), piece->Get());
  piece_ = std::move(piece);
  piece_first_ = position_;
  piece_length_ = length;
  ReadAhead();
}

const uint8_t* HFSPlusJournalStream::Take(uint32_t n, KeepAlive& keep) {
  if (GetAreaLength() <= n) journal_error::BufferTooSmall(4);
  auto held = [&]() -> uint64_t {
    if (piece_ == nullptr || position_ < piece_first_ || position_ >= piece_first_ + piece_length_) return 0;
    return piece_first_ + piece_length_ - position_;
  };
  if (held() == 0) Fill();
  if (held() >= n) {
    const uint8_t* p = piece_->Get() + (position_ - piece_first_);
    keep = piece_;
    Move(n);
    return p;
  }
  // Across pieces or the ring's end: gathered into a buffer of its own.
  auto own = std::make_shared<AlignedBuffer>();
  own->Allocate(n, volume_.sector_size);
  uint32_t done = 0;
  while (done < n) {
    if (held() == 0) Fill();
    const uint32_t part = static_cast<uint32_t>(std::min<uint64_t>(held(), n - done));
    std::memcpy(own->Get() + done, piece_->Get() + (position_ - piece_first_), part);
    done += part;
    Move(part);
  }
  keep = own;
  return own->Get();
}

void HFSPlusJournalStream::Skip(uint64_t n) { Move(n); }

// ---- verifier ----

namespace {

constexpr uint64_t kBatchBytes = 1u << 20;
constexpr size_t kQueuedBatches = 8;
// A few workers keep up with the read: more only take processor time from
// the thread that reads.
constexpr unsigned kMaxWorkers = 4;

using Batch = HFSPlusChecksumVerifier::Batch;
using Check = HFSPlusChecksumVerifier::Check;

// Keeps the smallest mismatching key.
void Record(std::atomic<uint64_t>& first_mismatch, uint64_t key) {
  uint64_t seen = first_mismatch.load(std::memory_order_relaxed);
  while (key < seen && !first_mismatch.compare_exchange_weak(seen, key, std::memory_order_acq_rel)) {
  }
}

void CompareBatch(const Batch& batch, std::atomic<uint64_t>& first_mismatch) {
  const std::vector<Check>& checks = batch.checks;
  for (size_t i = 0; i < checks.size();) {
    // A mismatch of a smaller key already decides the walk.
    if (first_mismatch.load(std::memory_order_relaxed) < checks[i].key) return;
    const uint32_t n = checks[i].length;
    if (i + 4 <= checks.size() && checks[i + 1].length == n && checks[i + 2].length == n &&
        checks[i + 3].length == n) {
      const uint8_t* const bytes[4] = {checks[i].data, checks[i + 1].data, checks[i + 2].data, checks[i + 3].data};
      uint32_t sums[4];
      CalculateJournalChecksums4(bytes, n, sums);
      for (int k = 0; k < 4; ++k)
        if (sums[k] != checks[i + k].expected) return Record(first_mismatch, checks[i + k].key);
      i += 4;
      continue;
    }
    if (CalculateJournalChecksum(checks[i].data, n) != checks[i].expected) return Record(first_mismatch, checks[i].key);
    ++i;
  }
}

}  // namespace

// The workers and their bounded queue of batches. Every field is guarded by mutex.
struct HFSPlusChecksumVerifier::Workers {
  std::mutex mutex;
  std::condition_variable work;   // a batch was queued, or the end was asked for
  std::condition_variable space;  // a batch was taken
  std::deque<std::unique_ptr<Batch>> queue;
  bool ending = false;
  std::vector<std::thread> threads;
};

HFSPlusChecksumVerifier::HFSPlusChecksumVerifier() = default;

HFSPlusChecksumVerifier::~HFSPlusChecksumVerifier() { Stop(); }

void HFSPlusChecksumVerifier::Add(uint64_t key, const uint8_t* data, uint32_t length, uint32_t expected,
                                  const HFSPlusJournalStream::KeepAlive& keep) {
  if (batch_ == nullptr) batch_ = std::make_unique<Batch>();
  batch_->checks.push_back({key, data, length, expected});
  if (batch_->keep.empty() || batch_->keep.back() != keep) batch_->keep.push_back(keep);
  batch_->bytes += length;
  if (batch_->bytes >= kBatchBytes) Post();
}

void HFSPlusChecksumVerifier::Start() {
  workers_ = std::make_unique<Workers>();
  const unsigned n = std::max(1u, std::min(kMaxWorkers, std::thread::hardware_concurrency()));
  Workers& w = *workers_;
  try {
    for (unsigned i = 0; i < n; ++i)
      w.threads.emplace_back([&w, this] {
        std::unique_lock<std::mutex> lock(w.mutex);
        for (;;) {
          w.work.wait(lock, [&] { return w.ending || !w.queue.empty(); });
          if (w.queue.empty()) return;
          std::unique_ptr<Batch> batch = std::move(w.queue.front());
          w.queue.pop_front();
          w.space.notify_one();
          lock.unlock();
          CompareBatch(*batch, first_mismatch_);
          batch.reset();
          lock.lock();
        }
      });
  } catch (const std::system_error&) {
    // Fewer workers than asked for; with none, Post compares on this thread.
  }
}

void HFSPlusChecksumVerifier::Post() {
  if (batch_ == nullptr || batch_->checks.empty()) return;
  if (workers_ == nullptr) Start();
  Workers& w = *workers_;
  if (w.threads.empty()) {
    CompareBatch(*batch_, first_mismatch_);
    batch_.reset();
    return;
  }
  std::unique_lock<std::mutex> lock(w.mutex);
  w.space.wait(lock, [&] { return w.queue.size() < kQueuedBatches; });
  w.queue.push_back(std::move(batch_));
  w.work.notify_one();
}

void HFSPlusChecksumVerifier::Stop() {
  if (workers_ == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(workers_->mutex);
    workers_->ending = true;
  }
  workers_->work.notify_all();
  for (std::thread& t : workers_->threads) t.join();
  workers_.reset();
}

void HFSPlusChecksumVerifier::Finish() {
  Post();
  Stop();
}

}  // namespace hfsplus
}  // namespace resizer
