// FatWalkResults: what the walks of a FAT volume's directory tree found that later operations of the volume read
// (fills, the selection, the entries an image shows deleted, the left-out chains, the boot-sector copies).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "engine/bitmap.h"
#include "engine/number_array.h"
#include "fs/fat/fat_walk_visitors.h"

namespace resizer {

// ---------------------------------------------------------------------------
// FatWalkResults
//
// The walk's visitors hand their findings over once the walk ends (also
// after an error: as far as it got); each field keeps the last walk that
// produced it. Table-indexed fields are valid while the table they were
// built on is. A value type; used by one thread.
// ---------------------------------------------------------------------------
struct FatWalkResults {
  // A whole-tree walk's fill of table index t: used sectors - 1 (files) or
  // one base-spc digit of a directory's sector count - 1; with 1-sector
  // clusters the directory fill bit instead. A hash walk on a legacy image:
  // the bytes of a file's last block that hold no data.
  NumberArray cluster_fill;  // per table index
  Bitmap directory_fill;     // per table index, 1-sector clusters
  // A selection walk's chains (per table index); once the traversal cut the
  // table, only their heads.
  Bitmap selected;
  std::vector<FatDeletedEntry> deleted;  // an image shows them deleted
  // The selected empty files of a selection walk (FatFileSelection::EmptyEntryBit).
  std::vector<FatEmptyEntry> selected_empty;
  // Heads of the chains set aside (swap files, the excluded entry).
  std::vector<uint32_t> excluded_chains;
  // BOOTSECT.DOS in the root and BOOTSECT.DAT in CMDCONS.
  FatBootCopyVisitor::Places boot;

  uint32_t ClusterFill(uint32_t t) const { return cluster_fill.Count() > t ? cluster_fill.Get(t) : 0; }
  bool DirectoryFill(uint32_t t) const { return directory_fill.Test(t); }

  // Takes what the visitors of one walk found: the left-out chains, the
  // fills, the selection (when there was one) and the boot-sector copies.
  void Take(FatExclusionVisitor& exclusion, FatFillVisitor* fill, std::optional<FatSelectionVisitor>& selection,
            const FatBootCopyVisitor& boot_copies) {
    excluded_chains = std::move(exclusion.heads());
    if (fill != nullptr) {
      if (fill->cluster_fill().has_value()) cluster_fill = std::move(*fill->cluster_fill());
      if (fill->directory_fill().has_value()) directory_fill = std::move(*fill->directory_fill());
    }
    if (selection.has_value()) {
      selected = std::move(selection->selected());
      deleted = std::move(selection->deleted());
      selected_empty = std::move(selection->empty());
    }
    boot = boot_copies.places();
  }
};

}  // namespace resizer
