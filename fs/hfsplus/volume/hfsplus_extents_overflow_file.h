// The extents-overflow file's mover (id 3): the overflow records of forks (extents past a fork record's eight) read, removed, inserted and stored for the special files.
#pragma once

#include "fs/hfsplus/volume/hfsplus_metadata_file_with_btree.h"

#include <cstdint>
#include <vector>

namespace resizer {
namespace hfsplus {

constexpr uint8_t kDataForkType = 0x00, kResourceForkType = 0xFF;

// Overflow records are keyed (fork type, file id, the fork block where their
// first extent starts) and hold 8 extents. The bad-block file's records (id
// 5) change only in RebuildBadBlockRecords. A chain of records that does not add up to the
// fork's total blocks raises "Internal error: Extents overflow file is
// corrupted". Not safe for concurrent use.
class ExtentsOverflowFile : public SpecialFileWithBTree {
 public:
  ExtentsOverflowFile(HFSPlusRawVolumeManipulator& manipulator, uint8_t* fork_record, uint32_t node_size,
                      AllocationFile* allocation, VolumeBitmapConverter* converter = nullptr);

  // The first record of (file id, fork type) in key order; the null
  // position when the tree holds none.
  RecordPosition FindFirstForkRecord(uint32_t file_id, uint8_t fork_type);
  // Appends to `out` the extents of every record of (file id, fork type), in
  // key order (nothing for the extents file's own id).
  void ReadForkExtents(uint32_t file_id, uint8_t fork_type, ExtentsDescriptorArray& out);
  // Carries the bad-block file's records (id 5, data fork) into the
  // destination: each extent converted to the destination numbering and cut
  // to the blocks between the header blocks at its two ends (an extent left
  // with none is dropped), marked used in the converter's destination
  // bitmap, and the records rewritten 8 extents each.
  void RebuildBadBlockRecords();

  // Appends the overflow extents of special file f (data fork) to its source
  // extents, until they hold the fork record's total blocks (nothing for the
  // extents file itself; a record's extents past its total blocks are
  // "Internal error: Special file of the volume is corrupted").
  void LoadSpecialFileExtents(SpecialFile& f);
  // Appends to `out` the extents of records (fork type, file id) from fork
  // block out.GetBlockCount() on, until `total_blocks`.
  void ReadForkExtents(uint32_t file_id, uint8_t fork_type, uint32_t total_blocks, ExtentsDescriptorArray& out);
  // Removes every overflow record of (file id, fork type).
  void RemoveForkRecords(uint32_t file_id, uint8_t fork_type);
  // Inserts one record of 8 extents (64 bytes, big-endian); the extents
  // file's own id is "Internal error: Invalid file ID".
  void InsertExtentRecord(uint32_t file_id, uint8_t fork_type, uint32_t start_block, const uint8_t* record);
  // Writes f's destination extents into its fork record (its clump first,
  // UpdateForkData) and, past 8 extents, into overflow records (the old ones
  // removed first). Records already holding exactly that are left alone.
  // The extents file itself cannot hold its own extents past 8: "Internal
  // error: Destination volume is too low".
  void StoreSpecialFileExtents(SpecialFile& f, uint32_t data_clump_size);

 private:
  std::vector<SpecialFileWithBTreeKey> KeysOf(uint32_t file_id, uint8_t fork_type);
  // visit(node, record index) for each record of the fork, in key order.
  template <class Visit>
  void ForEachForkRecord(uint32_t file_id, uint8_t fork_type, Visit visit);
};

}  // namespace hfsplus
}  // namespace resizer
