// The catalog file's mover (id 4): the catalog tree over its fork, its overflow extents, and the volume name rewritten in the root folder's records.
#pragma once

#include "fs/hfsplus/volume/hfsplus_extents_overflow_file.h"
#include "fs/hfsplus/volume/hfsplus_special_file_with_btree.h"

#include <cstdint>

namespace resizer {
namespace hfsplus {

// Catalog records the rename reads.
constexpr int16_t kFolderRecord = 1, kFileRecord = 2, kFolderThreadRecord = 3;
constexpr uint32_t kFolderRecordSize = 88;

// The catalog. Construction loads its overflow extents through the
// extents-overflow mover and opens the tree. Not safe for concurrent use.
class CatalogFile : public SpecialFileWithBTree {
 public:
  CatalogFile(HFSPlusRawVolumeManipulator& manipulator, AllocationFile* allocation, ExtentsOverflowFile& extents,
              uint8_t* fork_record, uint32_t node_size);

  // Renames the volume: the root folder's record moves to the key (1, new
  // name) and its thread (2, "") gets the new name. Checked first, in memory:
  // a name over 255 units is UnableToSetVolumeLabel; a missing or wrong root
  // thread (type 3, parent 1) or root folder (type 1, id 2) is "Internal
  // error: Catalog file is corrupted". The new folder record goes in before
  // the old one comes out, and nothing reaches the volume before Relocate, so
  // a failure on the way leaves the catalog on disk as it was.
  void SetVolumeName(const uint16_t* units, uint32_t length);

 private:
  ExtentsOverflowFile& extents_;
};

}  // namespace hfsplus
}  // namespace resizer
