// The FAT chunk enumerators: images that store the FAT copy in use as generated and the data clusters along their
// chains.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "engine/bitmap.h"
#include "engine/chunk_enumerator.h"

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
// The layout an enumerator walks, in sectors from the volume's start.
struct FATChunkEnumeratorGeometry {
  uint32_t sector_size = 512;
  uint32_t sectors_per_cluster = 1;
  uint32_t chunk_clusters = 1;  // k: clusters per block
  uint64_t reserved_end = 0;    // = reserved sectors
  uint64_t fat_in_use_start = 0;
  uint64_t fat_in_use_end = 0;
  uint64_t fats_end = 0;  // the fixed root starts here
  uint64_t data_start = 0;
  uint32_t clusters = 0;
  // FAT32: the FSInfo sector and its backup (0: none); their free count and
  // next-free hint are rewritten for the clusters the image holds.
  uint64_t fsinfo_sector = 0;
  uint64_t fsinfo_backup = 0;
};

class FATChunkEnumerator : public ChunkEnumerator {
 public:
  using Geometry = FATChunkEnumeratorGeometry;
  // (cluster index, cluster index) or (cluster index, bytes).
  using Pair = std::pair<uint32_t, uint32_t>;

  // `image`: the clusters stored; `block_starts`: their blocks' first
  // clusters; `chain_ends`: the last cluster of every chain; `chain_next`:
  // the chain steps that do not go to the next image cluster, sorted;
  // `deleted`: byte positions of entries shown deleted, sorted; `tails`:
  // (chain end cluster, bytes past the file's end), sorted.
  FATChunkEnumerator(const Geometry& g, Bitmap&& image, Bitmap&& block_starts, Bitmap&& chain_ends,
                     std::vector<Pair>&& chain_next, std::vector<uint64_t>&& deleted, std::vector<Pair>&& tails);

  bool Next() override;
  ChunkEnumerator& Seek(uint64_t sector) override;
  uint64_t GetPosition() const override { return position_; }
  uint32_t GetRuns(ChunkRun* runs) const override;
  uint32_t GetUsedBytes() const override;
  uint32_t PrepareData(void* buffer) override;
  bool QueryFlag() const override { return true; }
  uint32_t MaxRuns() const override { return g_.chunk_clusters + 1; }

  // Generates the FAT bytes [offset, offset + length) of the copy in use
  // into `destination`; the bytes of entries 0 and 1 keep what was read.
  virtual void FillFAT(uint64_t offset, uint32_t length, uint8_t* destination) const = 0;

  // The FAT entry the image shows for cluster number n (28-bit form): 0
  // outside the image, 0x0FFFFFFF at a chain's end, else the next cluster + 2.
  uint32_t GetImageFATEntry(uint32_t n) const;

 protected:
  Geometry g_;

 private:
  enum class Region { kReserved, kFat, kOtherFat, kRoot, kData };
  Region RegionOf(uint64_t sector) const;
  // The chain successor of image cluster i (not a chain end).
  uint32_t ChainNext(uint32_t i) const;
  // The clusters of the block starting at b, in chain order; their number.
  uint32_t BlockClusters(uint32_t b, uint32_t* clusters) const;
  uint32_t TailOf(uint32_t end_cluster) const;
  bool FirstBlockFrom(uint32_t from);
  void ApplyDeleted(uint64_t from, uint64_t bytes, uint8_t* at) const;
  void PatchFSInfo(uint64_t sector, uint8_t* at) const;

  uint64_t chunk_sectors_ = 0;
  uint64_t position_ = 0;
  uint32_t block_ = 0;  // the current block's first cluster (data area)
  Bitmap image_;
  Bitmap block_starts_;
  Bitmap chain_ends_;
  std::vector<Pair> chain_next_;
  std::vector<uint64_t> deleted_;
  std::vector<Pair> tails_;
};

// A new enumerator of `bits`-wide FAT entries (12, 16 or 32).
std::unique_ptr<ChunkEnumerator> CreateFATChunkEnumerator(uint32_t bits, const FATChunkEnumerator::Geometry& g,
                                                          Bitmap&& image, Bitmap&& starts, Bitmap&& ends,
                                                          std::vector<FATChunkEnumerator::Pair>&& chain_next,
                                                          std::vector<uint64_t>&& deleted,
                                                          std::vector<FATChunkEnumerator::Pair>&& tails);

}  // namespace resizer
