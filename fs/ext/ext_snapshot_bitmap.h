// The Ext used-block bitmap of a snapshot's frozen copy: the request to a snapshot-capable disk and the checks of what it reports against the group metadata.
#pragma once

#include "engine/bitmap.h"

#include <cstdint>

namespace Fdisk {
class SimpleDisk;
}

namespace resizer {

class Ext2fsProcessor;

// ---------------------------------------------------------------------------
// ExtSnapshotBitmap
//
// Fills `bitmap` (reset to the volume's block count) with the block bitmap a
// snapshot-capable disk reports for the frozen copy of `volume` (Request,
// SnapshotError when the disk fails), then completes and checks it against
// the geometry as the snapshot reads it (Complete): groups whose block
// bitmaps were never initialised take their layout's map, and every
// initialised group's metadata must be marked (CorruptBlockBitmap). The
// volume is only read; the caller swaps the superblock and descriptors the
// snapshot holds in between.
//
// Not safe for concurrent use: one thread of one engine operation.
// ---------------------------------------------------------------------------
class ExtSnapshotBitmap {
 public:
  ExtSnapshotBitmap(Ext2fsProcessor& volume, Bitmap& bitmap) : volume_(volume), bitmap_(bitmap) {}

  void Request(Fdisk::SimpleDisk& disk);
  void Complete();

 private:
  Ext2fsProcessor& volume_;
  Bitmap& bitmap_;
};

}  // namespace resizer
