// The raw volume manipulator the HFS+ special-file movers work through: block geometry, fork byte reads and writes, and an undo log of every sector it overwrites.
#pragma once

#include "engine/buffers.h"
#include "fs/hfsplus/structures/hfsplus_extents.h"
#include "fs/hfsplus/volume/hfsplus_block_numbering.h"
#include "fs/hfsplus/volume/hfsplus_volume_sectors.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace resizer {
namespace hfsplus {

// How the manipulator reaches the volume, and the volume's length.
struct ManipulatedVolume : VolumeSectors {
  uint64_t volume_sectors = 0;
  // The copy's destination only (may be empty): copies sectors of the
  // source to this volume inside the kernel where the disks allow it and
  // returns how many it copied from the first on (a multiple of the block's
  // sectors, 0 among them); the rest goes through the work buffer.
  std::function<uint32_t(uint64_t source_sector, uint64_t sector, uint32_t count)> copy_from_source;
};

// One volume that is both source and destination (a rename rewrites it in
// place, nothing moves), or two volumes: a source that is only read and a
// destination that is written (a copy onto other storage; the numbering
// says where each lies). With one volume every write goes through
// WriteSectors, which first keeps the sectors it overwrites, so a failed
// operation can put them all back (Undo). With two, a fork list is read and
// written on the volume its index names (0 the source, 1 the destination),
// the source is never written ("Internal error: Cannot move file on a new
// location"), nothing is kept for Undo and every destination sector written
// is counted (GetProgress). Not safe for concurrent use.
class HFSPlusRawVolumeManipulator {
 public:
  explicit HFSPlusRawVolumeManipulator(ManipulatedVolume volume);
  // The copy: `source` read only (its write may be empty), `destination`
  // written. Both use the source's sectors per block; the numbering's
  // placements give their block counts.
  HFSPlusRawVolumeManipulator(ManipulatedVolume source, ManipulatedVolume destination, const BlockNumbering& numbering);

  bool IsTwoVolumes() const { return two_volumes_; }
  // The destination's geometry (the one volume's with one volume).
  uint32_t GetDestinationTotalBlocks() const { return d_.total_blocks; }
  uint64_t GetDestinationVolumeSectors() const { return d_.volume_sectors; }
  // Destination sectors written since construction (two volumes).
  uint64_t GetProgress() const { return progress_; }
  // Sectors of the source and of the destination volume.
  void ReadSourceSectors(uint64_t sector, uint32_t count, void* buffer);
  void ReadDestinationSectors(uint64_t sector, uint32_t count, void* buffer);
  void WriteDestinationSectors(uint64_t sector, uint32_t count, const void* buffer);

  uint32_t GetSectorSize() const { return v_.sector_size; }
  uint32_t GetSectorsPerBlock() const { return v_.sectors_per_block; }
  uint32_t GetBlockSize() const { return v_.sector_size * v_.sectors_per_block; }
  uint32_t GetTotalBlocks() const { return v_.total_blocks; }
  uint64_t GetVolumeSectors() const { return v_.volume_sectors; }
  // The blocks that hold the first 1536 bytes (boot blocks and volume header).
  uint32_t GetReservedStartBlocks() const { return numbering_.GetHeaderBlockCount(); }
  // The two numberings (here one volume: the destination numbering is the
  // source's, every block shared) and a source block in the destination's.
  const BlockNumbering& numbering() const { return numbering_; }
  uint32_t ConvertBlock(uint32_t block) const { return numbering_.ConvertBlock(block); }

  void ReadSectors(uint64_t sector, uint32_t count, void* buffer);
  // Keeps the present contents of the sectors in the undo log, then writes.
  void WriteSectors(uint64_t sector, uint32_t count, const void* buffer);

  // `length` bytes at byte `offset` of a fork laid out by `extents`, piece by
  // piece; a range past the fork's blocks raises "Internal error: Extent is
  // corrupted". Pieces that are not whole sectors are read and merged.
  void ReadForkBytes(const ExtentsDescriptorArray& extents, uint64_t offset, uint32_t length, uint8_t* out);
  void WriteForkBytes(const ExtentsDescriptorArray& extents, uint64_t offset, uint32_t length, const uint8_t* in);

  // The move work buffer: one copy holds at most this many sectors (1 MiB).
  uint32_t GetBufferSectors() const { return kMoveBufferBytes / v_.sector_size; }
  // One copy: the first area read whole into the work buffer, then written
  // to the second (so the two may overlap). With one volume both numberings
  // address its blocks; with two the first area is read from the source and
  // the second written on the destination. An area past the
  // volume or longer than the buffer raises "Internal error: Cannot move
  // file on a new location".
  void CopyArea(const BlockAreaPair& pair);
  // A fork's data from the blocks of `from` to those of `to`, in the order
  // the area parts iterator plans (refused before the first copy when no
  // safe order exists).
  void MoveForkData(const ExtentsDescriptorArray& from, const ExtentsDescriptorArray& to);

  // Writes every kept sector back, newest first; the log is emptied. The
  // first write error is raised after every other sector was tried.
  void Undo();
  // Forgets the undo log (the operation succeeded).
  void Commit() { undo_.clear(); }
  size_t GetUndoSectorCount() const;

 private:
  struct Kept {
    uint64_t sector;
    uint32_t count;
    std::vector<uint8_t> bytes;
  };
  template <class Piece>
  void ForEachPiece(const ExtentsDescriptorArray& extents, uint64_t offset, uint32_t length, Piece piece);

  static constexpr uint32_t kMoveBufferBytes = 1u << 20;

  // The work buffer, holding at least `bytes` (grown, never shrunk): one
  // allocation serves every piece of every transfer.
  uint8_t* Work(size_t bytes);

  // A piece that starts a sector (skip 0), is whole sectors long and lies at
  // a sector-aligned address: read or written in place, not through Work.
  bool IsWholeSectors(uint32_t skip, uint32_t n, const uint8_t* at) const;
  // The volume a list's blocks lie on: the source for index 0 with two volumes.
  bool OnSource(const ExtentsDescriptorArray& extents) const;
  uint32_t TotalBlocksOf(const ExtentsDescriptorArray& extents) const;

  ManipulatedVolume v_;  // the one volume, or the source
  ManipulatedVolume d_;  // the destination (a copy of v_ with one volume)
  bool two_volumes_ = false;
  uint64_t progress_ = 0;
  BlockNumbering numbering_;
  std::vector<Kept> undo_;
  AlignedBuffer work_;
};

}  // namespace hfsplus
}  // namespace resizer
