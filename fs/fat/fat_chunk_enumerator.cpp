// The FAT chunk enumerators: the reserved area, the generated FAT copy in use, the fixed root and the data clusters in
// blocks along their chains, with left-out entries deleted and file tails cut.
//
// Building (FATProcessor::CreateChunkEnumerator), in order:
//  1. exclusions: the chains of excluded files (swap files, the excluded
//     entry) get the invalid mark; after a file filter or a traversal the
//     left-out clusters carry it already;
//  2. the image clusters: used clusters whose mark is neither bad nor invalid;
//  3. one walk of the kept directories (FatVolumeWalk::Imaging) finds the entries whose file or
//     directory lost its clusters (they are shown deleted) and every kept
//     file's tail (cluster bytes past its size in its last cluster);
//  4. chain heads: image clusters no image cluster leads to; a cluster two
//     clusters lead to is a cross-link and an internal error;
//  5. blocks: every k-th cluster of each chain from its head starts a block;
//     the chain's last cluster is a chain end and carries the file's tail;
//  6. chain exceptions: every chain step that does not go to the next image
//     cluster in disk order.
//
// The image's FAT is the real chain FAT of the image clusters for every k,
// so the chunks written back at their places form a valid volume: entries
// of clusters outside the image (free, bad, left out) are 0.
//
// Writing a chunk back: PrepareData's bytes go onto the chunk's runs in
// order and continue contiguously after the last run (from the chunk's
// position when it has none: the generated FAT).
#include "fs/fat/fat_chunk_enumerator.h"

#include <limits>
#include <algorithm>
#include <cstring>

#include "engine/engine_errors.h"
#include "fs/fat/fat16_processor.h"
#include "fs/fat/fat32_processor.h"
#include "fs/fat/fat_structures.h"

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x50100006;

// ---------------------------------------------------------------------------
// FATChunkEnumeratorImpl<Bits>: FillFAT for 12-, 16- or 32-bit entries.
// ---------------------------------------------------------------------------
template <uint32_t Bits>
class FATChunkEnumeratorImpl final : public FATChunkEnumerator {
 public:
  using FATChunkEnumerator::FATChunkEnumerator;

  void FillFAT(uint64_t offset, uint32_t length, uint8_t* destination) const override {
    // Entries 0 and 1 keep the bytes read from the disk.
    constexpr fat::FatEntryCodec kCodec(Bits);
    constexpr uint64_t kHeader = kCodec.ByteOf(2);
    const uint64_t end = offset + length;
    const uint64_t from = std::max(offset, kHeader);
    if (from >= end) return;
    std::memset(destination + (from - offset), 0, static_cast<size_t>(end - from));
    const uint64_t last = uint64_t{g_.clusters} + 1;
    for (uint64_t n = std::max<uint64_t>(kCodec.EntryAt(from), 2); n <= last; ++n) {
      if (kCodec.ByteOf(n) >= end) break;
      const uint32_t v = GetImageFATEntry(static_cast<uint32_t>(n)) & kCodec.mask();
      if (v != 0) kCodec.Put(destination, offset, length, n, v);
    }
  }
};

}  // namespace

// ---- the enumerator ----

FATChunkEnumerator::FATChunkEnumerator(const Geometry& g, Bitmap&& image, Bitmap&& block_starts, Bitmap&& chain_ends,
                                       std::vector<Pair>&& chain_next, std::vector<uint64_t>&& deleted,
                                       std::vector<Pair>&& tails)
    : g_(g),
      image_(std::move(image)),
      block_starts_(std::move(block_starts)),
      chain_ends_(std::move(chain_ends)),
      chain_next_(std::move(chain_next)),
      deleted_(std::move(deleted)),
      tails_(std::move(tails)) {
  if (g_.chunk_clusters == 0 || g_.sectors_per_cluster == 0)
    ThrowInternalError(1, kSiteFile, "Internal error: invalid chunk size");
  chunk_sectors_ = uint64_t{g_.chunk_clusters} * g_.sectors_per_cluster;
  position_ = 0;
}

uint32_t FATChunkEnumerator::ChainNext(uint32_t i) const {
  auto it = std::lower_bound(chain_next_.begin(), chain_next_.end(), Pair{i, 0},
                             [](const Pair& a, const Pair& b) { return a.first < b.first; });
  if (it != chain_next_.end() && it->first == i) return it->second;
  const uint32_t next = image_.FindNextSet(i + 1, image_.End());
  if (next == kBitNotFound) ThrowInternalError(2, kSiteFile, "Internal error: unable to determine next cluster");
  return next;
}

uint32_t FATChunkEnumerator::GetImageFATEntry(uint32_t n) const {
  if (n < 2) return 0;
  const uint32_t i = n - 2;
  if (!image_.Test(i)) return 0;
  if (chain_ends_.Test(i)) return 0x0FFFFFFFu;
  return ChainNext(i) + 2;
}

uint32_t FATChunkEnumerator::BlockClusters(uint32_t b, uint32_t* clusters) const {
  uint32_t n = 0;
  uint32_t c = b;
  for (;;) {
    clusters[n++] = c;
    if (n == g_.chunk_clusters || chain_ends_.Test(c)) break;
    c = ChainNext(c);
  }
  return n;
}

uint32_t FATChunkEnumerator::TailOf(uint32_t end_cluster) const {
  auto it = std::lower_bound(tails_.begin(), tails_.end(), Pair{end_cluster, 0},
                             [](const Pair& a, const Pair& b) { return a.first < b.first; });
  return it != tails_.end() && it->first == end_cluster ? it->second : 0;
}

FATChunkEnumerator::Region FATChunkEnumerator::RegionOf(uint64_t s) const {
  if (s < g_.reserved_end) return Region::kReserved;
  if (s >= g_.fat_in_use_start && s < g_.fat_in_use_end) return Region::kFat;
  if (s >= g_.fats_end && s < g_.data_start) return Region::kRoot;
  if (s >= g_.data_start) return Region::kData;
  return Region::kOtherFat;
}

bool FATChunkEnumerator::FirstBlockFrom(uint32_t from) {
  if (from >= block_starts_.End()) return false;
  const uint32_t b = block_starts_.FindNextSet(from, block_starts_.End());
  if (b == kBitNotFound) return false;
  block_ = b;
  position_ = g_.data_start + uint64_t{b} * g_.sectors_per_cluster;
  return true;
}

bool FATChunkEnumerator::Next() {
  switch (RegionOf(position_)) {
    case Region::kData:
      return FirstBlockFrom(block_ + 1);
    case Region::kReserved:
      if (position_ + chunk_sectors_ < g_.reserved_end) {
        position_ += chunk_sectors_;
        return true;
      }
      position_ = g_.fat_in_use_start;
      return true;
    case Region::kFat:
      if (position_ + chunk_sectors_ < g_.fat_in_use_end) {
        position_ += chunk_sectors_;
        return true;
      }
      if (g_.fats_end < g_.data_start) {
        position_ = g_.fats_end;
        return true;
      }
      return FirstBlockFrom(0);
    case Region::kRoot:
      if (position_ + chunk_sectors_ < g_.data_start) {
        position_ += chunk_sectors_;
        return true;
      }
      return FirstBlockFrom(0);
    default:
      return false;
  }
}

ChunkEnumerator& FATChunkEnumerator::Seek(uint64_t sector) {
  switch (RegionOf(sector)) {
    case Region::kReserved:
      position_ = sector / chunk_sectors_ * chunk_sectors_;
      return *this;
    case Region::kFat:
      position_ = sector - (sector - g_.fat_in_use_start) % chunk_sectors_;
      return *this;
    case Region::kRoot:
      position_ = sector - (sector - g_.fats_end) % chunk_sectors_;
      return *this;
    case Region::kData:
      break;
    default:
      ThrowInternalError(3, kSiteFile, "Internal error: attempt to map unused sector");
  }
  const uint64_t c = (sector - g_.data_start) / g_.sectors_per_cluster;
  if (c >= image_.End() || !image_.Test(static_cast<uint32_t>(c)))
    ThrowInternalError(4, kSiteFile, "Internal error: attempt to map unused sector");
  const uint32_t target = static_cast<uint32_t>(c);
  if (!block_starts_.Test(target)) {
    // The block holding the cluster: blocks are short (k clusters), so the
    // blocks are searched in order. Seeks are rare.
    std::vector<uint32_t> clusters(g_.chunk_clusters);
    for (uint32_t b = block_starts_.FindNextSet(0, block_starts_.End()); b != kBitNotFound;
         b = b + 1 < block_starts_.End() ? block_starts_.FindNextSet(b + 1, block_starts_.End()) : kBitNotFound) {
      const uint32_t n = BlockClusters(b, clusters.data());
      if (std::find(clusters.begin(), clusters.begin() + n, target) != clusters.begin() + n) {
        FirstBlockFrom(b);
        return *this;
      }
    }
    ThrowInternalError(5, kSiteFile, "Internal error: unable to determine next block");
  }
  FirstBlockFrom(target);
  return *this;
}

uint32_t FATChunkEnumerator::GetRuns(ChunkRun* runs) const {
  switch (RegionOf(position_)) {
    case Region::kData: {
      std::vector<uint32_t> clusters(g_.chunk_clusters);
      const uint32_t n = BlockClusters(block_, clusters.data());
      uint32_t r = 0;
      for (uint32_t i = 0; i < n; ++i) {
        const uint64_t first = g_.data_start + uint64_t{clusters[i]} * g_.sectors_per_cluster;
        if (r > 0 && runs[r - 1].first_sector + runs[r - 1].sector_count == first) {
          runs[r - 1].sector_count += g_.sectors_per_cluster;
        } else {
          runs[r].first_sector = first;
          runs[r].sector_count = g_.sectors_per_cluster;
          ++r;
        }
      }
      return r;
    }
    case Region::kFat:
      if (position_ != g_.fat_in_use_start) return 0;
      runs[0].first_sector = position_;
      runs[0].sector_count = 1;
      return 1;
    default: {
      const uint64_t end = std::min(position_ + chunk_sectors_, position_ < g_.reserved_end ? g_.reserved_end
                                                                                           : g_.data_start);
      runs[0].first_sector = position_;
      runs[0].sector_count = static_cast<uint32_t>(end - position_);
      return 1;
    }
  }
}

uint32_t FATChunkEnumerator::GetUsedBytes() const {
  switch (RegionOf(position_)) {
    case Region::kData: {
      std::vector<uint32_t> clusters(g_.chunk_clusters);
      const uint32_t n = BlockClusters(block_, clusters.data());
      const uint32_t tail = chain_ends_.Test(clusters[n - 1]) ? TailOf(clusters[n - 1]) : 0;
      return n * g_.sectors_per_cluster * g_.sector_size - tail;
    }
    case Region::kFat:
      return static_cast<uint32_t>(std::min(g_.fat_in_use_end - position_, chunk_sectors_) * g_.sector_size);
    default: {
      ChunkRun run;
      GetRuns(&run);
      return run.sector_count * g_.sector_size;
    }
  }
}

// Marks the deleted entries whose byte position lies in [from, from + bytes)
// of the volume, at `at` of the buffer.
void FATChunkEnumerator::ApplyDeleted(uint64_t from, uint64_t bytes, uint8_t* at) const {
  auto it = std::lower_bound(deleted_.begin(), deleted_.end(), from);
  for (; it != deleted_.end() && *it < from + bytes; ++it) at[*it - from] = fat::kEntryDeleted;
}

uint32_t FATChunkEnumerator::PrepareData(void* buffer) {
  uint8_t* b = static_cast<uint8_t*>(buffer);
  const uint64_t ss = g_.sector_size;
  switch (RegionOf(position_)) {
    case Region::kData: {
      std::vector<uint32_t> clusters(g_.chunk_clusters);
      const uint32_t n = BlockClusters(block_, clusters.data());
      const uint64_t cluster_bytes = uint64_t{g_.sectors_per_cluster} * ss;
      if (!deleted_.empty())
        for (uint32_t i = 0; i < n; ++i)
          ApplyDeleted((g_.data_start + uint64_t{clusters[i]} * g_.sectors_per_cluster) * ss, cluster_bytes,
                       b + i * cluster_bytes);
      return GetUsedBytes();
    }
    case Region::kFat: {
      const uint32_t length = GetUsedBytes();
      FillFAT((position_ - g_.fat_in_use_start) * ss, length, b);
      return length;
    }
    default: {
      const uint32_t length = GetUsedBytes();
      ApplyDeleted(position_ * ss, length, b);
      for (uint64_t info : {g_.fsinfo_sector, g_.fsinfo_backup})
        if (info != 0 && info >= position_ && (info - position_) * ss < length)
          PatchFSInfo(info, b + (info - position_) * ss);
      return length;
    }
  }
}

void FATChunkEnumerator::PatchFSInfo(uint64_t, uint8_t* at) const {
  if (Common::Le32(at) != 0x41615252 || Common::Le32(at + 484) != 0x61417272) return;
  const uint32_t stored = image_.End() != 0 ? image_.CountSet(0, image_.End()) : 0;
  Common::PutLe32(at + 488, g_.clusters - stored);
  const uint32_t free = image_.FindNthClear(0, 0, g_.clusters);
  Common::PutLe32(at + 492, free == kBitNotFound || free >= g_.clusters ? fat::kFsInfoNoHint : free + 2);
}

// ---- building ----

std::unique_ptr<ChunkEnumerator> FATProcessor::CreateChunkEnumerator(const Bitmap&) {
  if (!table_.ranked()) ThrowInternalError(20, kSiteFile, "Internal error: FAT not read before the image");
  // 1-2. Exclusions, and the image's clusters.
  Bitmap image;
  walks_.TakeKeptClusters(table_, image);
  // 3. Deleted entries and tails.
  std::vector<uint64_t> deleted;
  for (const FatDeletedEntry& d : walks_.results().deleted) deleted.push_back(d.sector * sector_size_ + uint64_t{d.index} * 32);
  std::vector<std::pair<uint32_t, uint32_t>> head_tails;
  walks_.Imaging(*volume_, image, deleted, head_tails);
  std::sort(deleted.begin(), deleted.end());
  deleted.erase(std::unique(deleted.begin(), deleted.end()), deleted.end());
  // 4. Chain heads; a step to a cluster outside the image ends the chain.
  Bitmap heads;
  heads.Assign(image);
  Bitmap ends(block_count_);
  std::vector<FATChunkEnumerator::Pair> chain_next;
  {
    uint32_t cluster = 0;
    for (uint32_t t = 0; t < table_.used_count(); ++t, ++cluster) {
      cluster = table_.used().FindNextSet(cluster, table_.used().End());
      if (cluster == kBitNotFound) break;
      if (!image.Test(cluster)) continue;
      const int32_t v = table_.Value(t);
      const uint32_t next = v >= 0 && static_cast<uint32_t>(v) < table_.used_count() ? table_.ClusterOf(static_cast<uint32_t>(v))
                                                                                 : kBitNotFound;
      if (next == kBitNotFound || !image.Test(next)) {
        ends.Set(cluster, true);
        continue;
      }
      if (!heads.Test(next)) ThrowInternalError(21, kSiteFile, "Internal error: unable to find FAT chain start");
      heads.Set(next, false);
      // 6. Chain exceptions: steps that do not go to the next image cluster.
      const uint32_t after = cluster + 1 < image.End() ? image.FindNextSet(cluster + 1, image.End()) : kBitNotFound;
      if (next != after) chain_next.emplace_back(cluster, next);
    }
  }
  std::sort(chain_next.begin(), chain_next.end());
  // 5. Blocks along every chain from its head; tails go to chain ends.
  uint32_t k = chunk_size_;
  if (k == 0) k = std::max<uint32_t>(1, GetMaxIoBufferSize() / (sector_size_ * sectors_per_block_));
  Bitmap starts(block_count_);
  std::vector<FATChunkEnumerator::Pair> tails;
  uint64_t covered = 0;
  auto next_of = [&](uint32_t c) {
    auto it = std::lower_bound(chain_next.begin(), chain_next.end(), FATChunkEnumerator::Pair{c, 0});
    if (it != chain_next.end() && it->first == c) return it->second;
    return image.FindNextSet(c + 1, image.End());
  };
  for (uint32_t h = heads.End() != 0 ? heads.FindNextSet(0, heads.End()) : kBitNotFound; h != kBitNotFound;
       h = h + 1 < heads.End() ? heads.FindNextSet(h + 1, heads.End()) : kBitNotFound) {
    uint32_t c = h;
    for (uint64_t step = 0;; ++step) {
      if (step > table_.used_count()) ThrowInternalError(22, kSiteFile, "Internal error: FAT chain without end");
      if (step % k == 0) starts.Set(c, true);
      ++covered;
      if (ends.Test(c)) break;
      c = next_of(c);
    }
    auto it = std::lower_bound(head_tails.begin(), head_tails.end(), std::pair<uint32_t, uint32_t>{h, 0});
    if (it != head_tails.end() && it->first == h) tails.emplace_back(c, it->second);
  }
  // A cycle without a head is never reached: every image cluster must lie
  // on a chain from a head.
  std::sort(tails.begin(), tails.end());
  if (covered != image.CountSet(0, image.End()))
    ThrowInternalError(23, kSiteFile, "Internal error: unable to find FAT chain start");
  FATChunkEnumerator::Geometry g;
  g.sector_size = sector_size_;
  g.sectors_per_cluster = sectors_per_block_;
  g.chunk_clusters = k;
  g.reserved_end = geometry_.reserved_sectors;
  g.fat_in_use_start = geometry_.reserved_sectors + uint64_t{geometry_.sectors_per_fat} * geometry_.fat_copy_in_use;
  g.fat_in_use_end = g.fat_in_use_start + geometry_.sectors_per_fat;
  g.fats_end = geometry_.reserved_sectors + uint64_t{geometry_.sectors_per_fat} * geometry_.fat_count;
  g.data_start = geometry_.data_start;
  g.clusters = block_count_;
  if (GetFSType() == kFSFAT32) {
    AlignedBuffer sector(sector_size_, sector_size_);
    volume_->ReadDataSectors(0, 1, sector.Get());
    const uint32_t info = Common::Le16(sector.Get() + 48), backup = Common::Le16(sector.Get() + 50);
    if (info != 0 && info < geometry_.reserved_sectors) {
      g.fsinfo_sector = info;
      if (backup != 0 && uint64_t{backup} + info < geometry_.reserved_sectors) g.fsinfo_backup = backup + info;
    }
  }
  return CreateFATChunkEnumerator(variant_.EntryBits(block_count_), g, std::move(image), std::move(starts), std::move(ends), std::move(chain_next),
                                  std::move(deleted), std::move(tails));
}

std::unique_ptr<ChunkEnumerator> CreateFATChunkEnumerator(uint32_t bits, const FATChunkEnumerator::Geometry& g,
                                                          Bitmap&& image, Bitmap&& starts, Bitmap&& ends,
                                                          std::vector<FATChunkEnumerator::Pair>&& chain_next,
                                                          std::vector<uint64_t>&& deleted,
                                                          std::vector<FATChunkEnumerator::Pair>&& tails) {
  if (bits == 12)
    return std::make_unique<FATChunkEnumeratorImpl<12>>(g, std::move(image), std::move(starts), std::move(ends),
                                                        std::move(chain_next), std::move(deleted), std::move(tails));
  if (bits == 16)
    return std::make_unique<FATChunkEnumeratorImpl<16>>(g, std::move(image), std::move(starts), std::move(ends),
                                                        std::move(chain_next), std::move(deleted), std::move(tails));
  return std::make_unique<FATChunkEnumeratorImpl<32>>(g, std::move(image), std::move(starts), std::move(ends),
                                                      std::move(chain_next), std::move(deleted), std::move(tails));
}

}  // namespace resizer
