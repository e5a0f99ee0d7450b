// FAT block placement and copy for a copy or resize: the two passes over the source's blocks, the writer of a batch
// of destination clusters and the destination FAT built from the source's chains.
//
// RelocateBlocks runs the same sequence of blocks twice:
//  0. plan: every block the source hands out gets the next destination
//     cluster that is free here and (on the same disk) holds no source data
//     still waiting to be read; the block map and the root map take the
//     choice;
//  1. copy: the blocks are handed out again in the same order, read (the
//     directories converted on the way) and written to their planned
//     clusters; a batch stops at the first cluster that still holds unread
//     source data and goes on once the source has been read further.
// Each pass has one phase, or two when the destination constrains the copy:
// the first hands out the blocks the destination allows, the second the rest.
//
// NOTE: a destination cluster is written only after every source block
// under it has been handed out, and every handed-out block is read into the
// transfer buffer before its batch is written: an in-place move never
// overwrites data it has not read.
#include <algorithm>
#include <cstring>

#include "engine/engine_errors.h"
#include "fs/fat/fat_processor.h"
#include "fs/fat/fat_structures.h"

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x50100061;

constexpr uint32_t kNone = FATSourceProcessor::kListNone;
constexpr uint32_t kFiller = FATSourceProcessor::kListFiller;
constexpr uint32_t kFixedRoot = FATSourceProcessor::kListFixedRoot;
// The smallest transfer buffer, and the most it grows to with the volume.
constexpr uint64_t kMinTransferBytes = 4u << 20;
constexpr uint64_t kMaxTransferBytes = 64u << 20;

constexpr char kCopyFailedText[] = "Internal error: error during second pass";

bool IsBlockEntry(uint32_t x) { return x < kNone; }

// The relocation's state of one pass over the list of a batch.
struct Batch {
  uint32_t* list = nullptr;
  uint8_t* data = nullptr;
  uint32_t* targets = nullptr;
  uint32_t capacity = 0;  // list entries (a multiple of q)
  uint32_t q = 1;         // list entries per destination cluster
  size_t unit = 0;        // bytes per list entry
};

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
      WriteSectors(data_start_ + uint64_t{spc} * x, run * spc, data);
    }
    data += run * cluster_bytes;
    i += run;
  }
}

void FATProcessor::RelocateBlocks(FATSourceProcessor& source, NumberArray& map, bool exact, bool unconstrained,
                                  NumberArray* root_map) {
  const uint32_t spc = sectors_per_block_;
  const uint32_t m = std::min(source.sectors_per_block(), spc);
  if (m == 0 || spc % m != 0) ThrowInternalError(3, kSiteFile, "Internal error: cluster sizes do not divide");
  Batch b;
  b.q = spc / m;
  b.unit = size_t{m} * sector_size_;
  // The transfer buffer: N list entries of `unit` bytes, the list itself and
  // one destination entry per cluster, in one allocation reused by every batch.
  const uint64_t per_cluster = (b.unit + 4) * b.q + 4;
  const uint64_t wanted = uint64_t{block_count_ - std::min(free_blocks_, block_count_)} * 4 +
                          (uint64_t{block_count_} / 128 + 2) * 4 + per_cluster;
  const uint64_t bytes = std::max(kMinTransferBytes, std::min(wanted, kMaxTransferBytes));
  const uint32_t clusters = static_cast<uint32_t>(std::max<uint64_t>(bytes / per_cluster, 1));
  b.capacity = clusters * b.q;
  AlignedBuffer buffer(uint64_t{clusters} * per_cluster, sector_size_);
  b.data = buffer.Get();
  b.list = reinterpret_cast<uint32_t*>(b.data + size_t{b.capacity} * b.unit);
  b.targets = b.list + b.capacity;

  const bool same_disk = source.disk() == disk_;
  const bool fixed_root = root_first_cluster_ == -2;
  const uint64_t data = start_ + data_start_;
  auto sector_of = [&](uint64_t cluster) { return data + cluster * spc; };
  auto unread_under = [&](uint32_t cluster) {
    return same_disk && (source.GetRangeState(sector_of(cluster), spc) & kRangeUnplaced) != 0;
  };
  const uint64_t root_length = fixed_root ? uint64_t{RootClustersNeeded(spc)} * b.q
                                          : (root_map != nullptr ? uint64_t{root_map->Count()} * b.q : 0);
  // The clusters taken before the plan (exact and bad ones): the copy pass
  // restarts the source against the same state, so it hands out the same
  // sequence of blocks.
  Bitmap taken_before;
  taken_before.Assign(used_);
  uint32_t root_clusters = 0;

  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) {
      if (!fixed_root && root_first_cluster_ == -3) ThrowInternalError(4, kSiteFile, "Internal error: no root block");
      Bitmap planned;
      planned.Assign(used_);
      used_.Swap(taken_before);
      source.StartCoping(unconstrained ? nullptr : this);
      used_.Swap(taken_before);
      used_.Swap(planned);
    }
    if (exact) {
      for (uint32_t i = 0; i < block_count_; ++i) {
        if (!taken_before.Test(i) || bad_destination_.Test(i)) continue;
        const uint32_t e = source.MapExactBlock(sector_of(i));
        if (pass == 0 && e != kNone) map.Set(source.GetFirstBlockIndex(e), i + 3);
      }
    }
    try {
      uint32_t k = 0;
      int64_t root_pos = -1;  // list position of the root's first entry
      bool root_open = false;
      const int phases = unconstrained ? 1 : 2;
      for (int phase = 0; phase < phases; ++phase) {
        FATProcessor* destination = phase == 0 && !unconstrained ? this : nullptr;
        uint32_t p = 0;
        bool wrapped = false;
        for (;;) {
          const uint32_t carried = k;
          uint32_t got = 0, rp = kNone;
          if (k < b.capacity) got = source.GetBlocks(destination, b.list + k, b.capacity - k, rp);
          if (rp != kNone) {
            root_pos = int64_t{k} + rp;
            root_open = true;
          }
          const uint32_t n = k + got;
          if (n == 0) break;
          // The rest of a phase that must wait for the next phase's blocks.
          if (got == 0 && phase + 1 < phases) break;
          const int64_t root_end = root_open ? root_pos + static_cast<int64_t>(root_length) : -1;
          auto in_root = [&](uint32_t j) { return root_open && int64_t{j} >= root_pos && int64_t{j} < root_end; };
          uint32_t end = n;
          if (pass == 0) {
            const uint64_t limit = source.GetCopyPosition();
            for (uint32_t j = 0; j < n; j += b.q) {
              const uint32_t x = b.list[j];
              if (fixed_root && in_root(j)) {
                // The root goes to the fixed region: its blocks are marked, no cluster taken.
                if (int64_t{j} == root_pos) {
                  for (uint32_t r = j; int64_t{r} < root_end && r < n && IsBlockEntry(b.list[r]); r += b.q)
                    map.Set(source.GetFirstBlockIndex(b.list[r]), r == j ? 1 : 2);
                }
                continue;
              }
              bool found = false;
              for (;;) {
                if (p >= block_count_) {
                  if (unconstrained)
                    ThrowInternalError(5, kSiteFile, "Internal error: not enough blocks on destination");
                  if (wrapped) break;
                  wrapped = true;
                  p = 0;
                  if (block_count_ == 0) break;
                }
                if (wrapped && sector_of(uint64_t{p} + 1) > limit) break;
                if (!used_.Test(p) && !unread_under(p)) {
                  found = true;
                  break;
                }
                ++p;
              }
              if (!found) {
                end = j;
                break;
              }
              used_.Set(p, true);
              const bool root_entry = !fixed_root && root_open && int64_t{j} == root_pos + int64_t{root_clusters} * b.q &&
                                      int64_t{j} < root_end;
              if (root_entry) {
                if (root_clusters == 0) {
                  if (root_first_cluster_ != -3) ThrowInternalError(6, kSiteFile, "Internal error: too many root blocks");
                  root_first_cluster_ = static_cast<int32_t>(p);
                }
                if (root_map == nullptr || root_clusters >= root_map->Count())
                  ThrowInternalError(7, kSiteFile, "Internal error: too many root blocks");
                root_map->Set(root_clusters++, p);
              } else if (!IsBlockEntry(x)) {
                ThrowInternalError(8, kSiteFile, "Internal error: unexpected free block");
              }
              if (IsBlockEntry(x)) map.Set(source.GetFirstBlockIndex(x), p + 3);
              ++p;
            }
          } else {
            // A cluster still holding unread source data ends the batch.
            for (uint32_t j = 0; same_disk && j < n; j += b.q) {
              int64_t d = -1;
              if (!fixed_root && root_map != nullptr && in_root(j)) {
                const uint64_t r = static_cast<uint64_t>((int64_t{j} - root_pos) / b.q);
                if (r < root_map->Count()) d = root_map->Get(static_cast<uint32_t>(r));
              } else if (IsBlockEntry(b.list[j])) {
                d = int64_t{map.Get(source.GetFirstBlockIndex(b.list[j]))} - 3;
              }
              if (d >= 0 && unread_under(static_cast<uint32_t>(d))) {
                end = j;
                break;
              }
            }
          }
          if (end == 0) throw Common::Error(9, kSiteFile, 0x70001, kCopyFailedText);
          if (pass == 1) {
            UpdateProgress();
            source.ReadBlocks(b.data + size_t{carried} * b.unit, b.list + carried, n - carried, 0, &map, 0);
            for (uint32_t j = 0; j < end; j += b.q) {
              uint32_t target;
              if (!fixed_root && root_map != nullptr && in_root(j)) {
                const uint64_t r = static_cast<uint64_t>((int64_t{j} - root_pos) / b.q);
                if (r >= root_map->Count()) ThrowInternalError(10, kSiteFile, "Internal error: no root block");
                target = root_map->Get(static_cast<uint32_t>(r));
              } else if (IsBlockEntry(b.list[j])) {
                target = map.Get(source.GetFirstBlockIndex(b.list[j])) - 3;
              } else {
                target = b.list[j];
              }
              b.targets[j / b.q] = target;
            }
            WriteBlocks(b.data, b.targets, end / b.q);
          }
          // The unprocessed tail moves to the front.
          k = n - end;
          if (k != 0) {
            std::memmove(b.list, b.list + end, size_t{k} * sizeof(uint32_t));
            if (pass == 1) std::memmove(b.data, b.data + size_t{end} * b.unit, size_t{k} * b.unit);
          }
          if (root_open) {
            root_pos -= end;
            if (root_pos + static_cast<int64_t>(root_length) <= 0) root_open = false;
          }
        }
      }
      if (k != 0) throw Common::Error(11, kSiteFile, 0x70001, kCopyFailedText);
    } catch (const Common::Error& e) {
      // Planning that finds no room for a batch needs a larger buffer.
      if (pass == 0 && IsGetBlocksError(e)) throw NotEnoughMemory(12, kSiteFile);
      throw;
    }
    if (pass == 0 && root_map != nullptr && root_clusters < root_map->Count()) root_map->Shrink(root_clusters);
  }
}

void FATProcessor::BuildDestinationFAT(FATSourceProcessor& source, const NumberArray& map, const NumberArray* root_map) {
  table_.Init(used_clusters_, used_clusters_ + 2);
  for (uint32_t c = 0; c < bad_destination_.End(); ++c)
    if (bad_destination_.Test(c) && used_.Test(c)) SetTableValue(TableIndexOf(c), fat::kBadCluster);
  if (root_map != nullptr && root_map->Count() != 0) {
    const uint32_t last = root_map->Count() - 1;
    for (uint32_t k = last + 1; k-- > 0;) {
      const uint32_t t = TableIndexOf(root_map->Get(k));
      SetTableValue(t, k == last ? fat::kEndOfChain : static_cast<int32_t>(TableIndexOf(root_map->Get(k + 1))));
    }
  }
  for (uint32_t block = 0; block < map.Count(); ++block) {
    const int64_t d = int64_t{map.Get(block)} - 3;
    if (d < 0) continue;
    if (d >= block_count_ || !used_.Test(static_cast<uint32_t>(d)))
      ThrowInternalError(13, kSiteFile, "Internal error: invalid value in block map");
    const uint32_t t = TableIndexOf(static_cast<uint32_t>(d));
    int32_t next = fat::kEndOfChain;
    const uint32_t following = source.GetNextBlock(source.GetBlockHead(block));
    if (following != kNoBlock) {
      const uint32_t index = source.GetFirstBlockIndex(following);
      const int64_t nd = index < map.Count() ? int64_t{map.Get(index)} - 3 : -3;
      if (nd >= 0) {
        if (nd >= block_count_ || !used_.Test(static_cast<uint32_t>(nd)))
          ThrowInternalError(14, kSiteFile, "Internal error: invalid value in block map");
        next = static_cast<int32_t>(TableIndexOf(static_cast<uint32_t>(nd)));
      }
    }
    // The root chain linked from the root map keeps its links.
    if (next == fat::kEndOfChain && TableValue(t) >= 0) continue;
    SetTableValue(t, next);
  }
}

}  // namespace resizer
