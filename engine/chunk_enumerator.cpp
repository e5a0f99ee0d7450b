// The default chunk enumerator over a used-block bitmap and the enumerator of unformatted space.
#include "engine/chunk_enumerator.h"

#include "engine/engine_errors.h"

#include <algorithm>

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x31000006;

// Chunks of `chunk_` blocks over its own copy of the used-block bitmap; the
// position is always the first block of the current chunk.
class DefaultChunkEnumerator final : public ChunkEnumerator {
 public:
  DefaultChunkEnumerator(uint32_t sector_size, uint32_t sectors_per_block, uint32_t chunk, const Bitmap& used)
      : sector_size_(sector_size), sectors_per_block_(sectors_per_block), chunk_(chunk), used_(used) {
    if (chunk_ == 0 || sectors_per_block_ == 0) ThrowInternalError(1, kSiteFile, "Internal error: invalid chunk size");
    uint32_t first = used_.FindNextSet(0, used_.End());
    if (first == kBitNotFound) ThrowInternalError(2, kSiteFile, "Internal error: block bitmap is empty");
    position_ = RoundDown(first);
  }

  bool Next() override {
    const uint64_t from = uint64_t{position_} + chunk_;
    if (from >= used_.End()) return false;
    uint32_t next = used_.FindNextSet(static_cast<uint32_t>(from), used_.End());
    if (next == kBitNotFound) return false;
    position_ = RoundDown(next);
    return true;
  }

  ChunkEnumerator& Seek(uint64_t sector) override {
    const uint64_t block64 = sector / sectors_per_block_;
    bool ok = false;
    if (block64 < used_.End()) {
      const uint32_t block = static_cast<uint32_t>(block64);
      if (used_.Test(block)) {
        ok = true;
      } else if (block % chunk_ == 0) {
        const uint64_t end = std::min<uint64_t>(uint64_t{block} + chunk_, used_.End());
        ok = used_.FindNextSet(block, static_cast<uint32_t>(end)) != kBitNotFound;
      }
      if (ok) position_ = RoundDown(block);
    }
    if (!ok) ThrowInternalError(3, kSiteFile, "Internal error: attempt to map unused sector");
    return *this;
  }

  uint64_t GetPosition() const override { return uint64_t{position_} * sectors_per_block_; }

  uint32_t GetRuns(ChunkRun* runs) const override {
    const uint32_t end = ChunkEnd();
    uint32_t n = 0;
    uint32_t block = position_;
    while (block < end) {
      if (used_.Test(block)) {
        uint32_t stop = block + 1;
        while (stop < end && used_.Test(stop)) ++stop;
        runs[n++] = {uint64_t{block} * sectors_per_block_, (stop - block) * sectors_per_block_};
        block = stop;
      } else {
        uint32_t next = used_.FindNextSet(block, end);
        if (next == kBitNotFound) break;  // no trailing hole
        runs[n++] = {kHoleSector, (next - block) * sectors_per_block_};
        block = next;
      }
    }
    return n;
  }

  uint32_t GetUsedBytes() const override {
    uint32_t last = ChunkEnd();
    while (last > position_ && !used_.Test(last - 1)) --last;
    return sector_size_ * (last - position_) * sectors_per_block_;
  }

  uint32_t MaxRuns() const override { return chunk_; }

 private:
  uint32_t RoundDown(uint32_t block) const { return block - block % chunk_; }
  // One past the last block of the current chunk that the bitmap covers.
  uint32_t ChunkEnd() const {
    return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{position_} + chunk_, used_.End()));
  }

  uint32_t sector_size_;
  uint32_t sectors_per_block_;
  uint32_t chunk_;
  uint32_t position_ = 0;
  Bitmap used_;
};

// Every sector of the area is data.
class NoFSChunkEnumerator final : public ChunkEnumerator {
 public:
  NoFSChunkEnumerator(uint32_t sector_size, uint32_t chunk, uint64_t size)
      : sector_size_(sector_size), chunk_(chunk), size_(size) {
    if (chunk_ == 0) ThrowInternalError(4, kSiteFile, "Internal error: invalid chunk size");
  }

  bool Next() override {
    if (position_ + chunk_ < size_) {
      position_ += chunk_;
      return true;
    }
    return false;
  }

  ChunkEnumerator& Seek(uint64_t sector) override {
    if (sector >= size_) ThrowInternalError(5, kSiteFile, "Internal error: attempt to map sector ouside of partition");
    position_ = sector - sector % chunk_;
    return *this;
  }

  uint64_t GetPosition() const override { return position_; }

  uint32_t GetRuns(ChunkRun* runs) const override {
    runs[0] = {position_, Length()};
    return 1;
  }

  uint32_t GetUsedBytes() const override { return sector_size_ * Length(); }
  uint32_t MaxRuns() const override { return 1; }

 private:
  uint32_t Length() const { return static_cast<uint32_t>(std::min<uint64_t>(size_ - position_, chunk_)); }

  uint32_t sector_size_;
  uint32_t chunk_;
  uint64_t size_;
  uint64_t position_ = 0;
};

}  // namespace

ChunkEnumerator::~ChunkEnumerator() = default;

uint32_t ChunkEnumerator::PrepareData(void*) { return GetUsedBytes(); }

bool ChunkEnumerator::QueryFlag() const { return false; }

std::unique_ptr<ChunkEnumerator> MakeDefaultChunkEnumerator(uint32_t sector_size, uint32_t sectors_per_block,
                                                            uint32_t chunk_blocks, const Bitmap& used) {
  return std::make_unique<DefaultChunkEnumerator>(sector_size, sectors_per_block, chunk_blocks, used);
}

std::unique_ptr<ChunkEnumerator> MakeNoFSChunkEnumerator(uint32_t sector_size, uint32_t chunk_sectors,
                                                         uint64_t size_sectors) {
  return std::make_unique<NoFSChunkEnumerator>(sector_size, chunk_sectors, size_sectors);
}

}  // namespace resizer
