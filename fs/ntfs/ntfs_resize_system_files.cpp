// The system files an NTFS resize writes last: the boot sector and its backup, $MFTMirr, and the rebuilt $MFT bitmap, $LogFile and $Bitmap.
#include "engine/free_block_counter.h"
#include "fs/ntfs/ntfs_boot.h"
#include "fs/ntfs/ntfs_resizer.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace resizer {

using namespace ntfs;

namespace {
// Clears bits [from, to) of `bits`.
void ClearBits(uint8_t* bits, uint64_t from, uint64_t to) {
  for (; from < to && from % 8 != 0; ++from) bits[from / 8] &= static_cast<uint8_t>(~(1u << (from % 8)));
  if (to - from >= 8) {
    std::memset(bits + from / 8, 0, (to - from) / 8);
    from += (to - from) / 8 * 8;
  }
  for (; from < to; ++from) bits[from / 8] &= static_cast<uint8_t>(~(1u << (from % 8)));
}

}  // namespace

void NtfsResizer::WriteBootSectors() {
  AlignedBuffer sector(src_.sector_size(), src_.sector_size());
  dst_.ReadSectors(0, 1, sector.Get());
  uint8_t* b = sector.Get();
  const uint32_t index_sectors =
      RecordSizeFromBoot(static_cast<int8_t>(b[68]), src_.sectors_per_block(), src_.sector_size());
  // The backup goes to sector `total`, where readers look for it.
  const uint64_t total = BootTotalSectors(out_.cluster_count, dst_.sectors_per_block(), out_.partition_size);
  b[13] = static_cast<uint8_t>(dst_.sectors_per_block());
  PutLe32(b + 24, dst_.GetDiskGeometry());
  PutLe32(b + 28, out_.hidden_sectors);
  PutLe64(b + 40, total);
  PutLe64(b + 48, out_.geometry.mft_cluster);
  PutLe64(b + 56, out_.geometry.mft_mirror_cluster);
  b[64] = static_cast<uint8_t>(
      BootSizeByte(src_.geometry().sectors_per_record, dst_.sectors_per_block(), src_.sector_size()));
  b[68] = static_cast<uint8_t>(BootSizeByte(index_sectors, dst_.sectors_per_block(), src_.sector_size()));
  std::memcpy(b + 72, dst_.volume_id(), 8);
  dst_.WriteSectors(0, 1, b);
  dst_.WriteSectors(total, 1, b);
  out_.boot_total_sectors = total;
  dst_.UpdateProgress();
}

void NtfsResizer::WriteMftMirror() {
  if (src_.records().mirrored_records() == 0) return;
  const uint32_t bytes = src_.geometry().sectors_per_record * src_.sector_size();
  AlignedBuffer buffer(size_t{src_.records().mirrored_records()} * bytes, src_.sector_size());
  for (uint32_t i = 0; i < src_.records().mirrored_records(); ++i)
    dst_.records().Read(buffer.Get() + size_t{i} * bytes, i);
  dst_.WriteSectors(uint64_t{out_.geometry.mft_mirror_cluster} * dst_.sectors_per_block(),
                    src_.records().mirrored_records() * src_.geometry().sectors_per_record, buffer.Get());
  dst_.UpdateProgress();
}

void NtfsResizer::WriteSystemStreams() {
  NtfsResizeState& s = state_;
  const uint32_t cb = dst_.sectors_per_block() * src_.sector_size();
  const uint64_t bits_per_cluster = uint64_t{cb} * 8;
  const uint32_t mft_bitmap_clusters = dst_.records().ClustersForBits(src_.records().record_count());
  const uint32_t log_end = mft_bitmap_clusters + dst_.geometry().logfile_clusters;
  const uint32_t total = log_end + dst_.records().ClustersForBits(out_.cluster_count);
  // Destination clusters below `spare_from` and in [spare_to, spare_next)
  // hold data, these streams or patch clusters (the cursors as the patch
  // allocator left them); inside [spare_from, spare_to) the zone's clusters
  // keep the source's bits. Reserved patch clusters left over are free.
  const uint32_t spare_next = s.spare_next, spare_from = s.spare_from, spare_to = s.spare_to;
  std::vector<uint32_t> left_over;
  for (const NtfsPatchClusters& block : s.pending_clusters)
    left_over.insert(left_over.end(), block.clusters.begin() + block.used, block.clusters.end());
  std::sort(left_over.begin(), left_over.end());
  size_t next_left_over = 0;
  const uint32_t batch = std::min(total, std::max<uint32_t>(1, GetMaxIoBufferSize() / (cb + 4)));
  AlignedBuffer buffer(size_t{batch} * cb, src_.sector_size());
  std::vector<uint32_t> list(batch);
  FreeBlockCounter counter(out_.cluster_count, out_.free_clusters, static_cast<uint32_t>(bits_per_cluster));
  uint32_t filled = 0;
  for (uint32_t c = 0; c < total; ++c) {
    uint8_t* at = buffer.Get() + size_t{filled} * cb;
    std::memset(at, 0xFF, cb);
    if (c < mft_bitmap_clusters) {
      // Bit j: record j in use; clear past the record count.
      std::memset(at, 0, cb);
      const uint64_t first = uint64_t{c} * bits_per_cluster;
      for (uint64_t j = first; j < first + bits_per_cluster && j < src_.records().record_count(); ++j)
        if (state_.mft_bitmap.Test(static_cast<uint32_t>(j)))
          at[(j - first) / 8] |= static_cast<uint8_t>(1u << (j % 8));
    } else if (c >= log_end) {
      // $Bitmap: used below used_end, free up to the cluster count, set beyond.
      const uint64_t first = uint64_t{c - log_end} * bits_per_cluster;
      const uint64_t end = first + bits_per_cluster;
      if (s.cluster_ratio > 1) {
        // Larger clusters: stay groups, the gap, and the moved data the placement gives.
        for (uint64_t x = first; x < std::min<uint64_t>(end, out_.cluster_count); ++x)
          if (!LargerClusterBitmapUsed(static_cast<uint32_t>(x)))
            at[(x - first) / 8] &= static_cast<uint8_t>(~(1u << (x % 8)));
        counter.AddChunk(at);
        list[filled] = MapRank(s.data_clusters + c);
        if (++filled == batch || c + 1 == total) {
          dst_.WriteBlockList(list.data(), filled, buffer.Get());
          filled = 0;
        }
        continue;
      }
      const uint64_t from = std::max<uint64_t>(first, spare_next);
      const uint64_t to = std::min<uint64_t>(end, out_.cluster_count);
      if (from < to) ClearBits(at, from - first, to - first);
      const uint64_t below_from = std::max<uint64_t>(first, s.free_below_from);
      const uint64_t below_to = std::min<uint64_t>(end, s.free_below_to);
      if (below_from < below_to) ClearBits(at, below_from - first, below_to - first);
      for (uint64_t x = std::max<uint64_t>(first, spare_from); x < std::min<uint64_t>(end, spare_to); ++x)
        if (!s.unit_view->Test(static_cast<uint32_t>(x - s.dest_zone_start + s.zone_start)))
          at[(x - first) / 8] &= static_cast<uint8_t>(~(1u << (x % 8)));
      for (; next_left_over < left_over.size() && left_over[next_left_over] < end; ++next_left_over)
        if (left_over[next_left_over] >= first)
          at[(left_over[next_left_over] - first) / 8] &= static_cast<uint8_t>(~(1u << (left_over[next_left_over] % 8)));
      counter.AddChunk(at);
    }
    list[filled] = MapRank(s.data_clusters + c);
    if (++filled == batch || c + 1 == total) {
      dst_.WriteBlockList(list.data(), filled, buffer.Get());
      filled = 0;
    }
  }
  out_.minimal_size = uint64_t{counter.Finish()} * dst_.sectors_per_block();
}

}  // namespace resizer
