// The HFS+ and HFSX copy onto other storage: the driver that lays a source volume out anew on a destination of any size its data fits, the source only read.
#pragma once

#include "engine/bitmap.h"
#include "fs/hfsplus/volume/hfsplus_resize_parameters.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace resizer {

class HFSPlusProcessor;

namespace hfsplus {

class Copier;
class SpecialFileWithBTree;
class VolumeBitmapConverter;

// What the copy reads of the source (through its journal) and writes on the
// destination. The destination's writes are the ones the progress counts.
struct CopyVolumes {
  std::function<void(uint64_t sector, uint32_t count, void* buffer)> read_source;
  std::function<void(uint64_t sector, uint32_t count, void* buffer)> read_destination;
  std::function<void(uint64_t sector, uint32_t count, const void* buffer)> write_destination;
  // Announces the sectors the copy will write, before the first write.
  std::function<void(uint64_t total)> start_progress;
  // Where the disks allow it, fork data copied inside the kernel (empty:
  // every block through the work buffer); see ManipulatedVolume.
  std::function<uint32_t(uint64_t source_sector, uint64_t sector, uint32_t count)> copy_from_source;
  // On sectors the source shares (see hfsplus_in_place.h): at one start a
  // kept block already lies where it belongs and is neither copied nor
  // counted; at a later start the kept blocks are copied from the end down,
  // so each is read before a lower one's copy covers it.
  bool kept_blocks_in_place = false;
  bool kept_blocks_downward = false;
  // When set, the copy's 64-bit volume identifier (finder info words 6 and
  // 7, in the processor's byte order); else the source's is kept.
  const uint8_t* new_identifier = nullptr;
  uint32_t sector_size = 0;
  uint32_t sectors_per_block = 0;
  uint32_t source_blocks = 0;
  uint64_t source_sectors = 0;
};

// What the copy made, for the caller's checks.
struct CopyReport {
  uint64_t announced_sectors = 0;  // the total handed to start_progress
  uint64_t written_sectors = 0;    // the destination sectors written
  uint32_t kept_blocks = 0;        // fork blocks copied onto the same block numbers
  uint32_t moved_blocks = 0;       // fork blocks given new places
  uint32_t extents_blocks = 0;     // the extents-overflow file's blocks on the destination
  uint32_t free_blocks = 0;
  uint32_t journal_info_block = 0;  // 0: the destination has no journal
};

// The copy of one HFS+ or HFSX volume (its 512-byte header `source_header`
// as the journal leaves it, its used-block bitmap `used` with nothing
// filtered out) onto the destination that `plan` lays out. Only
// destinations that share no sector with the source (other storage, or
// other sectors of one disk) are copied this way; both numberings are then
// one. Every write is announced before the first; a destination too small
// for what the source holds is refused with ResizeImpossible before
// anything is written. Not safe for concurrent use.
// The blocks of a tree that grows during the copy (its present extents on
// the destination): `blocks` more, in whole nodes, after the present ones in
// the file's order. The present blocks stay marked until the tree has its
// new place, so they are never given to it a second time; the extents file,
// which holds at most 8 extents, is placed anew whole (disjoint from its
// present blocks, freed after) when the added blocks would make more. No
// room: "Internal error: Destination volume is too low", nothing changed.
void GrowBTreeFile(SpecialFileWithBTree& f, VolumeBitmapConverter& bitmaps, uint32_t blocks);

CopyReport CopyVolume(const CopyVolumes& volumes, const uint8_t* source_header, const Bitmap& used,
                      const ResizePlan& plan);

// CopyVolume in its two halves: the constructor plans the copy (every
// refusal of the copy is raised there, with nothing written; it reads the
// source and, on the source's own sectors, the destination), and Write makes
// its writes, announcing them first. Write may run more than once: every run
// reads and writes the same sectors in the same order, whatever bytes its
// reads give (the in-place copy rehearses one run and then makes another).
// `volumes`, `used` and `plan` must outlive the object. Not safe for
// concurrent use.
class PlannedCopy {
 public:
  PlannedCopy(const CopyVolumes& volumes, const uint8_t* source_header, const Bitmap& used, const ResizePlan& plan);
  ~PlannedCopy();
  PlannedCopy(const PlannedCopy&) = delete;
  PlannedCopy& operator=(const PlannedCopy&) = delete;

  CopyReport Write();

 private:
  std::unique_ptr<Copier> copier_;
};

}  // namespace hfsplus
}  // namespace resizer
