// NTFS removal of unselected files as a class of its own: the removal, the index pruning and rewriting it does, the bitmap attributes it writes and the estimate of its work.
#pragma once

#include "engine/bitmap.h"
#include "fs/ntfs/ntfs_file_selection.h"
#include "fs/ntfs/ntfs_record_store.h"
#include "fs/ntfs/ntfs_structures.h"

#include <cstdint>

namespace resizer {

class AttrListContext;
class FileRecord;
class FSProcessor;

// What the removal reads and changes of its volume, built by the processor
// over its members: the records (their sectors, the volume's geometry with
// its middle backup boot sector, and its cluster count), the selection it
// turns into the kept set, the object-id and reparse-point files the last
// check found (NtfsCheckTally; 0 when none) and the engine's progress
// (UpdateProgress after every write; the sector writes poll the cancel
// state).
struct NtfsRemovalVolume {
  NtfsRecordStore& records;
  NtfsFileSelection& selection;
  uint32_t objid_record;
  uint32_t reparse_record;
  FSProcessor& progress;
};

// ---------------------------------------------------------------------------
// NtfsFileRemoval
//
// The removal of the files a volume's file filter leaves out, on a volume
// opened for writing (ntfs_file_removal.cpp, the index rewrite in
// ntfs_index_rewrite.cpp). It works on an NtfsRemovalVolume and changes only
// what the removal owns there: the MFT bitmap its caller hands to Run and
// the selected records (the kept set after Run). The object-id and
// reparse-point files are the last check's (NtfsCheckTally) or those Run finds
// under $Extend.
//
// Not safe for concurrent use: one thread of one engine operation.
// ---------------------------------------------------------------------------
class NtfsFileRemoval {
 public:
  // The file reference an index entry designates.
  using IndexKeyFunction = uint64_t (*)(const uint8_t* entry);
  // The sectors the removal will write: [0] the sectors of work, [k]
  // (1 .. 7) what rounding the index bitmap writes up to 2^k sectors adds
  // over 2^(k-1).
  using Work = uint64_t[8];

  explicit NtfsFileRemoval(const NtfsRemovalVolume& volume);

  // Empties the log, frees every record of the files left out, drops the
  // names of kept files in removed directories (also from extension
  // records, lowering their link counts), prunes or rewrites every kept
  // directory's index and writes the MFT bitmap and a $Bitmap rebuilt from
  // the kept records, after loading `mft_bitmap` (the volume's MFT bitmap)
  // and clearing there the records it frees. Progress advances with every
  // write. The records must be loaded (NtfsRecordStore::Load) and the
  // selection active (else "Internal error: no file filter for the removal").
  void Run(Bitmap& mft_bitmap);

  // Rewrites the index `name` without the entries of files the selected-
  // records bitmap leaves out; false when nothing had to go or there is no
  // such index. CorruptIndex for a malformed index (nothing is written then).
  bool RewriteIndex(AttrListContext& view, const uint8_t* name, uint32_t name_length, IndexKeyFunction key);
  // $I30 (pruned in place when its root holds the whole index, else
  // rewritten), and $O / $R of the object-id and reparse-point files.
  void RewriteIndexes(AttrListContext& view);
  // Removes from an $I30 root that holds the whole index (`root` lies in
  // `record`) the entries of files the selected-records bitmap leaves out;
  // true when the record changed (the caller saves it). False, untouched,
  // when the root has subnodes: the whole index then goes through
  // RewriteIndex. CorruptIndex for a malformed root or key.
  bool PruneIndexRoot(FileRecord& record, ntfs::MutableAttributeView root);
  // Writes `bitmap` into the attribute's value (stored bits past its end stay);
  // a Common::Error of `code` when the attribute cannot hold it.
  void WriteBitmapAttribute(AttrListContext& view, uint32_t type, const uint8_t* name, uint32_t name_length,
                            const Bitmap& bitmap, int code);

  // Whether record `n` is the object-id or the reparse-point file.
  bool IsExtensionIndexFile(uint32_t n) const { return n == objid_record_ || n == reparse_record_; }

  // Adds to `work` what the removal will write for $I30, and $O / $R of the
  // object-id and reparse-point files (`objid_record`, `reparse_record`: the
  // numbers the calling walk has found), of the base record in `view`; the
  // full check calls it for every selected base record while the file
  // filter is set, over the volume's `records`. CorruptIndex for an index
  // whose allocation or bitmap does not fit it.
  static void EstimateRecordCleanup(const NtfsRecordStore& records, AttrListContext& view, uint32_t objid_record,
                                    uint32_t reparse_record, Work& work);

 private:
  static void EstimateIndexCleanup(const NtfsRecordStore& records, AttrListContext& view, const uint8_t* name,
                                   uint32_t name_length, Work& work);
  // Whether record `r` stays: a system record or a selected one.
  bool Selected(uint32_t r) const;

  NtfsRemovalVolume v_;
  NtfsRecordStore& records_;  // v_.records
  uint32_t objid_record_;
  uint32_t reparse_record_;
};

}  // namespace resizer
