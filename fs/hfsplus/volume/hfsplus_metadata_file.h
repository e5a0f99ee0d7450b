// The HFS+ special-file mover framework: the mover of one metadata file (catalog, extents overflow, attributes, allocation, startup, journal files) over the raw volume manipulator.
#pragma once

#include "fs/hfsplus/volume/hfsplus_fork_defragmenter.h"
#include "fs/hfsplus/volume/hfsplus_manipulator.h"

#include <cstdint>

namespace resizer {
namespace hfsplus {

// The two journal files' catalog ids of the operation, 0 while unknown. The
// operation holds them (no process-wide state: detections may run in parallel).
struct JournalFileIds {
  uint32_t info_block = 0;
  uint32_t journal = 0;
  bool AreKnown() const { return info_block != 0 && journal != 0; }
};

// Files whose forks the movers rewrite: 3, 4, 6, 7 and 8, and the journal
// files when both ids are known.
bool IsSpecialFileID(uint32_t id, const JournalFileIds& journal);
inline bool IsOrdinaryFileID(uint32_t id, const JournalFileIds& journal) { return !IsSpecialFileID(id, journal); }
// The mover's place in the resize driver's table: allocation 0, journal info
// block 1, journal 2, extents overflow 3, catalog 4, attributes 5, startup 6;
// 7 for any other id (the journal ids while not both known).
uint32_t SpecialFileKind(uint32_t id, const JournalFileIds& journal);
inline bool IsBTreeFileID(uint32_t id) { return id == kExtentsFileId || id == kCatalogFileId || id == kAttributesFileId; }

class SpecialFileWithBTree;
class ExtentsOverflowFile;

// One special file. Construction checks that the fork record's logical size
// is exactly its total blocks times the block size, in 64 bits (a file of
// 4 GiB or more is sound), else "Internal error: Special file of the volume
// is corrupted". Not safe for concurrent use.
class SpecialFile : public HFSPlusForkDefragmenter {
 public:
  SpecialFile(uint32_t file_id, HFSPlusRawVolumeManipulator& manipulator, uint8_t* fork_record);

  uint32_t GetFileID() const { return file_id_; }
  bool IsBTreeFile() const { return IsBTreeFileID(file_id_); }
  HFSPlusRawVolumeManipulator& manipulator() const { return manipulator_; }
  // Guarded conversions: "Internal error: Incorrect object conversion" for another kind of file.
  SpecialFileWithBTree& AsSpecialFileWithBTree();
  ExtentsOverflowFile& AsExtentsOverflowFile();

  bool IsForkEmpty() const;
  // The record's total blocks exceed the sum of its 8 extents.
  bool HasOverflowExtents() const;
  // The list that holds the file's present content: the working extents once
  // the data moved, else the source extents.
  ExtentsDescriptorArray& GetCurrentExtents();

  // Appends blocks to the present extents (the last extent grows when they
  // touch it) and sets the record's total blocks, logical size (64 bits) and
  // its first 8 extents. What lies past 8 extents is the extents-overflow
  // file's to store (ExtentsOverflowFile::StoreSpecialFileExtents).
  void AppendBlocks(uint32_t start, uint32_t count);

  // Sets the record's clump size from the destination extents: one extent
  // gives its bytes, more the source header's data clump size. Empty
  // destination extents change nothing.
  virtual void UpdateForkData(uint32_t data_clump_size);
  // Writes the file where its extents say; each mover defines what that means.
  virtual void Relocate() = 0;

 private:
  uint32_t file_id_;
  HFSPlusRawVolumeManipulator& manipulator_;
};

}  // namespace hfsplus
}  // namespace resizer
