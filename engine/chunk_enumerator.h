// Chunk enumerators: walk a volume in fixed-size chunks of blocks and report which sector runs of each chunk hold data.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/bitmap.h"

namespace resizer {

// One run of a chunk: `first_sector` relative to the volume's start, or
// kHoleSector for a run without data; `sector_count` sectors.
struct ChunkRun {
  uint64_t first_sector = 0;
  uint32_t sector_count = 0;
};
constexpr uint64_t kHoleSector = UINT64_MAX;

// The interface. An enumerator starts on its first chunk that holds data and
// moves forward with Next or to any chunk with Seek; it never changes the
// volume. Made by FSProcessor::CreateChunkEnumerator; the caller owns it.
// Broken contracts (empty bitmap, unused or outside sector) raise the internal
// error 0x70001. Not safe for concurrent use.
class ChunkEnumerator {
 public:
  ChunkEnumerator() = default;
  virtual ~ChunkEnumerator();
  ChunkEnumerator(const ChunkEnumerator&) = delete;
  ChunkEnumerator& operator=(const ChunkEnumerator&) = delete;

  // Moves to the next chunk that holds data; false at the end (the position
  // then stays where it was).
  virtual bool Next() = 0;
  // Moves to the chunk that holds `sector` (relative to the volume's start).
  virtual ChunkEnumerator& Seek(uint64_t sector) = 0;
  // First sector of the current chunk.
  virtual uint64_t GetPosition() const = 0;
  // Fills `runs` with the current chunk's runs and returns their number. The
  // caller provides one record per block of a chunk (MaxRuns()).
  virtual uint32_t GetRuns(ChunkRun* runs) const = 0;
  // Bytes from the chunk's first sector to the end of its last data sector.
  virtual uint32_t GetUsedBytes() const = 0;
  // Gives the enumerator the chunk's data as read (`buffer` holds the bytes
  // from the chunk's first sector); it may change them (QueryFlag true) and
  // returns the byte count to store. The default changes nothing and answers
  // GetUsedBytes().
  virtual uint32_t PrepareData(void* buffer);
  // True when PrepareData changes the data, so the chunk must be stored as
  // PrepareData left it. False for the engine's own enumerators, true for the
  // FAT enumerators.
  virtual bool QueryFlag() const;
  // Room GetRuns needs, in records.
  virtual uint32_t MaxRuns() const = 0;
};

// The default enumerator over a used-block bitmap (its own copy).
// `chunk_blocks` blocks per chunk, never 0. An all-clear bitmap raises
// "Internal error: block bitmap is empty".
std::unique_ptr<ChunkEnumerator> MakeDefaultChunkEnumerator(uint32_t sector_size, uint32_t sectors_per_block,
                                                            uint32_t chunk_blocks, const Bitmap& used);

// The enumerator of unformatted space: every sector of `size_sectors` is data.
std::unique_ptr<ChunkEnumerator> MakeNoFSChunkEnumerator(uint32_t sector_size, uint32_t chunk_sectors,
                                                         uint64_t size_sectors);

}  // namespace resizer
