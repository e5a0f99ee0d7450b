// The NTFS file selection: the records a file filter or a listing selected, and the files every walk leaves out (page and hibernation files, one extra excluded file).
#pragma once

#include "engine/bitmap.h"
#include "fs/ntfs/ntfs_structures.h"

#include <cstdint>

namespace resizer {

// ---------------------------------------------------------------------------
// NtfsFileSelection
//
// One bit per MFT record of the selected files while a filter is active (the
// system records 0 to 15 are never filtered out); the exclusions hold
// whether or not one is.
// Not safe for concurrent use.
// ---------------------------------------------------------------------------
class NtfsFileSelection {
 public:
  // A copy of `filter` as the selection (null: no filter).
  void Set(const Bitmap* filter) {
    if (filter == nullptr) {
      selected_.Reset(0);
      active_ = false;
      return;
    }
    selected_.Assign(*filter);
    active_ = true;
  }
  // `selection` (a listing's) becomes the selection, swapped in.
  void Install(Bitmap& selection) {
    selection.Swap(selected_);
    active_ = true;
  }
  // Swaps the selection with `other` (the filter stays as it is).
  void Swap(Bitmap& other) { other.Swap(selected_); }

  bool active() const { return active_; }
  const Bitmap& selected() const { return selected_; }
  // True when the filter leaves out the file whose base record is `base`.
  bool FilteredOut(uint32_t base) const {
    return active_ && base >= ntfs::kSystemRecords && !selected_.Test(base);
  }

  bool exclude_page_files() const { return exclude_page_files_; }
  void SetExcludePageFiles(bool exclude) { exclude_page_files_ = exclude; }
  // The extra excluded file's reference in two halves (both 0: none).
  void SetExcludeRange(uint32_t low, uint32_t high) {
    exclude_low_ = low;
    exclude_high_ = high;
  }
  bool has_excluded_file() const { return exclude_low_ != 0 || exclude_high_ != 0; }
  uint32_t exclude_low() const { return exclude_low_; }
  uint32_t exclude_high() const { return exclude_high_; }

 private:
  Bitmap selected_;  // (fileFilter)
  bool active_ = false;  // (filterActive)
  bool exclude_page_files_ = false;
  uint32_t exclude_low_ = 0;
  uint32_t exclude_high_ = 0;
};

}  // namespace resizer
