// The check that a file system's claimed free-block count agrees with the allocation bitmap being built.
#pragma once

#include <cstdint>

namespace resizer {

// Fed a volume's allocation bitmap chunk by chunk, in order, checks it against
// the free count the file system claims. Blocks [0, used) with used = total -
// free are the "lower" part, [used, total) the "upper" part; Finish checks
// that the bitmap holds exactly `used` set bits and returns used plus the set
// bits of the upper part, which is the smallest block count that still holds
// every used block when the used ones were packed below `used`.
//
// Bits are numbered least significant first within each byte. Not safe for
// concurrent use.
class FreeBlockCounter {
 public:
  // Throws "Internal error: free block count too big" when free > total.
  FreeBlockCounter(uint32_t total, uint32_t free, uint32_t chunk_bits);

  // Counts the next chunk: `bits` holds at least chunk_bits bits (only the
  // bits below the total are looked at).
  void AddChunk(const uint8_t* bits);

  // Throws "Internal error: incomplete bitmap" when fewer than `total` bits
  // were fed and "Internal error: incorrect free block count" when the set
  // bits differ from total - free; else returns used + the upper set bits.
  uint32_t Finish() const;

 private:
  uint32_t total_;
  uint32_t used_;
  uint32_t chunk_bits_;
  uint64_t lower_ = 0;     // set bits in [0, used)
  uint64_t upper_ = 0;     // set bits in [used, total)
  uint64_t position_ = 0;  // bits fed so far (64-bit: never wraps)
};

}  // namespace resizer
