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
#include "fs/ntfs/ntfs_resize.h"
#include "fs/ntfs/ntfs_structures.h"

#include <algorithm>
#include <cstring>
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

NtfsNewVolume PlanNewVolume(const NtfsNewVolumePlacement& where, const VolumeParameters& p) {
  NtfsNewVolume v;
  v.layout = PlanNewLayout(where.sector_size, where.partition_size, p);
  const NtfsNewLayout& layout = v.layout;
  const uint32_t c = layout.sectors_per_cluster, s = where.sector_size;
  if (where.partition_size <= c)
    RefuseLayout(false, 3, kSiteFile,
                 "the size of " + std::to_string(where.partition_size) + " sectors holds no cluster");
  // The $LogFile floor of 2 MiB; the cluster area ends before the last sector.
  uint32_t logfile = 0x1FFFFF / c / s + 1;
  const uint32_t clusters = static_cast<uint32_t>(std::min<uint64_t>((where.partition_size - 1) / c, 0xFFFFFF00u));
  const uint64_t bitmap = ClustersForBitmap(clusters, c, s);
  const uint64_t reserved = uint64_t{logfile} + ClustersForBitmap(layout.record_count, c, s) + layout.req_blocks[0];
  if (clusters < bitmap || clusters - bitmap < reserved)
    RefuseLayout(false, 4, kSiteFile,
                 "the size holds " + std::to_string(clusters) + " clusters of " + std::to_string(uint64_t{c} * s) +
                     " bytes; NTFS needs at least " + std::to_string(bitmap + reserved) +
                     " (boot area, $MFT, its mirror, $LogFile and the bitmaps)");
  const uint32_t free_clusters = static_cast<uint32_t>(clusters - reserved - bitmap);
  // The $LogFile grows towards 1 % of the volume (at most 64 MiB, at most
  // half a percent more at a time) in whole 16 KiB granules.
  const uint32_t target = std::min<uint32_t>((clusters - 1) / 100 + 1, 0x4000000 / c / s);
  uint32_t extra = std::max(target, logfile) - logfile;
  extra = std::min(extra, (clusters - 1) / 200 + 1);
  const uint32_t granule = 0x3FFF / c / s + 1;
  extra = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{extra} + granule - 1, free_clusters) / granule * granule);
  logfile += extra;
  v.cluster_count = clusters;
  v.logfile_clusters = logfile;
  v.free_clusters = free_clusters - extra;
  v.hidden_sectors = static_cast<uint32_t>(where.start - p.boot_base);
  std::memcpy(v.label, p.label_present ? p.label : where.label, sizeof(v.label));
  // $VOLUME_NAME holds at most 32 units here; a longer label is refused, not cut.
  uint32_t units = 0;
  while (units < kLabelAreaUnits && v.label[units] != 0) ++units;
  if (units > 32) throw UnableToSetVolumeLabel(5, kSiteFile);
  v.dirty = p.set_dirty;
  // A fresh serial number.
  std::random_device random;
  for (uint32_t i = 0; i < 8; i += 4) {
    const uint32_t r = random();
    std::memcpy(v.serial + i, &r, 4);
  }
  v.free_records = layout.record_count - 16;
  return v;
}

}  // namespace resizer
