// The NTFS destination plan: cluster size, cluster count, free clusters, the new $LogFile and the boot-sector fields of a copy or resize.
//
// CalculateParameters runs on the destination processor, placed where the
// new volume goes. Without a source it takes the plan of a new volume
// (PlanNewVolume, ntfs_layout.h) as its figures (AdoptNewVolumePlan). With a
// source it reads the source fully (1), then
// PlanCopyOrResize plans from the source's const interface and the
// destination's placement alone (2-10), and the processor takes the plan
// as its figures at the end (AdoptResizePlan):
//   1. the source must be NTFS with the destination's sector size;
//   2. bad clusters refuse a destination that overlaps the source on its disk;
//   3. record geometry, counters, statistics and flag 0x20 come from the source;
//   4. sectors per cluster: the request (1 .. 128, a power of two) or the source's;
//   5. ReqBlocks are rescaled to the destination cluster; the boot area likewise;
//   6. the label and the serial number are taken over unless asked otherwise.
// Then (a new volume is planned by the format code instead):
//   7. cluster count = (sectors - 1) / sectors per cluster, capped at 0xFFFFFF00:
//      the partition's last sector holds the backup boot sector;
//   8. room: the data, the $MFT bitmap, the $LogFile floor and the new
//      $Bitmap must fit; the minimal-size mode shrinks the volume to exactly that;
//   9. otherwise the $LogFile grows towards 1 % of the volume (at most 64 MiB);
//  10. hidden sectors, the requested label and the dirty flag.
// Every refusal is thrown before anything is written.
#include "engine/engine_errors.h"
#include "fs/ntfs/ntfs_processor.h"
#include "fs/ntfs/ntfs_resize.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>

namespace resizer {

namespace {
constexpr unsigned kSiteFile = 0x60100030;

uint32_t Log2(uint32_t v) {
  uint32_t s = 0;
  while ((v >> s) > 1) ++s;
  return s;
}
}  // namespace

bool NtfsSmallestClusterCount(uint32_t sectors_per_cluster, uint32_t sector_size, uint32_t records, uint64_t required,
                              uint32_t& clusters) {
  const uint64_t logfile = 0x1FFFFF / sectors_per_cluster / sector_size + 1;
  const uint64_t need = logfile + ClustersForBitmap(records, sectors_per_cluster, sector_size) + required;
  if (need > 0xFFFFFF00ull) return false;
  // The $Bitmap covers the count it is part of: its size is a fixed point.
  uint32_t b = 1;
  for (;;) {
    const uint32_t next = ClustersForBitmap(static_cast<uint32_t>(std::min<uint64_t>(need + b, 0xFFFFFFFFull)),
                                            sectors_per_cluster, sector_size);
    if (next == b) break;
    b = next;
  }
  if (need + b > 0xFFFFFF00ull) return false;
  clusters = static_cast<uint32_t>(need + b);
  return true;
}

NtfsPlannedCopy PlanCopyOrResize(const NTFSProcessor& source, const NtfsDestinationPlacement& where,
                                 const VolumeParameters& p) {
  NtfsPlannedCopy planned;
  NtfsPlannedLayout& l = planned.layout;
  NtfsResizePlan& plan = planned.plan;
  // 2. Bad clusters cannot be carried over into an overlapping placement.
  if (source.bad_clusters() != 0 && where.on_disk && where.overlaps_source) throw BadBlocks(5, kSiteFile);
  // 3. From the source.
  l.sectors_per_record = source.geometry().sectors_per_record;
  l.record_count = source.records().record_count();
  l.free_records = source.tally().free_records;
  l.names = source.tally().names;
  l.files = source.file_count();
  l.directories = source.directory_count();
  l.file_bytes = source.file_bytes();
  l.objid_record = source.tally().objid_record;
  l.reparse_record = source.tally().reparse_record;
  l.mirrored_records = source.records().mirrored_records();
  l.head_records = source.records().head_records();
  l.flags = source.volume_flags() & 0x20;
  // 4. Sectors per cluster.
  const uint32_t requested = p.sectors_per_block;
  if (requested != 0 && !ntfs::IsPowerOfTwo(requested)) throw ResizeImpossible(6, kSiteFile);
  const uint32_t spc = requested != 0 ? requested : source.sectors_per_block();
  const uint32_t sector = where.sector_size;
  l.sectors_per_cluster = spc;
  if (spc > source.sectors_per_block() && (source.volume_flags() & 0x20) != 0) throw ResizeImpossible(7, kSiteFile);
  // 5. ReqBlocks at the destination cluster.
  if (spc < source.sectors_per_block()) {
    const uint32_t s = Log2(source.sectors_per_block() / spc);
    if (source.tally().req_blocks[0] > (std::numeric_limits<uint32_t>::max() >> s))
      throw ResizeImpossible(8, kSiteFile);
    for (uint32_t i = 0; i < s; ++i) l.req_blocks[i] = source.tally().req_blocks[0] << (s - i);
    for (uint32_t i = s; i < 8; ++i) l.req_blocks[i] = source.tally().req_blocks[i - s];
  } else {
    const uint32_t s = Log2(spc / source.sectors_per_block());
    for (uint32_t i = 0; i + s < 8; ++i) l.req_blocks[i] = source.tally().req_blocks[i + s];
  }
  l.boot_clusters =
      static_cast<uint32_t>((uint64_t{source.geometry().boot_clusters} * source.sectors_per_block() + spc - 1) / spc);
  // 6. Work estimates, label, alignment and serial number.
  std::memcpy(l.index_block_sectors, source.tally().index_block_sectors, sizeof(l.index_block_sectors));
  std::memcpy(l.label, source.label(), sizeof(l.label));
  plan.keep_alignment = p.keep_alignment || where.start == 0;
  if (!p.new_id) {
    std::memcpy(l.serial, source.volume_id(), sizeof(l.serial));
  } else {
    std::random_device random;
    for (uint32_t i = 0; i < 8; i += 4) {
      const uint32_t v = random();
      std::memcpy(l.serial + i, &v, 4);
    }
  }

  // 7. Cluster count; the last sector stays outside the cluster area.
  l.partition_size = where.partition_size;
  l.fs_size = where.fs_size;
  if (l.partition_size <= spc) throw FormatImpossible(9, kSiteFile);
  l.logfile_clusters = 0x1FFFFF / spc / sector + 1;
  uint64_t clusters = (l.partition_size - 1) / spc;
  if (clusters >= 0xFFFFFF01ull) {
    clusters = 0xFFFFFF00ull;
    if (!where.on_disk) l.partition_size = l.fs_size = clusters * spc + 1;
  }
  l.cluster_count = static_cast<uint32_t>(clusters);
  // 8. Room for the data and the rebuilt system streams.
  const uint32_t bitmap_clusters = ClustersForBitmap(l.cluster_count, spc, sector);
  const uint64_t fixed = uint64_t{l.logfile_clusters} + ClustersForBitmap(l.record_count, spc, sector);
  if (fixed > 0xFFFFFFFFull - l.req_blocks[0]) throw ResizeImpossible(10, kSiteFile);
  const uint32_t need = static_cast<uint32_t>(fixed + l.req_blocks[0]);
  if (l.cluster_count < bitmap_clusters || l.cluster_count - bitmap_clusters < need)
    throw ResizeImpossible(11, kSiteFile);
  if (p.smallest) {
    uint32_t smallest = 0;
    if (!NtfsSmallestClusterCount(spc, sector, l.record_count, l.req_blocks[0], smallest))
      throw ResizeImpossible(12, kSiteFile);
    l.cluster_count = smallest;
    l.partition_size = l.fs_size = uint64_t{l.cluster_count} * spc + 1;
    l.free_clusters = 0;
  } else {
    // 9. The $LogFile grows by whole 16 KiB granules, towards 1 % of the volume.
    l.free_clusters = l.cluster_count - need - bitmap_clusters;
    const uint32_t target = std::min((l.cluster_count - 1) / 100 + 1, 0x4000000u / spc / sector);
    uint32_t extra = std::max(target, l.logfile_clusters) - l.logfile_clusters;
    extra = std::min(extra, (l.cluster_count - 1) / 200 + 1);
    const uint32_t granule = 0x3FFF / spc / sector + 1;
    extra = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{extra} + granule - 1, l.free_clusters) / granule * granule);
    l.logfile_clusters += extra;
    l.free_clusters -= extra;
  }
  // 10. Boot-sector fields and the caller's wishes.
  l.hidden_sectors = static_cast<uint32_t>(where.start - p.boot_base);
  if (p.label_present) {
    std::memcpy(l.label, p.label, sizeof(l.label));
    l.label[kLabelAreaUnits - 1] = 0;
  }
  plan.mark_dirty = p.set_dirty;
  return planned;
}

void NTFSProcessor::CalculateParameters(const VolumeParameters* parameters, FSProcessor* source_base) {
  const VolumeParameters defaults;
  const VolumeParameters& p = parameters != nullptr ? *parameters : defaults;
  // A new volume: its layout and plan come from the planner (ntfs_layout.h).
  if (source_base == nullptr) {
    NtfsNewVolumePlacement where;
    where.sector_size = sector_size_;
    where.start = start_;
    where.partition_size = partition_size_;
    where.label = label_;
    return AdoptNewVolumePlan(PlanNewVolume(where, p));
  }
  if (sector_size_ < 512) throw FormatImpossible(1, kSiteFile);
  // 1. Type and sector size.
  if (source_base->GetFSType() != kFSNTFS) throw ResizeImpossible(3, kSiteFile);
  // The source is read through its public interface; its full read below is
  // the one change made to it.
  NTFSProcessor& source = static_cast<NTFSProcessor&>(*source_base);
  if (source.sector_size() != sector_size_) throw ResizeImpossible(4, kSiteFile);
  // The plan needs the full read of the source (records, bitmaps, ReqBlocks).
  if (source.mft_bitmap().End() == 0 || source.hashed_records().End() == 0) source.ReadControlStructures(0, nullptr);
  NtfsDestinationPlacement where;
  where.sector_size = sector_size_;
  where.start = start_;
  where.partition_size = partition_size_;
  where.fs_size = fs_size_;
  where.on_disk = disk_ != nullptr;
  where.overlaps_source = where.on_disk && PartitionsOverlap(*this, source);
  AdoptResizePlan(PlanCopyOrResize(source, where, p));
}

void NTFSProcessor::AdoptNewVolumePlan(const NtfsNewVolume& v) {
  const NtfsNewLayout& layout = v.layout;
  sectors_per_block_ = layout.sectors_per_cluster;
  NtfsRecordPlace& place = records_.place();
  geometry_.sectors_per_record = layout.sectors_per_record;
  geometry_.sectors_per_index_block = layout.index_block_sectors;
  place.record_count = layout.record_count;
  place.head_records = layout.mft_head_records;
  place.mirrored_records = layout.mirrored_records;
  geometry_.boot_clusters = layout.boot_clusters;
  geometry_.mft_cluster = layout.mft_cluster;
  geometry_.mft_mirror_cluster = layout.mft_mirror_cluster;
  std::copy(layout.req_blocks, layout.req_blocks + 8, tally_.req_blocks);
  geometry_.logfile_clusters = v.logfile_clusters;
  block_count_ = v.cluster_count;
  free_blocks_ = v.free_clusters;
  geometry_.hidden_sectors = v.hidden_sectors;
  std::memcpy(label_, v.label, sizeof(label_));
  volume_information_.set_dirty(v.dirty);
  std::memcpy(volume_id_, v.serial, sizeof(v.serial));
  tally_.free_records = v.free_records;
  directory_count_ = 1;
  file_count_ = 0;
  file_bytes_ = 0;
}

void NTFSProcessor::AdoptResizePlan(const NtfsPlannedCopy& planned) {
  const NtfsPlannedLayout& l = planned.layout;
  NtfsRecordPlace& place = records_.place();
  geometry_.sectors_per_record = l.sectors_per_record;
  place.record_count = l.record_count;
  place.mirrored_records = l.mirrored_records;
  place.head_records = l.head_records;
  tally_.free_records = l.free_records;
  tally_.names = l.names;
  std::copy(l.req_blocks, l.req_blocks + 8, tally_.req_blocks);
  std::copy(l.index_block_sectors, l.index_block_sectors + 7, tally_.index_block_sectors);
  file_count_ = l.files;
  directory_count_ = l.directories;
  file_bytes_ = l.file_bytes;
  tally_.objid_record = l.objid_record;
  tally_.reparse_record = l.reparse_record;
  flags_ = l.flags;
  sectors_per_block_ = l.sectors_per_cluster;
  geometry_.boot_clusters = l.boot_clusters;
  std::memcpy(label_, l.label, sizeof(label_));
  std::memcpy(volume_id_, l.serial, sizeof(l.serial));
  geometry_.logfile_clusters = l.logfile_clusters;
  partition_size_ = l.partition_size;
  fs_size_ = l.fs_size;
  block_count_ = l.cluster_count;
  free_blocks_ = l.free_clusters;
  geometry_.hidden_sectors = l.hidden_sectors;
  resize_plan_ = planned.plan;
}

}  // namespace resizer
