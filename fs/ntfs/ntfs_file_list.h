// The NTFS file list: a sorted set of file references, and the list of the files every walk leaves out.
#pragma once

#include "fs/ntfs/ntfs_file_selection.h"
#include "fs/ntfs/ntfs_record_store.h"
#include "fs/ntfs/ntfs_structures.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace resizer {

// ---------------------------------------------------------------------------
// NtfsFileList
//
// File references (8-byte values as on disk); Contains needs Sort first.
// Not safe for concurrent use.
// ---------------------------------------------------------------------------
class NtfsFileList {
 public:
  virtual ~NtfsFileList() = default;
  void Add(ntfs::FileReference reference) { items_.push_back(reference.value); }
  uint32_t Count() const { return static_cast<uint32_t>(items_.size()); }
  ntfs::FileReference At(uint32_t i) const { return ntfs::FileReference(items_[i]); }
  void Sort() { std::sort(items_.begin(), items_.end()); }
  bool Contains(ntfs::FileReference reference) const {
    return std::binary_search(items_.begin(), items_.end(), reference.value);
  }

 private:
  std::vector<uint64_t> items_;
};

// The files every walk of a volume leaves out, sorted (ntfs_file_listing.cpp):
// the page and hibernation files of the root in `records` (with the
// selection's exclude-page-files flag) and the selection's extra excluded
// file; null when there are none.
std::unique_ptr<NtfsFileList> BuildExcludedFileList(const NtfsRecordStore& records,
                                                    const NtfsFileSelection& selection);

}  // namespace resizer
