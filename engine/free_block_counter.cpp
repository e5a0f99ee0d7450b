// The check that a file system's claimed free-block count agrees with the allocation bitmap being built.
#include "engine/free_block_counter.h"

#include "engine/bit_array.h"

#include <orvik/error.h>

#include <algorithm>

namespace resizer {
namespace {

constexpr unsigned kSiteFile = 0x30200004;
constexpr int kInternal = 0x70001;

// Set bits of `bits` in positions [from, to) (both within one chunk, far below 2^32).
uint64_t CountSetBits(const uint8_t* bits, uint64_t from, uint64_t to) {
  return BitArrayCountSet(bits, static_cast<uint32_t>(from), static_cast<uint32_t>(to));
}

}  // namespace

FreeBlockCounter::FreeBlockCounter(uint32_t total, uint32_t free, uint32_t chunk_bits)
    : total_(total), used_(total - free), chunk_bits_(chunk_bits) {
  if (free > total) throw Common::Error(1, kSiteFile, kInternal, "Internal error: free block count too big");
}

void FreeBlockCounter::AddChunk(const uint8_t* bits) {
  const uint64_t p = position_;
  position_ += chunk_bits_;
  if (p >= total_) return;
  const uint64_t end = std::min<uint64_t>(total_ - p, chunk_bits_);  // bits of this chunk inside the volume
  if (p >= used_) {
    upper_ += CountSetBits(bits, 0, end);
    return;
  }
  const uint64_t split = std::min<uint64_t>(used_ - p, end);
  lower_ += CountSetBits(bits, 0, split);
  upper_ += CountSetBits(bits, split, end);
}

uint32_t FreeBlockCounter::Finish() const {
  if (position_ < total_) throw Common::Error(2, kSiteFile, kInternal, "Internal error: incomplete bitmap");
  if (lower_ + upper_ != used_)
    throw Common::Error(3, kSiteFile, kInternal, "Internal error: incorrect free block count");
  return static_cast<uint32_t>(used_ + upper_);
}

}  // namespace resizer
