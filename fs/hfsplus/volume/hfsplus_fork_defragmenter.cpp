// The special-file mover base: its fork record and the three extent lists built from it.
#include "fs/hfsplus/volume/hfsplus_fork_defragmenter.h"

#include "fs/hfsplus/structures/hfsplus_structures.h"

namespace resizer {
namespace hfsplus {

HFSPlusForkDefragmenter::HFSPlusForkDefragmenter(uint8_t* fork_record) : fork_(fork_record) {
  // The record's extents up to the first empty one; a descriptor with
  // exactly one of start and count 0 raises "Extent is corrupted".
  source_.AddExtents(ForkRecordView(fork_).extents(), kExtentsPerRecord);
  source_.SetVolumeIndex(kSourceVolume);
  working_.SetVolumeIndex(kSourceVolume);
  destination_.SetVolumeIndex(kDestinationVolume);
}

}  // namespace hfsplus
}  // namespace resizer
