// HFS+ resize geometry: where the old and the new volume lie on the disk, and the conversions of block numbers and areas between their two numberings.
#pragma once

#include "fs/hfsplus/structures/hfsplus_areas.h"
#include "fs/hfsplus/structures/hfsplus_extents.h"

#include <cstdint>

namespace resizer {
namespace hfsplus {

// One volume of a resize: its place on the disk and its block count.
// The shared first block and the shared end block bound, in this volume's own
// numbering, the disk area that both volumes cover ([first, end), end one
// past the last shared block); both are 0 when the volumes share no sector
// (other disks, or no overlap on one disk).
struct VolumePlacement {
  uint64_t start_sector = 0;  // the partition's first sector on the disk
  uint32_t sector_size = 0;
  uint32_t block_count = 0;
  uint32_t shared_first_block = 0;
  uint32_t shared_end_block = 0;
};

// The two numberings of one resize: volume index 0 (kSourceVolume) numbers
// blocks from the source's start, 1 (kDestinationVolume) from the
// destination's. Both volumes use the source's sectors per block. A block's
// first sector is start + block x sectors per block; every sector product is
// formed at 64-bit width. The conversions never raise: a block that does not
// convert is kMissingBlock and an area that does not convert is the empty
// area (an area converts to the part of it that lies in the other volume).
// ConvertExtents is the exception: it refuses a list that does not convert
// whole. Immutable after construction; safe for concurrent reads.
class BlockNumbering {
 public:
  // Raises "Internal error: Cannot construct object" for 0 sectors per block
  // or a sector size of 0.
  BlockNumbering(const VolumePlacement& source, const VolumePlacement& destination, uint32_t sectors_per_block);

  const VolumePlacement& Source() const { return source_; }
  const VolumePlacement& Destination() const { return destination_; }

  // True when the shared first and end blocks of both volumes are all 0: a
  // block number then means the same data on both volumes and nothing needs
  // converting. AreOffsetsZero is the same question under its other name.
  bool HasNoSharedArea() const;
  bool AreOffsetsZero() const { return HasNoSharedArea(); }
  // The volumes share sectors and their starts differ by a whole number of
  // blocks (or not at all), so every shared block of one volume is exactly
  // one block of the other. False when they share nothing.
  bool IsBlockAligned() const;

  uint32_t GetSourceSectorsPerBlock() const { return sectors_per_block_; }
  // Volume index 0 is the source; any other value the destination.
  uint32_t GetSectorSize(uint32_t volume_index) const;
  uint32_t GetBlockSize(uint32_t volume_index) const;
  // The blocks one allocation-file block maps: block size x 8.
  uint32_t GetBitsPerBlock(uint32_t volume_index) const;
  uint32_t GetSourceBlockCount() const { return source_.block_count; }
  uint32_t GetDestinationBlockCount() const { return destination_.block_count; }
  uint32_t GetBlockCount(uint32_t volume_index) const;
  // Source blocks holding the first 1536 bytes (boot blocks and header),
  // rounded up; "Internal error: Block is out of the volume" when the source
  // has fewer blocks.
  uint32_t GetHeaderBlockCount() const;

  // A source block in the destination numbering, or kMissingBlock (also for
  // kMissingBlock itself and for a block outside the area both volumes cover).
  uint32_t ConvertBlock(uint32_t block) const;
  // An area of the source numbering in the destination numbering, cut to the
  // part that lies in the destination; empty when none does, when the area is
  // empty or when it reaches past the source's block count.
  BlockArea ConvertAreaToDestination(const BlockArea& area) const;
  // The same from the destination numbering to the source numbering.
  BlockArea ConvertAreaToSource(const BlockArea& area) const;
  // From numbering `from` to numbering `to` (0 or 1): unchanged when they are
  // equal, else one of the two above; empty for any other index.
  BlockArea ConvertArea(const BlockArea& area, uint32_t from, uint32_t to) const;
  // Rewrites a source-numbered list into the destination numbering (volume
  // index 1), each extent's start converted and its count kept. Every extent
  // must convert whole (its first and last block, to blocks as far apart);
  // otherwise "Internal error: Extent is corrupted" is raised and the list is
  // left as it was. A list that is not in the source numbering raises the same.
  void ConvertExtents(ExtentsDescriptorArray& list) const;

 private:
  // The sectors of the first and the last block of a volume's blocks [0, N).
  SectorArea VolumeSectors(const VolumePlacement& v) const;
  BlockArea Convert(const BlockArea& area, const VolumePlacement& from, const VolumePlacement& to) const;

  VolumePlacement source_;
  VolumePlacement destination_;
  uint32_t sectors_per_block_;
};

}  // namespace hfsplus
}  // namespace resizer
