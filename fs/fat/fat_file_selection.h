// FatFileSelection: what a FAT volume is told to keep or set aside (the file filter of a filtered copy, the swap
// files, the excluded entry) and the bits past the clusters that hold the selected empty files.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/bitmap.h"
#include "engine/counted_bitmap.h"
#include "fs/fat/fat_table.h"

namespace resizer {

// Where the entry slots of a volume's directories rank: `clusters` cluster
// bits first, then the bit that says empty files' bits follow, the fixed
// root's `root_slots` entry slots, then `per_cluster` slots for each
// directory cluster.
struct FatEntrySlots {
  uint32_t clusters = 0;
  uint64_t per_cluster = 0;
  uint64_t root_slots = 0;
};

// ---------------------------------------------------------------------------
// FatFileSelection
//
// The file filter (per cluster index, the first clusters of the files and
// directories kept; past the clusters, the selected empty files' bits), the
// swap-file exclusion and the position of the entry whose file is set
// aside. A value type; used by one thread.
// ---------------------------------------------------------------------------
class FatFileSelection {
 public:
  // Takes a copy of `filter` (null: no filter).
  void SetFilter(const Bitmap* filter);
  // The filter the last listing left (the first clusters of its selection),
  // now in force.
  Bitmap& filter() { return filter_; }
  const Bitmap& filter() const { return filter_; }
  void Activate() { active_ = true; }
  bool active() const { return active_; }

  bool exclude_system_files() const { return exclude_system_files_; }
  bool SetExcludeSystemFiles(bool exclude) { return exclude_system_files_ = exclude; }
  // Byte position on the volume of the entry whose file is set aside; 0: none.
  uint64_t excluded_entry_position() const { return excluded_entry_position_; }
  void SetExcludedEntryPosition(uint64_t position) { excluded_entry_position_ = position; }

  // An empty file has no first cluster for the filter to hold, so a
  // selected one is held by a bit past the volume's clusters (FatEntrySlots).
  // `directory` is a table index (none: the fixed root), `slot` the entry's
  // index in that cluster (in the fixed root); `ranks` ranks the directory
  // clusters. None past 32 bits.
  static std::optional<uint32_t> EmptyEntryBit(const FatEntrySlots& slots, std::optional<uint32_t> directory,
                                               uint32_t slot, const CountedBitmap<Bitmap>& ranks);
  // With a filter: true when the empty file whose 8.3 entry is at `index` of
  // the directory over `chain` (table indexes; null: the fixed root) was
  // selected, when no bit could hold it, or when the filter holds no empty
  // files' bits.
  bool KeepsEmptyEntry(const FatEntrySlots& slots, const std::vector<uint32_t>* chain, uint32_t index,
                       const CountedBitmap<Bitmap>& ranks) const;
  // True when an entry naming cluster index `cluster` is copied, false when
  // the filter leaves it out; CorruptDirectory beyond the `clusters`,
  // CorruptFAT for a cluster not in use in `table`.
  bool CheckEntryCluster(const FatTable& table, uint32_t clusters, uint32_t cluster) const;

 private:
  Bitmap filter_;  // per cluster index
  bool active_ = false;
  bool exclude_system_files_ = false;
  uint64_t excluded_entry_position_ = 0;
};

}  // namespace resizer
