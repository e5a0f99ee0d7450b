// The NTFS boot-sector validator, the volume geometry it gives, and the boot-sector size codes.
#pragma once

#include <cstdint>

namespace resizer {

// ---------------------------------------------------------------------------
// NtfsGeometry
//
// The volume's geometry: what ValidateBootSector gives for a volume read, or
// what a plan gives a new volume or a copy's destination. The processor holds
// one whole (NTFSProcessor::geometry()). NOTE: the cluster size and count
// live in one place, the engine's sectors_per_block() and block_count()
// (which a resize changes as it runs); the geometry holds everything else.
// ---------------------------------------------------------------------------
struct NtfsGeometry {
  uint64_t total_sectors = 0;  // the boot sector's total sectors (the volume's last sector is the backup)
  uint32_t sectors_per_record = 0;
  uint32_t sectors_per_index_block = 0;
  uint32_t mft_cluster = 0;         // the first cluster of $MFT
  uint32_t mft_mirror_cluster = 0;  // the first cluster of $MFTMirr
  uint32_t hidden_sectors = 0;
  uint8_t serial[8] = {};
  // What the check or a plan adds (ValidateBootSector leaves them 0): the
  // clusters of the boot area from cluster 0 ($Boot), of $LogFile's data, and
  // whether the backup boot sector lies in the middle cluster (the cluster
  // count / 2) instead of the partition's last sector.
  uint32_t boot_clusters = 0;
  uint32_t logfile_clusters = 0;
  bool middle_backup = false;
};

// What ValidateBootSector gives: the geometry, and the cluster size and
// count the processor takes as the engine's sectors_per_block() and
// block_count().
struct NtfsBootGeometry {
  NtfsGeometry geometry;
  uint32_t sectors_per_cluster = 0;
  uint32_t cluster_count = 0;
};

namespace ntfs {

// Checks sector 0 against the device's sector size and the partition's
// sectors, in the order listed in ntfs_boot.cpp; InvalidFileSystem when it is
// not NTFS, ErrorInSuperblock (0x70006 or 0x70026) when the volume does not
// fit the partition or has more than 0xFFFFFF00 clusters.
NtfsBootGeometry ValidateBootSector(const uint8_t* sector, uint32_t sector_size, uint64_t partition_sectors);

// The size a boot-sector byte gives in sectors: v >= 0 clusters, -31 <= v < 0
// 2^-v bytes; InvalidFileSystem unless the result is a power of two 1 .. 128.
uint32_t RecordSizeFromBoot(int8_t value, uint32_t sectors_per_cluster, uint32_t sector_size);
// The boot-sector byte for a size in sectors.
int8_t BootSizeByte(uint32_t sectors, uint32_t sectors_per_cluster, uint32_t sector_size);
// bytes / (the cluster size when bytes >= it, else 512): an index root's
// VCNs per block and the VCN step between index blocks.
uint32_t IndexVcnUnit(uint32_t bytes, uint32_t cluster_bytes);
// Bytes of a label: units up to the first 0, at most 32 units.
uint32_t LabelLength(const uint16_t* label);
// The boot sector's total sectors (byte 40) for a volume of `clusters`
// clusters that starts a partition of `partition_sectors` sectors: every
// sector but the partition's last, which holds the backup boot sector, and
// at most the clusters' sectors plus the part of a cluster after them, so
// that total / sectors per cluster, rounded down, is the cluster count.
// Readers look for the backup boot sector at sector `total`.
uint64_t BootTotalSectors(uint32_t clusters, uint32_t sectors_per_cluster, uint64_t partition_sectors);

}  // namespace ntfs
}  // namespace resizer
