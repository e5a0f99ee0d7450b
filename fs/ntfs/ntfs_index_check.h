// The NTFS full check's index checks: every index block an $INDEX_ROOT reaches, and the queued 4 KiB leaf blocks read in disk order.
#pragma once

#include "engine/bitmap.h"
#include "engine/check_findings.h"
#include "fs/ntfs/ntfs_file_selection.h"
#include "fs/ntfs/ntfs_record_store.h"

#include <cstdint>
#include <vector>

namespace resizer {

class AttrListContext;

// Checks an $INDEX_ROOT's header and node on a volume of `sector_size`-byte
// sectors and `sectors_per_cluster`-sector clusters: the block size a power
// of two of whole sectors, the VCNs per block the unit that block size and
// the cluster give, the node's entries; the number of subnodes its entries
// name. CorruptIndex for a defect, InternalError for another attribute.
uint32_t CheckIndexRoot(ntfs::AttributeView root, uint32_t sector_size, uint32_t sectors_per_cluster);

// ---------------------------------------------------------------------------
// NtfsIndexCheck
//
// The index part of one full check. CheckAllocation checks an index root
// (CheckIndexRoot) and, unless the counters come from a
// partition-information record, every in-use block of its allocation:
// reached exactly once from the root, its bitmap, its update sequence, its
// entries; leaf blocks of 4 KiB (when nothing else of the index is left to
// read) are queued and checked by CheckQueued in disk order. Directory
// entries naming FILE records not in use become findings (NoteFreeTargets).
// Adds to the seven index-block sector counters it is handed. CorruptIndex for any defect.
// Not safe for concurrent use.
// ---------------------------------------------------------------------------
class NtfsIndexCheck {
 public:
  // `records`: the volume's records; `selection` and `mft_bitmap`: the
  // walk's (the records in use, as the walk changes it); `block_sectors`:
  // the seven index-block sector counters; `findings`: where the entries
  // naming records not in use go; `info_given`: only the roots are checked.
  NtfsIndexCheck(const NtfsRecordStore& records, const NtfsFileSelection& selection, const Bitmap& mft_bitmap,
                 uint64_t* block_sectors, CheckFindings& findings, bool info_given);

  // The $INDEX_ROOT `root` of the base record in `context`, and its blocks.
  void CheckAllocation(ntfs::AttributeView root, AttrListContext& context);
  // Reads and checks the queued leaf blocks, sorted by their first sector.
  void CheckQueued();

 private:
  // Findings for the entries of a directory index node (checked before)
  // that name a FILE record not in use.
  void NoteFreeTargets(const uint8_t* node_header, uint32_t directory);
  // Sectors of a 4 KiB index block.
  uint32_t SectorsPer4k() const;
  // A queued leaf block.
  struct Queued {
    uint64_t vcn;
    uint64_t first_sector;
    uint32_t directory = 0;   // the record whose index holds the block
    bool file_names = false;  // a directory's index: its entries name FILE records
  };
  // Blocks first_block .. + blocks - 1 of `s` sectors each through `runs`.
  void ReadBlocks(const StoredRunlist& runs, uint32_t first_block, uint32_t blocks, uint32_t s, uint8_t* out);

  const NtfsRecordStore& records_;
  const NtfsFileSelection& selection_;
  const Bitmap& mft_bitmap_;
  uint64_t* block_sectors_;
  CheckFindings& findings_;
  bool info_given_;
  std::vector<Queued> queued_;
};

}  // namespace resizer
