// FAT resize, the copying batch of pass 1: the blocks read (directories converted for the destination) and written to
// their planned clusters, runs of consecutive clusters in one request; the destination's cluster writer.
#include "engine/engine_errors.h"
#include "fs/fat/fat_resizer.h"
#include "fs/fat/fat_structures.h"

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x50100065;

constexpr uint32_t kFiller = FATSourceProcessor::kListFiller;
constexpr uint32_t kFixedRoot = FATSourceProcessor::kListFixedRoot;

}  // namespace

void FATProcessor::WriteRootDirectory(const uint8_t*, uint32_t) {
  ThrowInternalError(1, kSiteFile, "Internal error: root directory is not special (write)");
}

void FATProcessor::WriteBlocks(const uint8_t* data, const uint32_t* entries, uint32_t count) {
  const uint32_t spc = sectors_per_block_;
  const size_t cluster_bytes = size_t{spc} * sector_size_;
  for (uint32_t i = 0; i < count;) {
    const uint32_t x = entries[i];
    uint32_t run = 1;
    if (x == kFixedRoot) {
      while (i + run < count && entries[i + run] == kFiller) ++run;
      WriteRootDirectory(data, static_cast<uint32_t>(uint64_t{run} * spc * (sector_size_ / fat::kDirEntrySize)));
    } else {
      if (x >= block_count_) ThrowInternalError(2, kSiteFile, "Internal error: invalid number of block to be written");
      while (i + run < count && x + run < block_count_ && entries[i + run] == x + run) ++run;
      WriteSectors(geometry_.data_start + uint64_t{spc} * x, run * spc, data);
    }
    data += run * cluster_bytes;
    i += run;
  }
}

uint32_t FatResizer::CopyableEntries(const Batch& b, uint32_t n) const {
  for (uint32_t j = 0; same_disk_ && j < n; j += b.q) {
    const std::optional<uint32_t> d = PlannedCluster(b, j);
    if (d.has_value() && UnreadUnder(*d)) return j;
  }
  return n;
}

void FatResizer::CopyBatch(Batch& b, uint32_t carried, uint32_t n, uint32_t end) {
  new_.UpdateProgress();
  blocks_->ReadBlocks(b.data + size_t{carried} * b.unit, b.list + carried, n - carried, map_);
  for (uint32_t j = 0; j < end; j += b.q) {
    uint32_t target;
    if (clustered_root_ && b.InRoot(j)) {
      const uint64_t r = static_cast<uint64_t>((int64_t{j} - *b.root_pos) / b.q);
      if (r >= root_map_.Count()) ThrowInternalError(10, kSiteFile, "Internal error: no root block");
      target = root_map_.Get(static_cast<uint32_t>(r));
    } else if (IsFatBlockEntry(b.list[j])) {
      // The blocks of a root moved into the fixed root are written there
      // as one run: its first block, then fillers.
      const uint32_t block = blocks_->FirstBlockIndex(b.list[j]);
      const std::optional<uint32_t> cluster = map_.Cluster(block);
      if (cluster.has_value())
        target = *cluster;
      else if (map_.InFixedRoot(block, true))
        target = kFixedRoot;
      else if (map_.InFixedRoot(block, false))
        target = kFiller;
      else
        ThrowInternalError(11, kSiteFile, "Internal error: a block to be written was not placed");
    } else {
      target = b.list[j];
    }
    b.targets[j / b.q] = target;
  }
  new_.WriteBlocks(b.data, b.targets, end / b.q);
}

}  // namespace resizer
