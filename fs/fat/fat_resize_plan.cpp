// FAT resize, the planning batch of pass 0: each handed-out block gets the next destination cluster that is free and
// holds no unread source data; the blocks of a root moved into the fixed root take no cluster.
#include "engine/engine_errors.h"
#include "fs/fat/fat_resizer.h"

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x50100064;

}  // namespace

uint32_t FatResizer::PlanBatch(Batch& b, uint32_t n, uint32_t& p, bool& wrapped) {
  const uint32_t clusters = new_.block_count();
  const uint64_t limit = blocks_->CopyPosition();
  const int64_t root_end = b.root_pos.has_value() ? *b.root_pos + static_cast<int64_t>(b.root_length) : -1;
  for (uint32_t j = 0; j < n; j += b.q) {
    const uint32_t x = b.list[j];
    if (!clustered_root_ && b.InRoot(j)) {
      // The root goes to the fixed region: its blocks are marked, no cluster taken.
      if (b.root_pos == int64_t{j}) {
        for (uint32_t r = j; int64_t{r} < root_end && r < n && FatListEntry::Of(b.list[r]).is_block(); r += b.q)
          map_.SetFixedRoot(blocks_->FirstBlockIndex(b.list[r]), r == j);
      }
      continue;
    }
    bool found = false;
    for (;;) {
      if (p >= clusters) {
        if (unconstrained_) ThrowInternalError(5, kSiteFile, "Internal error: not enough blocks on destination");
        if (wrapped) break;
        wrapped = true;
        p = 0;
        if (clusters == 0) break;
      }
      if (wrapped && SectorOf(uint64_t{p} + 1) > limit) break;
      if (!new_.table().IsUsed(p) && !UnreadUnder(p)) {
        found = true;
        break;
      }
      ++p;
    }
    if (!found) return j;
    dest_.table().SetUsed(p, true);
    const bool root_entry = clustered_root_ && b.root_pos.has_value() &&
                            int64_t{j} == *b.root_pos + int64_t{root_clusters_} * b.q && int64_t{j} < root_end;
    if (root_entry) {
      if (root_clusters_ == 0) {
        if (new_.geometry().root.known()) ThrowInternalError(6, kSiteFile, "Internal error: too many root blocks");
        dest_.SetRootPlace(fat::RootPlace::AtCluster(p));
      }
      if (root_clusters_ >= root_map_.Count()) ThrowInternalError(7, kSiteFile, "Internal error: too many root blocks");
      root_map_.Set(root_clusters_++, p);
    } else if (!FatListEntry::Of(x).is_block()) {
      ThrowInternalError(8, kSiteFile, "Internal error: unexpected free block");
    }
    if (FatListEntry::Of(x).is_block()) map_.SetCluster(blocks_->FirstBlockIndex(x), p);
    ++p;
  }
  return n;
}

}  // namespace resizer
