// NTFS boot sector: the validator, the size codes, ReadSuperblock and the finishing of a written volume's boot sectors.
//
// ValidateBootSector checks, in this order (each guards the arithmetic of the
// ones after it):
//   1. the device sector size is at least 512;
//   2. the signature 0xAA55 at 510 and the OEM id "NTFS    " at 3;
//   3. bytes per sector equal the device sector size;
//   4. sectors per cluster is a power of two 1 .. 128 and the cluster at most 64 KiB;
//   5. the MFT and $MFTMirr start clusters are not zero and differ;
//   6. clusters = total sectors / sectors per cluster is not zero;
//   7. the record size (byte 64) and the index-block size (byte 68) decode
//      to a power of two 1 .. 128 sectors, and a record holds at least two
//      update strides of the fix-up: records of 1024 to 4096 bytes;
//   8. the MFT start cluster is below the cluster count with room for one
//      record after it; the $MFTMirr start cluster is below the cluster count;
//   9. the partition holds the volume's clusters (ErrorInSuperblock 0x70006);
//  10. at most 0xFFFFFF00 clusters (ErrorInSuperblock 0x70026).
#include "fs/ntfs/ntfs_boot.h"

#include "engine/engine_errors.h"
#include "fs/ntfs/ntfs_processor.h"
#include "fs/ntfs/ntfs_structures.h"

#include <algorithm>
#include <cstring>

namespace resizer {
namespace ntfs {

namespace {

constexpr unsigned kSiteFile = 0x60100004;

[[noreturn]] void Invalid(unsigned site) { throw InvalidFileSystem(site, kSiteFile); }
[[noreturn]] void Damaged(unsigned site, int code) {
  throw ErrorInSuperblock(site, kSiteFile, code, EngineErrorText(code));
}

}  // namespace

uint32_t RecordSizeFromBoot(int8_t value, uint32_t sectors_per_cluster, uint32_t sector_size) {
  uint64_t sectors = 0;
  if (value >= 0)
    sectors = uint64_t{static_cast<uint32_t>(value)} * sectors_per_cluster;
  else if (value >= -31)
    sectors = (uint64_t{1} << -value) / sector_size;
  if (sectors > 128 || !IsPowerOfTwo(static_cast<uint32_t>(sectors))) Invalid(1);
  return static_cast<uint32_t>(sectors);
}

int8_t BootSizeByte(uint32_t sectors, uint32_t sectors_per_cluster, uint32_t sector_size) {
  if (sectors >= sectors_per_cluster) return static_cast<int8_t>(sectors / sectors_per_cluster);
  const uint32_t bytes = sectors * sector_size;
  int8_t log = 0;
  while ((1u << log) < bytes) ++log;
  return static_cast<int8_t>(-log);
}

uint32_t IndexVcnUnit(uint32_t bytes, uint32_t cluster_bytes) {
  return bytes / (bytes >= cluster_bytes ? cluster_bytes : 512u);
}

uint32_t LabelLength(const uint16_t* label) {
  uint32_t n = 0;
  while (n < 32 && label[n] != 0) ++n;
  return 2 * n;
}

uint64_t BootTotalSectors(uint32_t clusters, uint32_t sectors_per_cluster, uint64_t partition_sectors) {
  const uint64_t clusters_end = uint64_t{clusters} * sectors_per_cluster;
  return std::min(partition_sectors - 1, clusters_end + sectors_per_cluster - 1);
}

NtfsBootGeometry ValidateBootSector(const uint8_t* sector, uint32_t sector_size, uint64_t partition_sectors) {
  NtfsBootGeometry boot;
  NtfsGeometry& g = boot.geometry;
  const BootSectorView b(sector);
  if (sector_size < 512) Invalid(2);
  if (b.signature() != 0xAA55 || std::memcmp(b.oem_id(), "NTFS    ", 8) != 0) Invalid(3);
  if (b.bytes_per_sector() != sector_size) Invalid(4);
  const uint32_t spc = b.sectors_per_cluster();
  if (!IsPowerOfTwo(spc) || uint64_t{spc} * sector_size > kMaxClusterBytes) Invalid(5);
  if (b.mft_cluster() == 0 || b.mft_mirror_cluster() == 0 || b.mft_cluster() == b.mft_mirror_cluster()) Invalid(6);
  const uint64_t clusters = b.total_sectors() / spc;
  if (clusters == 0) Invalid(7);
  g.sectors_per_record = RecordSizeFromBoot(b.clusters_per_record(), spc, sector_size);
  g.sectors_per_index_block = RecordSizeFromBoot(b.clusters_per_index_block(), spc, sector_size);
  const uint64_t record_bytes = uint64_t{g.sectors_per_record} * sector_size;
  if (record_bytes < 2 * kUpdateStride || record_bytes > 4096) Invalid(8);
  if (b.mft_cluster() >= clusters || clusters - b.mft_cluster() <= (g.sectors_per_record - 1) / spc) Invalid(9);
  if (b.mft_mirror_cluster() >= clusters) Invalid(10);
  if (partition_sectors / spc < clusters) Damaged(11, kInvalidPartitionSizeCode);
  if (clusters >= 0xFFFFFF01ull) Damaged(12, kLimitOf32BitCode);
  boot.sectors_per_cluster = spc;
  g.total_sectors = b.total_sectors();
  boot.cluster_count = static_cast<uint32_t>(clusters);
  g.mft_cluster = static_cast<uint32_t>(b.mft_cluster());
  g.mft_mirror_cluster = static_cast<uint32_t>(b.mft_mirror_cluster());
  g.hidden_sectors = b.hidden_sectors();
  std::memcpy(g.serial, b.serial_number(), 8);
  return boot;
}

}  // namespace ntfs

using namespace ntfs;

namespace {
constexpr unsigned kSiteProcessor = 0x60100005;
}  // namespace

void NTFSProcessor::ReadSuperblock() {
  if (sector_size_ < 512) throw InvalidFileSystem(1, kSiteProcessor);
  AlignedBuffer sector(sector_size_, sector_size_);
  ReadSectors(0, 1, sector.Get());
  const NtfsBootGeometry boot = ValidateBootSector(sector.Get(), sector_size_, partition_size_);
  geometry_ = boot.geometry;
  sectors_per_block_ = boot.sectors_per_cluster;
  block_count_ = boot.cluster_count;
  std::memset(volume_id_, 0, sizeof(volume_id_));
  std::memcpy(volume_id_, geometry_.serial, 8);
}

void NTFSProcessor::ReplayJournal(const VolumeParameters* parameters) {
  AlignedBuffer sector(sector_size_, sector_size_);
  ReadSectors(0, 1, sector.Get());
  MutableBootSectorView b(sector.Get());
  // A volume whose boot sector this processor read keeps its total sectors
  // while they still name the volume's clusters (mkntfs counts every sector
  // but the partition's last, which may end inside a cluster); a processor
  // opened from a partition-information record knows only the clusters and
  // counts their sectors.
  const uint64_t cluster_sectors = uint64_t{block_count_} * sectors_per_block_;
  const uint64_t read_total = geometry_.total_sectors;
  const bool keep_total =
      sectors_per_block_ != 0 && read_total / sectors_per_block_ == block_count_ && read_total < partition_size_;
  const uint64_t total = keep_total ? read_total : cluster_sectors;
  b.set_total_sectors(total);
  if (parameters == nullptr || !parameters->keep_boot_sectors) {
    b.set_geometry_word(GetDiskGeometry());
    b.set_hidden_sectors(static_cast<uint32_t>(start_ - (parameters != nullptr ? parameters->boot_base : 0)));
  }
  WriteSectors(0, 1, sector.Get());
  // The backup boot sector: in the middle cluster, or in sector `total`
  // (where the check and Windows read it) and in the partition's last sector
  // (where ntfs-3g reads it); the two are one sector when the volume fills
  // its partition.
  if (geometry_.middle_backup) {
    const uint64_t middle = uint64_t{block_count_ / 2} * sectors_per_block_;
    if (middle != 0 && middle < fs_size_) WriteSectors(middle, 1, sector.Get());
  } else {
    const uint64_t last = partition_size_ - 1;
    if (total < last && total < fs_size_) WriteSectors(total, 1, sector.Get());
    if (last != 0 && last < fs_size_) WriteSectors(last, 1, sector.Get());
  }
  const bool dirty = parameters != nullptr && parameters->set_dirty;
  if (dirty || selection_.active()) {
    if (records().runlist().Count() == 0) {
      // A processor opened from a partition-information record knows the MFT's place only from the boot sector.
      if (geometry().mft_cluster == 0) {
        if (b.mft_cluster() == 0 || b.mft_cluster() >= block_count_ || b.mft_mirror_cluster() >= block_count_)
          throw CorruptFileRecord(2, kSiteProcessor);
        geometry_.mft_cluster = static_cast<uint32_t>(b.mft_cluster());
        geometry_.mft_mirror_cluster = static_cast<uint32_t>(b.mft_mirror_cluster());
      }
      LoadMFT();
    }
    if (selection_.active()) RemoveUnselectedFiles();
    if (dirty) volume_information_.MarkDirty();
  }
}

}  // namespace resizer
