// The FAT chunk enumerators: images that store the FAT copy in use as generated and the data clusters along their
// chains.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "engine/bitmap.h"
#include "engine/chunk_enumerator.h"
#include "engine/number_array.h"

namespace resizer {

// ---------------------------------------------------------------------------
// FATChunkEnumerator
//
// The chunks of a FAT volume's image, in image order: the reserved area in
// chunks of the chunk size; the FAT copy in use (the others are skipped),
// whose bytes FillFAT generates from the chains kept in the image; the fixed
// root directory region; then one chunk per block of up to k clusters of one
// chain, in ascending order of the blocks' first clusters, each block's
// clusters in chain order. Entries of left-out files read as deleted (0xE5)
// and the bytes past a file's end in its last cluster are not stored.
//
// Built by FATProcessor::CreateChunkEnumerator, which owns the geometry and
// bitmaps it moves in. Not safe for concurrent use.
// ---------------------------------------------------------------------------
class FATChunkEnumerator : public ChunkEnumerator {
 public:
  struct Geometry {
    uint32_t sector_size = 512;
    uint32_t sectors_per_cluster = 1;
    uint32_t chunk_clusters = 1;  // k
    uint64_t reserved_end = 0;    // = reserved sectors
    uint64_t fat_in_use_start = 0;
    uint64_t fat_in_use_end = 0;
    uint64_t fats_end = 0;  // the fixed root starts here
    uint64_t data_start = 0;
    uint32_t clusters = 0;
  };
  using Pair = std::pair<uint32_t, uint32_t>;
  struct Deleted {
    uint64_t sector;
    uint32_t index;
  };

  FATChunkEnumerator(const Geometry& g, Bitmap&& block_starts, Bitmap&& continuing, std::vector<Pair>&& next_block,
                     std::vector<Pair>&& next_cluster, std::vector<Deleted>&& deleted, const std::vector<uint32_t>& tails);

  bool Next() override;
  ChunkEnumerator& Seek(uint64_t sector) override;
  uint64_t GetPosition() const override { return position_; }
  uint32_t GetRuns(ChunkRun* runs) const override;
  uint32_t GetUsedBytes() const override;
  uint32_t PrepareData(void* buffer) override;
  bool QueryFlag() const override { return true; }
  uint32_t MaxRuns() const override { return g_.chunk_clusters + 1; }

  // The FAT bytes [offset, offset + length) of the copy in use, entries 0 and
  // 1 excepted (they keep what was read from the disk).
  virtual void FillFAT(uint64_t offset, uint32_t length, uint8_t* destination) const = 0;

  // The FAT entry the image shows for cluster number n >= 2 (28-bit form).
  uint32_t GetImageFATEntry(uint32_t n) const;
  // The cluster after `b` in image order.
  uint32_t GetNextImageBlock(uint32_t b) const;
  uint32_t block_count() const;

 protected:
  uint32_t ChainEnd32() const { return 0x0FFFFFFFu; }
  Geometry g_;

 private:
  uint32_t ClustersOfBlock(uint32_t b) const;
  uint32_t TailOf(uint32_t b);

  uint64_t position_ = 0;
  Bitmap block_starts_;
  Bitmap continuing_;
  std::vector<Pair> next_block_;
  std::vector<Pair> next_cluster_;
  std::vector<Deleted> deleted_;
  NumberArray tails_;
  uint32_t cache_block_ = 0;   // chain ends counted below this block start
  uint32_t cache_count_ = 0;
};

}  // namespace resizer
