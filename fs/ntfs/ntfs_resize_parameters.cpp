// The NTFS destination plan: cluster size, cluster count, free clusters, the new $LogFile and the boot-sector fields of a copy or resize.
//
// CalculateParameters runs on the destination processor, placed where the
// new volume goes. With a source:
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

bool NTFSProcessor::SmallestClusterCount(uint64_t required, uint32_t& clusters) const {
  const uint64_t logfile = 0x1FFFFF / sectors_per_block_ / sector_size_ + 1;
  const uint64_t need = logfile + ClustersForBits(records().record_count()) + required;
  if (need > 0xFFFFFF00ull) return false;
  // The $Bitmap covers the count it is part of: its size is a fixed point.
  uint32_t b = 1;
  for (;;) {
    const uint32_t next = ClustersForBits(static_cast<uint32_t>(std::min<uint64_t>(need + b, 0xFFFFFFFFull)));
    if (next == b) break;
    b = next;
  }
  if (need + b > 0xFFFFFF00ull) return false;
  clusters = static_cast<uint32_t>(need + b);
  return true;
}

void NTFSProcessor::CalculateParameters(const VolumeParameters* parameters, FSProcessor* source_base) {
  // A new volume: its layout and plan come from the format code (ntfs_layout.cpp).
  if (source_base == nullptr) return PlanNewVolume(parameters);
  if (sector_size_ < 512) throw FormatImpossible(1, kSiteFile);
  const VolumeParameters defaults;
  const VolumeParameters& p = parameters != nullptr ? *parameters : defaults;
  // 1. Type and sector size.
  if (source_base->GetFSType() != kFSNTFS) throw ResizeImpossible(3, kSiteFile);
  // The source is read through its public interface; its full read below is
  // the one change made to it.
  NTFSProcessor& source = static_cast<NTFSProcessor&>(*source_base);
  if (source.sector_size() != sector_size_) throw ResizeImpossible(4, kSiteFile);
  // The plan needs the full read of the source (records, bitmaps, ReqBlocks).
  if (source.mft_bitmap().End() == 0 || source.hashed_records().End() == 0) source.ReadControlStructures(0, nullptr);
  // 2. Bad clusters cannot be carried over into an overlapping placement.
  if (source.bad_clusters() != 0 && disk_ != nullptr && PartitionsOverlap(*this, source)) throw BadBlocks(5, kSiteFile);
  // 3. From the source.
  geometry_.sectors_per_record = source.geometry().sectors_per_record;
  records_.place().record_count = source.records().record_count();
  tally_.free_records = source.free_records();
  tally_.names = source.additional_names();
  file_count_ = source.file_count();
  directory_count_ = source.directory_count();
  file_bytes_ = source.file_bytes();
  objid_record_ = source.objid_record();
  reparse_record_ = source.reparse_record();
  records_.place().mirrored_records = source.records().mirrored_records();
  records_.place().head_records = source.records().head_records();
  flags_ = source.volume_flags() & 0x20;
  // 4. Sectors per cluster.
  const uint32_t requested = p.sectors_per_block;
  if (requested != 0 && !ntfs::IsPowerOfTwo(requested)) throw ResizeImpossible(6, kSiteFile);
  sectors_per_block_ = requested != 0 ? requested : source.sectors_per_block();
  if (sectors_per_block_ > source.sectors_per_block() && (source.volume_flags() & 0x20) != 0)
    throw ResizeImpossible(7, kSiteFile);
  // 5. ReqBlocks at the destination cluster.
  if (sectors_per_block_ < source.sectors_per_block()) {
    const uint32_t s = Log2(source.sectors_per_block() / sectors_per_block_);
    if (source.req_blocks(0) > (std::numeric_limits<uint32_t>::max() >> s)) throw ResizeImpossible(8, kSiteFile);
    for (uint32_t i = 0; i < s; ++i) tally_.req_blocks[i] = source.req_blocks(0) << (s - i);
    for (uint32_t i = s; i < 8; ++i) tally_.req_blocks[i] = source.req_blocks(i - s);
  } else {
    const uint32_t s = Log2(sectors_per_block_ / source.sectors_per_block());
    for (uint32_t i = 0; i + s < 8; ++i) tally_.req_blocks[i] = source.req_blocks(i + s);
  }
  boot_clusters_ = static_cast<uint32_t>(
      (uint64_t{source.boot_clusters()} * source.sectors_per_block() + sectors_per_block_ - 1) / sectors_per_block_);
  // 6. Work estimates, label, alignment and serial number.
  std::memcpy(tally_.index_block_sectors, source.index_block_sectors(), sizeof(tally_.index_block_sectors));
  std::memcpy(label_, source.volume_label(), sizeof(label_));
  resize_plan_.keep_alignment = p.keep_alignment || start_ == 0;
  if (!p.new_id) {
    std::memcpy(volume_id_, source.volume_id(), 8);
  } else {
    std::random_device random;
    for (uint32_t i = 0; i < 8; i += 4) {
      const uint32_t v = random();
      std::memcpy(volume_id_ + i, &v, 4);
    }
  }

  // 7. Cluster count; the last sector stays outside the cluster area.
  if (partition_size_ <= sectors_per_block_) throw FormatImpossible(9, kSiteFile);
  logfile_clusters_ = 0x1FFFFF / sectors_per_block_ / sector_size_ + 1;
  uint64_t clusters = (partition_size_ - 1) / sectors_per_block_;
  if (clusters >= 0xFFFFFF01ull) {
    clusters = 0xFFFFFF00ull;
    if (disk_ == nullptr) partition_size_ = fs_size_ = clusters * sectors_per_block_ + 1;
  }
  block_count_ = static_cast<uint32_t>(clusters);
  // 8. Room for the data and the rebuilt system streams.
  const uint32_t bitmap_clusters = ClustersForBits(block_count_);
  const uint64_t fixed = uint64_t{logfile_clusters_} + ClustersForBits(records().record_count());
  if (fixed > 0xFFFFFFFFull - tally_.req_blocks[0]) throw ResizeImpossible(10, kSiteFile);
  const uint32_t need = static_cast<uint32_t>(fixed + tally_.req_blocks[0]);
  if (block_count_ < bitmap_clusters || block_count_ - bitmap_clusters < need) throw ResizeImpossible(11, kSiteFile);
  if (p.smallest) {
    uint32_t smallest = 0;
    if (!SmallestClusterCount(tally_.req_blocks[0], smallest)) throw ResizeImpossible(12, kSiteFile);
    block_count_ = smallest;
    partition_size_ = fs_size_ = uint64_t{block_count_} * sectors_per_block_ + 1;
    free_blocks_ = 0;
  } else {
    // 9. The $LogFile grows by whole 16 KiB granules, towards 1 % of the volume.
    free_blocks_ = block_count_ - need - bitmap_clusters;
    const uint32_t target =
        std::min((block_count_ - 1) / 100 + 1, 0x4000000u / sectors_per_block_ / sector_size_);
    uint32_t extra = std::max(target, logfile_clusters_) - logfile_clusters_;
    extra = std::min(extra, (block_count_ - 1) / 200 + 1);
    const uint32_t granule = 0x3FFF / sectors_per_block_ / sector_size_ + 1;
    extra = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{extra} + granule - 1, free_blocks_) / granule * granule);
    logfile_clusters_ += extra;
    free_blocks_ -= extra;
  }
  // 10. Boot-sector fields and the caller's wishes.
  geometry_.hidden_sectors = static_cast<uint32_t>(start_ - p.boot_base);
  if (p.label_present) {
    std::memcpy(label_, p.label, sizeof(label_));
    label_[kLabelAreaUnits - 1] = 0;
  }
  resize_plan_.mark_dirty = p.set_dirty;
  NoteClusterGeometry();
}

}  // namespace resizer
