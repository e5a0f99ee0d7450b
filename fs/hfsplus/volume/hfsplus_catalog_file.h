// The catalog file's mover (id 4): the catalog tree over its fork, its overflow extents, and the volume name rewritten in the root folder's records.
#pragma once

#include "fs/hfsplus/volume/hfsplus_extents_overflow_file.h"
#include "fs/hfsplus/volume/hfsplus_journal_movers.h"
#include "fs/hfsplus/volume/hfsplus_metadata_file_with_btree.h"

#include <cstdint>

namespace resizer {
namespace hfsplus {

// Catalog records the rename reads.
constexpr int16_t kFolderRecord = 1, kFileRecord = 2, kFolderThreadRecord = 3;
constexpr uint32_t kFolderRecordSize = 88;

// The catalog. Construction loads its overflow extents through the
// extents-overflow mover and opens the tree. The converter (none for the
// rename) places the forks of the file records; the journal movers give the
// two journal files their places. Not safe for concurrent use.
class CatalogFile : public SpecialFileWithBTree {
 public:
  CatalogFile(HFSPlusRawVolumeManipulator& manipulator, AllocationFile* allocation, ExtentsOverflowFile& extents,
              uint8_t* fork_record, uint32_t node_size, VolumeBitmapConverter* converter = nullptr,
              JournalSpecialFile* journal = nullptr);

  // The journal movers the journal files' forks follow (set once known).
  void SetJournal(JournalSpecialFile* journal) { journal_ = journal; }
  // The file record (parent, ASCII name): its id and its 80-byte data fork
  // copied to `data_fork`; false when there is none (or it is no file).
  bool FindFile(uint32_t parent, const char* name, uint32_t& id, uint8_t* data_fork);

  // Places the data and resource fork of every file record, leaf by leaf
  // along the forward links; a node on that chain that is not a leaf, or a
  // chain that loops, is "Internal error: Catalog file is corrupted". The
  // changed nodes are written by Relocate.
  void ConvertForkRecords();
  // Places one fork (80-byte record, its overflow records read through the
  // extents mover): when its placement changed, the record gets the first 8
  // destination extents and the overflow records are rewritten under the
  // same fork type. The journal files take their movers' destination
  // extents, with total blocks and logical size to match. True on a change.
  bool ConvertForkRecord(uint32_t file_id, uint8_t fork_type, uint8_t* fork);

  // The journal files first, else the placement of the base.
  bool MarkExtentsInDestination(uint32_t file_id, const ExtentsDescriptorArray& input,
                                ExtentsDescriptorArray& output) override;
  bool ConvertExtentsByBlock(uint32_t file_id, const ExtentsDescriptorArray& input,
                             ExtentsDescriptorArray& output) override;
  bool ConvertExtentsByZone(uint32_t file_id, const ExtentsDescriptorArray& input,
                            ExtentsDescriptorArray& output) override;
  bool ReallocateExtents(uint32_t file_id, const ExtentsDescriptorArray& input,
                         ExtentsDescriptorArray& output) override;

  // Renames the volume: the root folder's record moves to the key (1, new
  // name) and its thread (2, "") gets the new name. Checked first, in memory:
  // a name over 255 units is UnableToSetVolumeLabel; a missing or wrong root
  // thread (type 3, parent 1) or root folder (type 1, id 2) is "Internal
  // error: Catalog file is corrupted". The new folder record goes in before
  // the old one comes out, and nothing reaches the volume before Relocate, so
  // a failure on the way leaves the catalog on disk as it was.
  void SetVolumeName(const uint16_t* units, uint32_t length);

 private:
  // A journal file's fork takes its mover's destination extents: true when
  // file_id is one of the two journal files, `changed` then saying whether
  // they differ from the record's `input` (a journal left in its place
  // leaves its record, and its node, as they are).
  bool ConvertJournalFileFork(uint32_t file_id, const ExtentsDescriptorArray& input, ExtentsDescriptorArray& output,
                              bool& changed);

  // A fork whose blocks all stay where they are (every extent of its record
  // kept in place, no overflow records): its blocks marked kept, as the
  // placement would mark them, without building its extent lists; its record
  // is unchanged. False, nothing marked, for any other fork.
  bool KeepsItsBlocks(const ForkRecordView& view);

  ExtentsOverflowFile& extents_;
  JournalSpecialFile* journal_;
  VolumeBitmapConverter* converter_;
};

}  // namespace hfsplus
}  // namespace resizer
