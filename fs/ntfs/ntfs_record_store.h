// The NTFS record store: where the FILE records live ($MFT's runs, the $MFTMirr copy), their reads and writes, and the
// loading of $MFT's and $MFTMirr's own records.
#pragma once

#include "fs/ntfs/ntfs_boot.h"
#include "fs/ntfs/ntfs_runlist.h"

#include <array>
#include <cstdint>
#include <optional>

namespace resizer {

class FSProcessor;

// Where the records of one volume are: loaded by NtfsRecordStore::Load, or
// planned by a layout (a new volume, a copy's destination). The record size
// and the first clusters of $MFT and $MFTMirr are the volume's geometry
// (NtfsGeometry, ntfs_boot.h).
struct NtfsRecordPlace {
  uint32_t record_count = 0;      // records $MFT's unnamed $DATA holds
  uint32_t mirrored_records = 0;  // records $MFTMirr copies (at most record_count)
  uint32_t head_records = 0;      // records in $MFT's first run, at most 16
  StoredRunlist runlist;          // $MFT's runs, VCN to LCN
};

// ---------------------------------------------------------------------------
// NtfsRecordStore
//
// The FILE records of one volume, read and written whole (their fix-ups are
// FileRecord's) through $MFT's runs with the volume's sector services; a
// write of a mirrored record also writes its $MFTMirr copy. With a delegate
// set (a resize's source whose records moved to the destination) every
// record goes through the delegate's store instead.
//
// The const interface is what a reader of records and attribute values
// needs (FileRecord, AttrListContext, the attribute streams): the volume's
// sector, cluster and record sizes, its sector reads and the record reads.
// Writers take the store writable: record writes and the volume's sector
// writes.
//
// Not safe for concurrent use: one thread of one engine operation.
// ---------------------------------------------------------------------------
class NtfsRecordStore {
 public:
  // `volume` gives the sector services and the cluster size and count;
  // `geometry` (the volume's, outliving the store) the record size and the
  // first clusters of $MFT and $MFTMirr.
  NtfsRecordStore(FSProcessor& volume, const NtfsGeometry& geometry) : volume_(volume), geometry_(geometry) {}
  NtfsRecordStore(const NtfsRecordStore&) = delete;
  NtfsRecordStore& operator=(const NtfsRecordStore&) = delete;

  NtfsRecordPlace& place() { return place_; }
  const NtfsRecordPlace& place() const { return place_; }
  uint32_t record_bytes() const;
  uint32_t record_count() const { return place_.record_count; }
  uint32_t mirrored_records() const { return place_.mirrored_records; }
  uint32_t head_records() const { return place_.head_records; }  // (mftHeadRecords)
  const StoredRunlist& runlist() const { return place_.runlist; }

  // ---- the volume's sizes and sectors ----
  uint32_t sector_size() const;
  uint32_t sectors_per_cluster() const;
  uint32_t cluster_count() const;
  const NtfsGeometry& geometry() const { return geometry_; }
  // Clusters of a bitmap of `bits` bits.
  uint32_t ClustersForBits(uint32_t bits) const;
  // The volume's sectors, with the sector services' checks.
  void ReadSectors(uint64_t sector, uint32_t count, void* buffer) const;
  void WriteSectors(uint64_t sector, uint32_t count, const void* buffer);
  // The store whose volume holds what the records name (the delegate when
  // set): an attribute's clusters are read from its sectors.
  const NtfsRecordStore& Served() const { return delegate_ != nullptr ? *delegate_ : *this; }

  // 1. Record 0 from the boot sector's $MFT cluster; 2. its unnamed $DATA
  // gives the record count; 3-4. its extents (through the attribute list) in
  // VCN order give the runs and the head records; 5. the runs cover every
  // record; 6. $MFTMirr's record gives the mirrored count. CorruptFileRecord,
  // CorruptAttributeList or CorruptRunList naming the record for a defect.
  void Load();
  // 7. The clusters of $Boot's data from cluster 0 (its first run, at
  // most): its record in use, its unnamed $DATA non-resident, unflagged, at
  // least a sector, its first run at cluster 0; CorruptFileRecord naming
  // $Boot for a defect.
  uint32_t BootClusters() const;
  // 8. $Volume's resident $VOLUME_NAME, at most 32 units, the rest zero;
  // absent when the record is not in use or has no resident name.
  std::optional<std::array<uint16_t, 32>> VolumeName() const;
  // Loads $MFT's $BITMAP into `bitmap` (one bit per record); CorruptMFTBitmap
  // unless the system records are all in use.
  void LoadMftBitmap(Bitmap& bitmap) const;

  // One record; InvalidFileReference for a number not below the record count
  // or a record outside the volume.
  void Read(uint8_t* buffer, uint32_t number) const { Transfer(false, buffer, number); }
  void Write(const uint8_t* buffer, uint32_t number) { Transfer(true, const_cast<uint8_t*>(buffer), number); }
  // Records `first` .. `first + count - 1` (count at least 1) side by side in
  // `buffer`, with Read's checks: the records whose sectors follow each other
  // on the volume go in one transfer.
  void ReadMany(uint8_t* buffer, uint32_t first, uint32_t count) const { TransferMany(false, buffer, first, count); }
  void WriteMany(const uint8_t* buffer, uint32_t first, uint32_t count) {
    TransferMany(true, const_cast<uint8_t*>(buffer), first, count);
  }

  // Every record goes through `delegate` (null: this volume again).
  void SetDelegate(NtfsRecordStore* delegate) { delegate_ = delegate; }
  // Builds the $MFT runlist's LCN index once (for LcnToVcn).
  void SortRunlist() {
    if (!place_.runlist.Sorted()) place_.runlist.Sort();
  }

 private:
  // NOTE: const for reads; a write (`write` true) comes only from Write and
  // WriteMany, which are not.
  void Transfer(bool write, uint8_t* buffer, uint32_t number) const;
  void TransferMany(bool write, uint8_t* buffer, uint32_t first, uint32_t count) const;
  // Record `n` of `s` sectors through `runlist`, in as few transfers as its
  // clusters allow.
  void TransferThroughRunlist(bool write, uint8_t* buffer, const StoredRunlist& runlist, uint32_t n, uint32_t s) const;

  FSProcessor& volume_;
  const NtfsGeometry& geometry_;
  NtfsRecordPlace place_;
  NtfsRecordStore* delegate_ = nullptr;
};

}  // namespace resizer
