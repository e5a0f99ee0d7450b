// FAT resize phases 4 and 5: the block and root maps, and the interleaved plan-and-copy over the source's blocks.
//
// PlaceAndCopy runs the same sequence of blocks twice:
//  0. plan (fat_resize_plan.cpp): every block the source hands out gets the
//     next destination cluster that is free here and (on the same disk)
//     holds no source data still waiting to be read; the block map and the
//     root map take the choice;
//  1. copy (fat_resize_copy.cpp): the blocks are handed out again in the
//     same order, read (the directories converted on the way) and written to
//     their planned clusters through the engine's block mover; a batch stops
//     at the first cluster that still holds unread source data, whose
//     entries the mover holds until the source has been read further.
// Each pass has one phase, or two when the destination constrains the copy:
// the first hands out the blocks the destination allows, the second the rest.
//
// NOTE: a destination cluster is written only after every source block
// under it has been handed out, and every handed-out block is read into the
// mover's batch before the batch is written: an in-place move never
// overwrites data it has not read.
#include <algorithm>
#include <cstring>

#include "engine/block_buffer_set.h"
#include "engine/block_mover.h"
#include "engine/engine_errors.h"
#include "fs/fat/fat_least_size.h"
#include "fs/fat/fat_resizer.h"

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x50100061;

// The smallest transfer buffer, and the most it grows to with the volume.
constexpr uint64_t kMinTransferBytes = 4u << 20;
constexpr uint64_t kMaxTransferBytes = 64u << 20;

constexpr char kCopyFailedText[] = "Internal error: error during second pass";

}  // namespace

// Phase 4: the source's hand-out started, the block map and the root map.
void FatResizer::StartMaps() {
  blocks_->Start(unconstrained_ ? nullptr : &new_);
  map_.Init(std::max(blocks_->numbered_blocks(), blocks_->used_blocks()), new_.block_count());
  clustered_root_ = !new_.geometry().root.fixed();
  if (clustered_root_) {
    dest_.SetRootPlace(fat::RootPlace::Unknown());
    root_map_.Init(std::max<uint32_t>(fat::RootClustersFor(new_.volume().root_entries_in_use(), spc_, new_.sector_size()), 1), new_.block_count() - 1);
  }
}

void FatResizer::SetUpBatch(Batch& b) const {
  const uint32_t m = std::min(blocks_->sectors_per_block(), spc_);
  if (m == 0 || spc_ % m != 0) ThrowInternalError(3, kSiteFile, "Internal error: cluster sizes do not divide");
  b.q = spc_ / m;
  b.unit = size_t{m} * new_.sector_size();
  const uint32_t clusters_total = new_.block_count();
  // Per destination cluster: its data, its list entries and its place.
  const uint64_t per_cluster = (b.unit + 4) * b.q + 4;
  const uint64_t wanted = uint64_t{clusters_total - std::min(new_.free_blocks(), clusters_total)} * 4 +
                          (uint64_t{clusters_total} / 128 + 2) * 4 + per_cluster;
  uint64_t bytes = std::max(kMinTransferBytes, std::min(wanted, kMaxTransferBytes));
  // Between two disks the mover's writer takes four parts of a batch in
  // turn: the transfer is split between them, each still the smallest
  // transfer at least (a directory moves in one batch).
  if (!same_disk_) bytes = std::max(kMinTransferBytes, bytes / BlockBufferSet::kMaxParts);
  const uint32_t clusters = static_cast<uint32_t>(std::max<uint64_t>(bytes / per_cluster, 1));
  b.capacity = clusters * b.q;
  b.list.assign(b.capacity, 0);
  b.root_length = !clustered_root_ ? uint64_t{fat::RootClustersFor(new_.volume().root_entries_in_use(), spc_, new_.sector_size())} * b.q : uint64_t{root_map_.Count()} * b.q;
}

// Phase 5.
void FatResizer::PlaceAndCopy() {
  Batch b;
  SetUpBatch(b);
  taken_before_.Assign(new_.table().used());
  root_clusters_ = 0;
  for (int pass = 0; pass < 2; ++pass) RunPass(pass, b);
}

void FatResizer::MapExactBlocks(int pass) {
  if (!exact_) return;
  for (uint32_t i = 0; i < new_.block_count(); ++i) {
    if (!taken_before_.Test(i) || bad_.Test(i)) continue;
    const std::optional<uint32_t> e = blocks_->PlaceExactBlock(SectorOf(i));
    if (pass == 0 && e.has_value()) map_.SetCluster(blocks_->FirstBlockIndex(*e), i);
  }
}

bool FatResizer::NextBatch(Batch& b, PassCursor& c, uint32_t& n, uint32_t& fresh) {
  const int phases = unconstrained_ ? 1 : 2;
  while (c.phase < phases) {
    const FATProcessor* constraint = c.phase == 0 && !unconstrained_ ? &new_ : nullptr;
    fresh = c.carried;
    uint32_t got = 0;
    std::optional<uint32_t> rp;
    if (c.carried < b.capacity) got = blocks_->NextBlocks(constraint, b.list.data() + c.carried, b.capacity - c.carried, rp);
    if (rp.has_value()) b.root_pos = int64_t{c.carried} + *rp;
    n = c.carried + got;
    // An empty phase ends; so does one whose rest must wait for the next
    // phase's blocks (the carried entries go on with them).
    if (n == 0 || (got == 0 && c.phase + 1 < phases)) {
      ++c.phase;
      c.p = 0;
      c.wrapped = false;
      continue;
    }
    return true;
  }
  if (c.carried != 0) throw Common::Error(11, kSiteFile, 0x70001, kCopyFailedText);
  return false;
}

void FatResizer::CarryTail(Batch& b, PassCursor& c, uint32_t n, uint32_t end) {
  c.carried = n - end;
  if (c.carried != 0) std::memmove(b.list.data(), b.list.data() + end, size_t{c.carried} * sizeof(uint32_t));
  if (b.root_pos.has_value()) {
    *b.root_pos -= end;
    if (*b.root_pos + static_cast<int64_t>(b.root_length) <= 0) b.root_pos.reset();
  }
}

void FatResizer::RunPass(int pass, Batch& b) {
  if (pass == 1) {
    if (clustered_root_ && !new_.geometry().root.known())
      ThrowInternalError(4, kSiteFile, "Internal error: no root block");
    // The source restarts against the clusters taken before the plan.
    dest_.table().SwapUsed(taken_before_);
    blocks_->Start(unconstrained_ ? nullptr : &new_);
    dest_.table().SwapUsed(taken_before_);
  }
  MapExactBlocks(pass);
  b.root_pos.reset();
  PassCursor c;
  try {
    if (pass == 0) {
      uint32_t n = 0, fresh = 0;
      while (NextBatch(b, c, n, fresh)) {
        const uint32_t end = PlanBatch(b, n, c.p, c.wrapped);
        if (end == 0) throw Common::Error(9, kSiteFile, 0x70001, kCopyFailedText);
        CarryTail(b, c, n, end);
      }
    } else {
      // The copy through the engine's block mover: destination clusters as
      // its blocks, counted from the data area's first sector.
      BlockMover mover(blocks_->source_processor(), new_, static_cast<uint32_t>(b.unit * b.q));
      mover.SetOrigins(0, new_.geometry().data_start);
      mover.WriteAssembledHolding(b.capacity / b.q, [&](uint32_t, uint8_t* data, uint64_t* clusters, uint32_t& held) {
        return AssembleBatch(b, c, data, clusters, held);
      });
    }
  } catch (const Common::Error& e) {
    // Planning that finds no room for a batch needs a larger buffer.
    if (pass == 0 && IsGetBlocksError(e)) throw NotEnoughMemory(12, kSiteFile);
    throw;
  }
  if (pass == 0 && clustered_root_ && root_clusters_ < root_map_.Count()) root_map_.Shrink(root_clusters_);
  if (pass == 0) map_.Finish();
}

std::optional<uint32_t> FatResizer::PlannedCluster(const Batch& b, uint32_t j) const {
  if (clustered_root_ && b.InRoot(j)) {
    const uint64_t r = static_cast<uint64_t>((int64_t{j} - *b.root_pos) / b.q);
    if (r < root_map_.Count()) return root_map_.Get(static_cast<uint32_t>(r));
    return std::nullopt;
  }
  if (FatListEntry::Of(b.list[j]).is_block()) return map_.Cluster(blocks_->FirstBlockIndex(b.list[j]));
  return std::nullopt;
}

}  // namespace resizer
