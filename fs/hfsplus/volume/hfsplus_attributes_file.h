// The attributes file's mover (id 8): the attributes tree over its fork, and the forks its fork-data and extents records name converted in place for the destination.
#pragma once

#include "fs/hfsplus/volume/hfsplus_extents_overflow_file.h"
#include "fs/hfsplus/volume/hfsplus_metadata_file_with_btree.h"

#include <cstdint>

namespace resizer {
namespace hfsplus {

// Attribute record types (the big-endian 32-bit word that starts a leaf
// record's data) and the data sizes the mover reads.
constexpr uint32_t kInlineDataAttribute = 0x10, kForkDataAttribute = 0x20, kExtentsAttribute = 0x30;
constexpr uint32_t kForkDataAttributeSize = 88;  // type, reserved, an 80-byte fork record
constexpr uint32_t kExtentsAttributeSize = 72;   // type, reserved, 8 extents

// The attributes file. Attributes too large for an inline record keep their
// value in a fork of their own: a fork-data record (0x20) holds the fork
// record with its first 8 extents, and each further 8 are an extents record
// (0x30) under the key's start block. The mover never adds or removes a
// record: ConvertForkRecords walks the leaves and rewrites the extents of
// those two kinds in place (each record placed as a fork of its own, its
// total blocks and logical size kept); inline records (0x10) and any other
// kind are left as they are.
//
// A fork that gets new blocks is given at most 8 extents (one run when one
// run holds it, else the fewest of the largest free runs): its record has no
// room for more and the mover adds no extents records. When no 8 free runs
// hold it the placement is refused with ResizeImpossible, naming the file,
// before any bitmap, block or record changes.
//
// Construction with an empty fork (a volume that never had an extended
// attribute) builds a mover that converts and writes nothing; otherwise it
// loads the file's own overflow extents through the extents-overflow mover
// and opens the tree. The changed nodes reach the volume through Relocate.
// Not safe for concurrent use.
class AttributesFile : public SpecialFileWithBTree {
 public:
  AttributesFile(HFSPlusRawVolumeManipulator& manipulator, AllocationFile* allocation, ExtentsOverflowFile& extents,
                 uint8_t* fork_record, uint32_t node_size, VolumeBitmapConverter* converter = nullptr);

  // The tree was opened (the fork is not empty).
  bool IsOpen() const { return open_; }

  // Places the forks of every fork-data and extents record, leaf by leaf
  // along the forward links; a node on that chain that is not a leaf, a
  // chain that loops, or a record too short for its kind is "Internal error:
  // Attributes file is corrupted". Changed nodes are marked modified.
  void ConvertForkRecords();
  // Places one attribute fork (an 80-byte fork record; only its 8 extents
  // are read, the fork's further extents being in extents records of their
  // own): on a change the record's 8 extents become the destination extents
  // and true is returned; total blocks and logical size stay.
  bool ConvertForkRecord(uint32_t file_id, uint8_t fork_type, uint8_t* fork);

  // New blocks for an attribute fork in at most 8 extents, the data copied.
  bool ReallocateExtents(uint32_t file_id, const ExtentsDescriptorArray& input,
                         ExtentsDescriptorArray& output) override;

  // Nothing for an empty attributes file, else the tree's write-back.
  void Relocate() override;

 private:
  bool open_ = false;
};

}  // namespace hfsplus
}  // namespace resizer
