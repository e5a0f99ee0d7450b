// FatTableReader: a volume's FAT copies read through the entry codec into its FatTable, the other copies compared;
// and the check of the copies' first entries and of a FAT32 backup boot sector.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "engine/check_findings.h"
#include "fs/fat/fat_boot_sector.h"
#include "fs/fat/fat_table.h"

namespace resizer {

// Reads `count` sectors at volume sector `sector` into `buffer` (a volume's
// data reads: through a legacy image's chunks when that format is on).
using FatSectorReader = std::function<void(uint64_t sector, uint32_t count, void* buffer)>;

// The FAT as the variant stores it: the entry width, the sectors of one copy
// and the batch in which a copy is read (a multiple of 3 sectors for 12-bit
// entries, so that no entry pair straddles two batches).
struct FatTableShape {
  uint32_t bits = 32;
  uint32_t fat_sectors = 0;
  uint32_t batch_sectors = 127;
};

// A compared copy that differs from the copy in use: its number and the
// cluster index near which the first difference lies.
struct FatCopyDifference {
  uint32_t copy = 0;
  uint32_t near_cluster = 0;
};

// ---------------------------------------------------------------------------
// FatTableReader
//
// Reads a volume's FAT into its FatTable, in order:
//  1. the used-cluster bitmap is reset; every non-zero entry of the copy in
//     use sets its bit and keeps its classified value (ReadCopyInUse);
//  2. the caller ranks the table: every used cluster gets its table index;
//  3. with mirrored FATs, every other copy must hold the same non-zero
//     entries with the same classified values; the first difference ends the
//     comparison and is answered (CompareCopies; the copy in use wins);
//  4. the table gets one value per table index: a next cluster becomes its
//     table index, or invalid when that cluster is free (SetValues).
// Entries 0 and 1 of a copy read that are not the media and end marks set the
// repaired flag (0x1) in the flags word handed in. One use, one thread.
// ---------------------------------------------------------------------------
class FatTableReader {
 public:
  FatTableReader(FatTable& table, const fat::FatGeometry& geometry, const FatTableShape& shape, uint32_t clusters,
                 uint32_t sector_size, FatSectorReader read, uint32_t& flags);

  void ReadCopyInUse();
  // Needs the table ranked. None when every other copy agrees.
  std::optional<FatCopyDifference> CompareCopies();
  void SetValues();

 private:
  // Hands every non-zero entry of clusters 2 .. count + 1 of copy `copy`, in
  // its 28-bit form, to Record.
  void ReadCopy(uint32_t copy);
  void Record(uint32_t cluster_number, uint32_t value);

  FatTable& table_;
  const fat::FatGeometry& geometry_;
  const FatTableShape shape_;
  const uint32_t clusters_;
  const uint32_t sector_size_;
  const FatSectorReader read_;
  uint32_t& flags_;
  std::vector<int32_t> first_copy_;  // classified values of the copy in use
  uint32_t entry_counter_ = 0;
  uint32_t compare_next_ = 0;  // next used cluster expected in a compared copy
  bool recording_ = true;
};

// Findings a checker reports that the tables themselves do not show: a FAT32
// backup boot sector whose parameter block (the first 90 bytes: jump, name,
// parameters, extended parameters) differs from the boot sector's, and FAT
// copies whose first two entries (media byte and end-of-chain marks) differ.
// `read` reads the volume's own sectors.
void CheckFatCopyHeads(const FatSectorReader& read, const fat::FatGeometry& geometry, bool fat32, uint32_t sector_size,
                       CheckFindings& findings);

}  // namespace resizer
