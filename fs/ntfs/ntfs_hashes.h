// The NTFS incremental hashes: one run of the hashing visitor over the MFT, and the clusters every incremental backup carries that it leaves.
#pragma once

#include "engine/bitmap.h"
#include "engine/buffers.h"

namespace resizer {

class NTFSProcessor;

// ---------------------------------------------------------------------------
// NtfsIncrementalHashes
//
// Run digests with MD5 the FILE records of every user file with
// non-resident data (update sequence and last-access times cleared).
// `previous` and `digests` hold the previous run's records and their 16-byte
// digests in record order, and this run's on return; `changed` gets one bit
// per cluster, set for the data clusters of files whose digest is new or
// differs. Directories, records 0 to 15, files without non-resident data and
// excluded files get no digest (they count as changed next time). With a
// file filter `used` becomes the clusters of the selected files. `hashed`
// gets the records with allocations; `mft_bitmap` (the volume's) is loaded
// first. TakeIncremental then swaps out the
// clusters every incremental backup carries (boot sector, attribute lists,
// $MFT, $AttrDef and $UpCase data, directory index blocks).
//
// Not safe for concurrent use.
// ---------------------------------------------------------------------------
class NtfsIncrementalHashes {
 public:
  explicit NtfsIncrementalHashes(NTFSProcessor& volume) : volume_(volume) {}
  NtfsIncrementalHashes(const NtfsIncrementalHashes&) = delete;
  NtfsIncrementalHashes& operator=(const NtfsIncrementalHashes&) = delete;

  void Run(Bitmap& previous, AlignedBuffer& digests, Bitmap& changed, Bitmap& used, Bitmap& hashed,
           Bitmap& mft_bitmap);
  void TakeIncremental(Bitmap& bitmap) { incremental_.Swap(bitmap); }

 private:
  NTFSProcessor& volume_;
  Bitmap incremental_;
};

}  // namespace resizer
