// The HFS+ and HFSX copy onto sectors its source shares (a resize in place, a move to an overlapping place on one disk): every source sector read as it was before the copy began.
#pragma once

#include "fs/hfsplus/volume/hfsplus_copy.h"

#include <cstdint>
#include <functional>

namespace resizer {
namespace hfsplus {

// Where the two volumes lie on their one disk, in disk sectors.
struct SharedPlacement {
  uint64_t source_start = 0;
  uint64_t destination_start = 0;
  // Called once, just before the first write into a sector the source
  // holds: from there on a stop would leave neither volume usable.
  std::function<void()> disable_cancel;
  // The most source bytes the copy may hold in memory at once (the sectors
  // written over before their last read); more is refused before any write.
  uint64_t most_held_bytes = uint64_t{256} << 20;
};

// What the in-place copy learnt from its rehearsal.
struct SharedCopyFacts {
  uint64_t accesses = 0;           // reads and writes after the announcement
  uint64_t shared_writes = 0;      // writes that cover a sector of the source
  uint64_t most_held_sectors = 0;  // the peak of source sectors held in memory
};

// The copy of CopyVolume onto a destination that shares sectors with its
// source on one disk (`volumes` reading and writing that disk through the two
// placements; its in-kernel copy is not used). It plans once and writes
// twice, the first time only in rehearsal:
//  1. The copy's planning (PlannedCopy: every refusal of the copy is raised
//     there, before anything is written; it reads the disk's own sectors),
//     then its writes rehearsed: every write recorded instead of made and
//     every read answered with zeros, each read of the source and write
//     listed in disk sectors.
//  2. The list cut into pieces at every boundary inside the source's range;
//     for each piece the first write over it and its last read. A piece
//     written before its last read is held: its source bytes are read into
//     memory just before that write and served to every later read, and
//     let go after the last one. The peak held is computed; more than
//     `most_held_bytes` is refused with ResizeImpossible, nothing written.
//  3. The same plan's writes made for real; each read of the source and
//     write must be the one the rehearsal listed at that place ("Internal
//     error: the copy over the source's sectors left its plan" before that
//     access otherwise). Cancel is turned off just before the first write
//     into the source's range.
// The source must not be read through journal transactions (the caller
// refuses such a source): its reads are the disk's own sectors.
// NOTE: every refusal and every check of the data comes before the first
// write (the planning or the rehearsal raises it). What can still fail once the source's
// sectors are written, leaving the volume half moved: a read or write error
// of the disk, the memory of a held piece (the peak is known and bounded
// beforehand but not set aside), and the run leaving the rehearsed list (a
// fault of ours). After the last write the caller's count of written
// sectors and its re-read of the new header can still fail with the volume
// complete.
CopyReport CopyVolumeInPlace(const CopyVolumes& volumes, const uint8_t* source_header, const Bitmap& used,
                             const ResizePlan& plan, const SharedPlacement& placement,
                             SharedCopyFacts* facts = nullptr);

}  // namespace hfsplus
}  // namespace resizer
