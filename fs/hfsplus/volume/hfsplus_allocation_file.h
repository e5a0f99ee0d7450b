// The allocation file's mover: the volume's used-block bitmap as the allocation file holds it, block allocation for growing forks, the free count and the write-back.
#pragma once

#include "fs/hfsplus/volume/hfsplus_metadata_file.h"

#include <cstdint>
#include <vector>

namespace resizer {
namespace hfsplus {

// One bit per volume block, most significant bit of byte 0 for block 0, as
// the allocation file (id 6) stores it. Load reads it through the present
// extents (the caller loads the overflow extents first); Relocate writes back
// only the allocation blocks whose bytes changed. Not safe for concurrent use.
class AllocationFile : public SpecialFile {
 public:
  AllocationFile(HFSPlusRawVolumeManipulator& manipulator, uint8_t* fork_record);

  // Reads the bitmap; a fork too short for the volume's blocks raises
  // "Internal error: Special file of the volume is corrupted".
  void Load();
  bool IsUsed(uint32_t block) const;
  void MarkUsed(uint32_t start, uint32_t count, bool used);
  // `count` blocks for a fork, first fit from `hint` on (then from block 0),
  // one run when one run is free, else the fewest pieces found in order.
  // Each piece is passed to `take` and marked used. Too few free blocks
  // raise "Internal error: Destination volume is too low" before any is taken.
  template <class Take>
  void AllocateForFork(uint32_t count, uint32_t hint, Take take);
  uint32_t GetFreeBlockCount() const;
  // The first free block from `from` on; the block count when none is free.
  uint32_t FindNextClear(uint32_t from) const;
  bool IsChanged() const { return bits_ != loaded_; }

  void Relocate() override;

 private:
  struct Run {
    uint32_t start, count;
  };
  std::vector<Run> FindRuns(uint32_t count, uint32_t hint) const;

  uint32_t total_blocks_;
  std::vector<uint8_t> bits_;
  std::vector<uint8_t> loaded_;
};

template <class Take>
void AllocationFile::AllocateForFork(uint32_t count, uint32_t hint, Take take) {
  for (const Run& r : FindRuns(count, hint)) {
    MarkUsed(r.start, r.count, true);
    take(r.start, r.count);
  }
}

}  // namespace hfsplus
}  // namespace resizer
