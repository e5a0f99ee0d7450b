// The NTFS record checks: the one set of checks and counts that the full check and the snapshot-order check apply to each FILE record and attribute, with the figures they tally.
#pragma once

#include "engine/bitmap.h"
#include "engine/check_findings.h"
#include "fs/ntfs/ntfs_record_store.h"
#include "fs/ntfs/ntfs_runlist.h"
#include "fs/ntfs/ntfs_structures.h"

#include <cstdint>

namespace resizer {

// Clusters per compression unit of an attribute's first extent on a volume
// of `sectors_per_cluster`: 1 uncompressed, 0 a compression the volume
// cannot carry (another method, or units outside 16 to 128 sectors).
uint32_t CompressionUnitClusters(ntfs::AttributeView attr, uint32_t sectors_per_cluster);

// Findings of the full check into `findings`: the backup boot sector against
// the boot sector (unless it is the middle one; the backup is looked for in
// sector total sectors, below `fs_size`, inside a place of `partition_size`
// sectors), $MFTMirr against the head of $MFT, and the headers and attribute
// sequences of the records there.
void CheckCopiesAndSystemRecords(const NtfsRecordStore& records, uint64_t partition_size, uint64_t fs_size,
                                 CheckFindings& findings);

// What one check walk counts: the record checks and the walk's visitors
// write it, and the processor takes it over when the walk has passed
// (NTFSProcessor::AdoptCheckTally). The processor keeps the last one as its
// counters; its file and directory counts and data bytes are the engine's
// fields, set from `files`, `directories` and `file_bytes`.
struct NtfsCheckTally {
  uint32_t names = 0;                    // $FILE_NAME attributes of files and the root, past the DOS ones
  uint64_t file_bytes = 0;               // the data sizes of the unnamed and named $DATA extents at VCN 0
  bool unsupported_compression = false;  // an attribute compressed in a way the volume cannot be resized with
  uint32_t files = 0;                    // base records from the first ordinary one on with a counted name
  uint32_t directories = 0;              // directory base records: the root and the ordinary ones
  uint32_t free_records = 0;             // records not in use
  uint32_t req_blocks[8] = {};           // the clusters needed with 2^i times the cluster size (ReqBlocks)
  // The seven index-block sector counters; the seventh also takes the
  // attribute-list sectors.
  uint64_t index_block_sectors[7] = {};
  uint64_t removal_work[8] = {};         // the index work removing the files left out will do
  // The clusters of $LogFile's data and of $BadClus's $Bad stream, when the
  // walk counts them (the snapshot-order check; the full check leaves them to
  // the subtraction of the system areas).
  uint32_t logfile_clusters = 0;
  uint32_t bad_clusters = 0;
  // The records named $ObjId and $Reparse in $Extend (the object-id and
  // reparse-point files), as the walk meets their names; a walk starts from
  // the numbers the last one found (ntfs::kNone: none yet).
  uint32_t objid_record = ntfs::kNone;
  uint32_t reparse_record = ntfs::kNone;
};

// ---------------------------------------------------------------------------
// NtfsRecordCheck
//
// The checks of one record's attributes, with one error class per defect
// whichever walk meets it:
//   - a $FILE_NAME that is non-resident or shorter than its name:
//     CorruptFileRecord naming the record; its parent not a record of the
//     volume: InvalidFileReference;
//   - an extension record's base reference that is not a record of the
//     volume or is the record itself: InvalidFileReference;
//   - an extent's runs that leave the volume, claim a cluster twice or do
//     not add up to the extent's VCN range: CorruptRunList.
// Not safe for concurrent use.
// ---------------------------------------------------------------------------
class NtfsRecordCheck {
 public:
  // `start`: the figures the walk adds to.
  // `records`: the volume's records (their count and cluster size).
  explicit NtfsRecordCheck(const NtfsRecordStore& records, const NtfsCheckTally& start = {})
      : records_(records), tally_(start) {}

  // Checks a $FILE_NAME of base record `record` and counts it; the records
  // named $ObjId and $Reparse in $Extend become the tally's extension index
  // files at once (the removal's estimate of the same record reads them).
  void CountFileName(ntfs::AttributeView attr, uint32_t record);
  // Adds a $DATA attribute's size to the file bytes.
  void AddDataSize(ntfs::AttributeView attr);
  // The base record that record `n`'s non-zero base reference names.
  uint32_t ExtensionBase(uint32_t n, uint64_t base_reference) const;
  // Marks the clusters of the non-resident attribute `attr` in `bitmap`
  // through `runs` (which keeps the extent's ReqBlocks for the caller), and
  // notes a compression the volume cannot carry.
  void MarkExtent(ntfs::AttributeView attr, CountingRunlist& runs, Bitmap& bitmap);

  NtfsCheckTally& tally() { return tally_; }
  const NtfsCheckTally& tally() const { return tally_; }

 private:
  const NtfsRecordStore& records_;
  NtfsCheckTally tally_;
};

}  // namespace resizer
