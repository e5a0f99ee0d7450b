// The layout of a new NTFS volume: cluster, record and index-block sizes, the places of the MFT and its mirror, and the plan of a volume without a source (the formatter, ntfs_formatter.h, places the other system files by the order below).
//
// Cluster order of a new volume (c sectors per cluster, s bytes per sector):
//   0 .. boot - 1          $Boot (the boot image; sector 0 is the boot sector)
//   MFT start - 1          $MFT's $BITMAP (one cluster)
//   MFT start ..           $MFT (the MFT record count x r sectors)
//   then                   $UpCase (128 KiB), $AttrDef (36,000 bytes), the
//                          root directory's index block (x sectors)
//   $MFTMirr start         $MFTMirr: the first 4 records; its last cluster is ReqBlocks 0
//   ReqBlocks 0 + 1        $LogFile, then $Bitmap, then free space
//   last partition sector  the backup boot sector (outside the cluster area)
#include "fs/ntfs/ntfs_layout.h"

#include "engine/engine_errors.h"
#include "engine/refusal_reason.h"
#include "fs/ntfs/ntfs_boot.h"
#include "fs/ntfs/ntfs_processor.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <random>

namespace resizer {

using namespace ntfs;

namespace {

constexpr unsigned kSiteFile = 0x60100021;

bool IsClusterSize(uint32_t c) { return c >= 1 && c <= 128 && IsPowerOfTwo(c); }

}  // namespace

NtfsNewLayout PlanNewLayout(uint32_t sector_size, uint64_t partition_sectors, const VolumeParameters& p) {
  const uint32_t s = sector_size;
  NtfsNewLayout layout;
  // 1-2. Sector size and the minimum unit.
  if (s < 512) throw FormatImpossible(1, kSiteFile);
  uint32_t f = IsClusterSize(p.alignment) ? p.alignment : 1;
  // 3-4. Sectors per cluster: requested, or 4 KiB (1 sector when small
  // clusters are preferred) halved while the volume has under 2^19 sectors
  // per sector of cluster.
  uint32_t c = p.sectors_per_block;
  if (c == 0) {
    c = p.smallest ? 1 : 4095 / s + 1;
    const uint64_t m = std::max<uint64_t>(partition_sectors >> 19, 1);
    while (m < c) c /= 2;
    c = std::max(c, f);
  }
  if (!IsClusterSize(c))
    RefuseLayout(false, 2, kSiteFile,
                 "a cluster of " + std::to_string(c) + " sectors is not one NTFS takes: 1, 2, 4 ... 128 sectors");
  if (c < f) f = 1;
  // 5. Records of 1 KiB (one sector when sectors are larger), index blocks
  // of 4 KiB or the minimum unit, 16 records rounded up to whole clusters.
  const uint32_t r = 1023 / s + 1;
  const uint32_t x = std::max(4096 / s, f);
  layout.sectors_per_record = r;
  layout.index_block_sectors = x;
  layout.record_count = ((16 * r - 1) / c + 1) * c / r;
  // 6. The fixed area for every cluster size from c up to 128 sectors; the
  // values of c itself are computed last and stay.
  uint32_t k = 0;
  while ((c << (k + 1)) <= 128) ++k;
  for (;; --k) {
    const uint32_t cc = c << k;
    layout.sectors_per_cluster = cc;
    layout.boot_clusters = (8191 / cc) / s + 1;
    layout.mft_cluster = layout.boot_clusters + 1;
    layout.mft_mirror_cluster = layout.mft_cluster + layout.record_count * r / cc + (0x1FFFF / cc) / s +
                                (35999 / cc) / s + (x - 1) / cc + 3;
    layout.req_blocks[k] = layout.mft_mirror_cluster + (4 * r - 1) / cc;
    if (k == 0) break;
  }
  for (uint32_t i = 0; i < 8; ++i)
    if ((uint64_t{c} << i) > 128) layout.req_blocks[i] = 0;
  return layout;
}

void NTFSProcessor::CalculateLayout(const VolumeParameters* parameters) {
  const VolumeParameters defaults;
  const NtfsNewLayout layout = PlanNewLayout(sector_size_, partition_size_, parameters != nullptr ? *parameters : defaults);
  sectors_per_block_ = layout.sectors_per_cluster;
  NtfsRecordPlace& place = records_.place();
  geometry_.sectors_per_record = layout.sectors_per_record;
  geometry_.sectors_per_index_block = layout.index_block_sectors;
  place.record_count = layout.record_count;
  place.head_records = layout.mft_head_records;
  place.mirrored_records = layout.mirrored_records;
  boot_clusters_ = layout.boot_clusters;
  geometry_.mft_cluster = layout.mft_cluster;
  geometry_.mft_mirror_cluster = layout.mft_mirror_cluster;
  std::copy(layout.req_blocks, layout.req_blocks + 8, tally_.req_blocks);
  NoteClusterGeometry();
}

void NTFSProcessor::PlanNewVolume(const VolumeParameters* parameters) {
  const VolumeParameters defaults;
  const VolumeParameters& p = parameters != nullptr ? *parameters : defaults;
  CalculateLayout(parameters);
  const uint32_t c = sectors_per_block_, s = sector_size_;
  if (partition_size_ <= c)
    RefuseLayout(false, 3, kSiteFile, "the size of " + std::to_string(partition_size_) + " sectors holds no cluster");
  // The $LogFile floor of 2 MiB; the cluster area ends before the last sector.
  logfile_clusters_ = 0x1FFFFF / c / s + 1;
  const uint64_t clusters = std::min<uint64_t>((partition_size_ - 1) / c, 0xFFFFFF00u);
  block_count_ = static_cast<uint32_t>(clusters);
  const uint64_t bitmap = records_.ClustersForBits(block_count_);
  const uint64_t reserved =
      uint64_t{logfile_clusters_} + records_.ClustersForBits(records().record_count()) + tally_.req_blocks[0];
  if (block_count_ < bitmap || block_count_ - bitmap < reserved)
    RefuseLayout(false, 4, kSiteFile,
                 "the size holds " + std::to_string(block_count_) + " clusters of " + std::to_string(uint64_t{c} * s) +
                     " bytes; NTFS needs at least " + std::to_string(bitmap + reserved) +
                     " (boot area, $MFT, its mirror, $LogFile and the bitmaps)");
  uint32_t free_clusters = static_cast<uint32_t>(block_count_ - reserved - bitmap);
  // The $LogFile grows towards 1 % of the volume (at most 64 MiB, at most
  // half a percent more at a time) in whole 16 KiB granules.
  const uint32_t target = std::min<uint32_t>((block_count_ - 1) / 100 + 1, 0x4000000 / c / s);
  uint32_t extra = std::max(target, logfile_clusters_) - logfile_clusters_;
  extra = std::min(extra, (block_count_ - 1) / 200 + 1);
  const uint32_t granule = 0x3FFF / c / s + 1;
  extra = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{extra} + granule - 1, free_clusters) / granule * granule);
  logfile_clusters_ += extra;
  free_blocks_ = free_clusters - extra;
  geometry_.hidden_sectors = static_cast<uint32_t>(start_ - p.boot_base);
  if (p.label_present) std::memcpy(label_, p.label, sizeof(label_));
  // $VOLUME_NAME holds at most 32 units here; a longer label is refused, not cut.
  uint32_t units = 0;
  while (units < kLabelAreaUnits && label_[units] != 0) ++units;
  if (units > 32) throw UnableToSetVolumeLabel(5, kSiteFile);
  volume_dirty_ = p.set_dirty ? 1 : 0;
  // A fresh serial number.
  std::random_device random;
  for (uint32_t i = 0; i < 8; i += 4) {
    const uint32_t v = random();
    std::memcpy(volume_id_ + i, &v, 4);
  }
  tally_.free_records = records().record_count() - 16;
  directory_count_ = 1;
  file_count_ = 0;
  file_bytes_ = 0;
  NoteClusterGeometry();
}

uint64_t NTFSProcessor::FormatTime() {
  if (format_time_ == 0)
    format_time_ = static_cast<uint64_t>(std::time(nullptr)) * 10000000ull + 116444736000000000ull;
  return format_time_;
}

}  // namespace resizer
