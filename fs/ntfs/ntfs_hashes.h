// The NTFS incremental hashes: one run of the hashing visitor over the MFT, and the clusters every incremental backup carries that it leaves.
#pragma once

#include "engine/bitmap.h"
#include "engine/buffers.h"
#include "fs/ntfs/ntfs_file_selection.h"
#include "fs/ntfs/ntfs_record_store.h"

#include <cstdint>
#include <vector>

namespace resizer {

// What the hashes read and fill of their volume, built by the processor over
// its members: the records (loaded: NtfsRecordStore::Load), the file filter's
// selection and exclusions, the used-cluster bitmap (the selected files'
// clusters with a file filter), the records with allocations and the MFT
// bitmap (loaded by Run).
struct NtfsHashedVolume {
  const NtfsRecordStore& records;
  const NtfsFileSelection& selection;
  Bitmap& used_clusters;
  Bitmap& hashed_records;
  Bitmap& mft_bitmap;
};

// ---------------------------------------------------------------------------
// NtfsIncrementalHashes
//
// Run digests with MD5 the FILE records of every user file with
// non-resident data (update sequence and last-access times cleared).
// `previous` and `digests` hold the previous run's records and their 16-byte
// digests in record order, and this run's on return; `changed` gets one bit
// per cluster, set for the data clusters of files whose digest is new or
// differs. Directories, records 0 to 15, files without non-resident data and
// excluded files get no digest (they count as changed next time), and so
// do the files `snapshot_excluded` names (file references, any order). With a
// file filter the volume's used clusters become the clusters of the selected
// files. The volume's records with allocations are set; its MFT bitmap is
// loaded first. TakeIncremental then swaps out the
// clusters every incremental backup carries (boot sector, attribute lists,
// $MFT, $AttrDef and $UpCase data, directory index blocks).
//
// Not safe for concurrent use.
// ---------------------------------------------------------------------------
class NtfsIncrementalHashes {
 public:
  explicit NtfsIncrementalHashes(const NtfsHashedVolume& volume) : volume_(volume) {}
  NtfsIncrementalHashes(const NtfsIncrementalHashes&) = delete;
  NtfsIncrementalHashes& operator=(const NtfsIncrementalHashes&) = delete;

  void Run(Bitmap& previous, AlignedBuffer& digests, Bitmap& changed, std::vector<uint64_t> snapshot_excluded);
  void TakeIncremental(Bitmap& bitmap) { incremental_.Swap(bitmap); }

 private:
  NtfsHashedVolume volume_;
  Bitmap incremental_;
};

}  // namespace resizer
