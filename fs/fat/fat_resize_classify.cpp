// FAT resize phase 2: every destination cluster classified by the source data under it on the same disk (bad, kept in
// place, free), and whether the copy is constrained by unread source data.
#include "engine/engine_errors.h"
#include "fs/fat/fat_resizer.h"

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x50100063;

}  // namespace

void FatResizer::ClassifyClusters() {
  const uint32_t clusters = new_.block_count();
  bad_.Reset(clusters);
  exact_ = false;
  unconstrained_ = true;
  if (!same_disk_) return;
  uint32_t free = 0;
  bool exact = false;
  FatBlockHandOut& blocks = *blocks_;
  for (uint32_t i = 0; i < clusters; ++i) {
    const uint32_t state = blocks.RangeState(SectorOf(i), spc_);
    if ((state & FATSourceProcessor::kRangeBad) != 0) {
      if (new_.free_blocks() == 0) throw BadBlocks(1, kSiteFile);
      bad_.Set(i, true);
      dest_.TakeBadCluster(i);
    } else if ((state & FATSourceProcessor::kRangeExact) != 0) {
      if (dest_.clusters_needed() == 0) ThrowInternalError(2, kSiteFile, "Internal error: too many exact mapped blocks");
      dest_.TakeExactCluster(i);
      exact = true;
    } else if ((state & FATSourceProcessor::kRangeUsed) == 0) {
      ++free;
    }
  }
  exact_ = exact;
  unconstrained_ = dest_.clusters_needed() <= free;
}

}  // namespace resizer
