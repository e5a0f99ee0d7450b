// The allocation file's mover: loading the bitmap, finding free runs, the free count and writing changed allocation blocks back.
#include "fs/hfsplus/volume/hfsplus_allocation_file.h"

#include "engine/engine_errors.h"

#include <algorithm>

namespace resizer {
namespace hfsplus {

namespace {
// Holds the volume's used-block bitmap in memory beside a second copy, the state last read from or
// written to the volume. Load fills both and has to run before the other methods, which index the
// bitmap directly. Searching and marking work on the first copy alone, and Relocate compares the
// two to find the allocation blocks to write.
constexpr unsigned kSiteFile = 0x70100082;
}  // namespace

AllocationFile::AllocationFile(HFSPlusRawVolumeManipulator& manipulator, uint8_t* fork_record)
    : SpecialFile(kAllocationFileId, manipulator, fork_record), total_blocks_(manipulator.GetTotalBlocks()) {}

void AllocationFile::Load() {
  // Summed in 64 bits, as adding 7 to a count near 2^32 would wrap. 4097 blocks give 513 bytes.
  const uint32_t bytes = static_cast<uint32_t>((uint64_t{total_blocks_} + 7) / 8);
  if (uint64_t{GetCurrentExtents().GetBlockCount()} * manipulator().GetBlockSize() < bytes)
    ThrowInternalError(1, kSiteFile, "Internal error: Special file of the volume is corrupted");
  bits_.assign(bytes, 0);
  manipulator().ReadForkBytes(GetCurrentExtents(), 0, bytes, bits_.data());
  loaded_ = bits_;
}

bool AllocationFile::IsUsed(uint32_t block) const {
  // A block past the end reads as not used, so scans have to stop at total_blocks_ themselves.
  // Block 10 is mask 0x20 of byte 1.
  return block < total_blocks_ && (bits_[block / 8] & (0x80u >> (block % 8))) != 0;
}

void AllocationFile::MarkUsed(uint32_t start, uint32_t count, bool used) {
  if (uint64_t{start} + count > total_blocks_) ThrowInternalError(2, kSiteFile, "Internal error: Extent is corrupted");
  for (uint32_t b = start; b < start + count; ++b) {
    const uint8_t bit = static_cast<uint8_t>(0x80u >> (b % 8));
    bits_[b / 8] = static_cast<uint8_t>(used ? bits_[b / 8] | bit : bits_[b / 8] & ~bit);
  }
}

uint32_t AllocationFile::FindNextClear(uint32_t from) const {
  for (uint32_t b = from; b < total_blocks_; ++b) {
    // Skips a fully used byte: 7 here and 1 from the loop. A partial last byte goes bit by bit.
    if (b % 8 == 0 && bits_[b / 8] == 0xFF && b + 8 <= total_blocks_) {
      b += 7;
      continue;
    }
    if (!IsUsed(b)) return b;
  }
  return total_blocks_;
}

uint32_t AllocationFile::GetFreeBlockCount() const {
  uint32_t used = 0;
  for (uint32_t i = 0; i < total_blocks_ / 8; ++i) used += static_cast<uint32_t>(__builtin_popcount(bits_[i]));
  // The tail is counted by block, so spare bits after the last block never count as used. For 20
  // blocks these are 16 to 19.
  for (uint32_t b = total_blocks_ / 8 * 8; b < total_blocks_; ++b) used += IsUsed(b);
  return total_blocks_ - used;
}

// One free run of `count` blocks from the hint on, then from block 0; else
// the free runs in order until they add up.
std::vector<AllocationFile::Run> AllocationFile::FindRuns(uint32_t count, uint32_t hint) const {
  if (count == 0) return {};
  std::vector<Run> pieces;
  uint64_t pieced = 0;
  const uint32_t starts[2] = {std::min(hint, total_blocks_), 0u};
  for (int pass = 0; pass < 2; ++pass) {
    const uint32_t from = starts[pass];
    for (uint32_t b = FindNextClear(from); b < total_blocks_;) {
      uint32_t e = b;
      while (e < total_blocks_ && !IsUsed(e) && e - b < count) ++e;
      if (e - b == count) return {Run{b, count}};
      // Pieces are gathered only from block 0 on, so no run is taken twice. With just 10-12 and
      // 20-28 free, a count of 12 gives {10, 3} and {20, 9}. The scan continues once they add up,
      // since a later single run still wins.
      if (pass == 1 && pieced < count) {
        const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(e - b, count - pieced));
        pieces.push_back({b, take});
        pieced += take;
      }
      b = FindNextClear(e);
    }
  }
  if (pieced < count) ThrowInternalError(3, kSiteFile, "Internal error: Destination volume is too low");
  return pieces;
}

void AllocationFile::Relocate() {
  const uint32_t block_size = manipulator().GetBlockSize();
  for (size_t at = 0; at < bits_.size(); at += block_size) {
    const size_t n = std::min<size_t>(block_size, bits_.size() - at);
    if (std::equal(bits_.begin() + at, bits_.begin() + at + n, loaded_.begin() + at)) continue;
    manipulator().WriteForkBytes(GetCurrentExtents(), at, static_cast<uint32_t>(n), bits_.data() + at);
  }
  // Taken after the last write, so a repeated call writes only newer changes.
  loaded_ = bits_;
}

}  // namespace hfsplus
}  // namespace resizer
