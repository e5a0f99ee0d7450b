// The FAT chunk enumerator for images: the boot area, FATs and fixed root always, then the used clusters of the data
// area.
#include <algorithm>

#include "engine/chunk_enumerator.h"
#include "engine/engine_errors.h"
#include "fs/fat/fat16_processor.h"
#include "fs/fat/fat32_processor.h"
#include "fs/fat/fat_chunk_enumerator.h"

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x50100006;

// ---------------------------------------------------------------------------
// FatImageEnumerator
//
// Chunks of `chunk_sectors` sectors from the volume's start. Every sector
// before the data area is data; a sector of the data area is data when its
// cluster's bit is set in the used-cluster bitmap (its own copy). The runs of
// a chunk alternate data and holes and cover the chunk up to the volume's
// end. Not safe for concurrent use.
// ---------------------------------------------------------------------------
class FatImageEnumerator final : public ChunkEnumerator {
 public:
  FatImageEnumerator(uint32_t sector_size, uint32_t sectors_per_cluster, uint64_t data_start, uint64_t volume_sectors,
                     uint32_t chunk_clusters, const Bitmap& used)
      : sector_size_(sector_size),
        spc_(sectors_per_cluster),
        data_start_(data_start),
        volume_(volume_sectors),
        chunk_sectors_(uint64_t{chunk_clusters} * sectors_per_cluster),
        max_runs_(chunk_clusters + 4) {
    used_.Assign(used);
    position_ = 0;
    if (!HasData(0)) Next();
  }

  bool Next() override {
    for (uint64_t at = position_ + chunk_sectors_; at < volume_; at += chunk_sectors_) {
      if (HasData(at)) {
        position_ = at;
        return true;
      }
      // Skip to the chunk of the next used cluster.
      if (at >= data_start_) {
        const uint64_t c = (at - data_start_) / spc_;
        if (c >= used_.End()) return false;
        const uint32_t next = used_.FindNextSet(static_cast<uint32_t>(c), used_.End());
        if (next == kBitNotFound) return false;
        const uint64_t sector = data_start_ + uint64_t{next} * spc_;
        if (sector >= volume_) return false;
        const uint64_t chunk = sector / chunk_sectors_ * chunk_sectors_;
        if (chunk > at) at = chunk - chunk_sectors_;
      }
    }
    return false;
  }

  ChunkEnumerator& Seek(uint64_t sector) override {
    if (sector >= volume_) ThrowInternalError(1, kSiteFile, "Internal error: seek outside of the volume");
    position_ = sector / chunk_sectors_ * chunk_sectors_;
    return *this;
  }

  uint64_t GetPosition() const override { return position_; }

  uint32_t GetRuns(ChunkRun* runs) const override {
    const uint64_t end = std::min(volume_, position_ + chunk_sectors_);
    uint32_t n = 0;
    auto add = [&](uint64_t from, uint64_t to, bool data) {
      if (to <= from) return;
      if (n > 0 && (runs[n - 1].first_sector != kHoleSector) == data) {
        runs[n - 1].sector_count += static_cast<uint32_t>(to - from);
        return;
      }
      runs[n].first_sector = data ? from : kHoleSector;
      runs[n].sector_count = static_cast<uint32_t>(to - from);
      ++n;
    };
    uint64_t s = position_;
    if (s < data_start_) {
      const uint64_t to = std::min(end, data_start_);
      add(s, to, true);
      s = to;
    }
    while (s < end) {
      const uint64_t c = (s - data_start_) / spc_;
      const uint64_t to = std::min(end, data_start_ + (c + 1) * spc_);
      add(s, to, c < used_.End() && used_.Test(static_cast<uint32_t>(c)));
      s = to;
    }
    // A hole run's first sector is its own position for the callers that step over it.
    return n;
  }

  uint32_t GetUsedBytes() const override {
    std::vector<ChunkRun> runs(max_runs_);
    const uint32_t n = GetRuns(runs.data());
    uint64_t at = 0, last = 0;
    for (uint32_t i = 0; i < n; ++i) {
      at += runs[i].sector_count;
      if (runs[i].first_sector != kHoleSector) last = at;
    }
    return static_cast<uint32_t>(last * sector_size_);
  }

  uint32_t MaxRuns() const override { return max_runs_; }

 private:
  bool HasData(uint64_t at) const {
    if (at >= volume_) return false;
    const uint64_t end = std::min(volume_, at + chunk_sectors_);
    if (at < data_start_) return true;
    const uint64_t first = (at - data_start_) / spc_;
    const uint64_t last = (end - 1 - data_start_) / spc_ + 1;
    if (first >= used_.End()) return false;
    const uint32_t to = static_cast<uint32_t>(std::min<uint64_t>(last, used_.End()));
    return used_.FindNextSet(static_cast<uint32_t>(first), to) != kBitNotFound;
  }

  uint32_t sector_size_;
  uint32_t spc_;
  uint64_t data_start_;
  uint64_t volume_;
  uint64_t chunk_sectors_;
  uint32_t max_runs_;
  Bitmap used_;
  uint64_t position_ = 0;
};

}  // namespace

std::unique_ptr<ChunkEnumerator> FATProcessor::CreateChunkEnumerator(const Bitmap& used) {
  uint32_t chunk = chunk_size_;
  if (chunk == 0) chunk = std::max<uint32_t>(1, GetMaxIoBufferSize() / (sector_size_ * sectors_per_block_));
  return std::make_unique<FatImageEnumerator>(sector_size_, sectors_per_block_, data_start_, fs_size_, chunk, used);
}

}  // namespace resizer

namespace resizer {
std::unique_ptr<FATChunkEnumerator> FAT16Processor::CreateFATChunkEnumerator() { return nullptr; }
std::unique_ptr<FATChunkEnumerator> FAT32Processor::CreateFATChunkEnumerator() { return nullptr; }
}  // namespace resizer
