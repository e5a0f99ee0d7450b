// HFS+ resize: the volume scheme (three zones pairing areas of the old and the new numbering, the special files' places on the new volume, the ordered lists of areas where moved files look for room).
#pragma once

#include "fs/hfsplus/structures/hfsplus_areas.h"
#include "fs/hfsplus/structures/hfsplus_buffered_array.h"
#include "fs/hfsplus/structures/hfsplus_structures.h"
#include "fs/hfsplus/volume/hfsplus_block_numbering.h"

#include <cstdint>
#include <vector>

namespace resizer {
namespace hfsplus {

// Sizes in blocks of the special files on the destination, in the order
// they are laid out from the first block after the header blocks.
struct SpecialFileBlocks {
  uint32_t allocation = 0;          // the destination's allocation file
  uint32_t journal_info_block = 0;  // the source's journal-info-block file
  uint32_t journal = 0;             // the destination's journal (GetDestinationJournalBlocks)
  uint32_t extents = 0;             // the source's extents overflow file
  uint32_t catalog = 0;
  uint32_t attributes = 0;
  uint32_t startup = 0;
  // Both journal files exist with sound fork records; without them the two
  // journal items take no room.
  bool has_journal_files = false;
};

// The kinds of GetSpecialFileArea, in layout order.
enum SpecialFileKind : int {
  kAllocationFileArea = 0,
  kJournalInfoBlockArea = 1,
  kJournalArea = 2,
  kExtentsFileArea = 3,
  kCatalogFileArea = 4,
  kAttributesFileArea = 5,
  kStartupFileArea = 6,
};

// The allocation file of a destination of `blocks` blocks: one bit per block,
// in whole blocks of `block_bytes`.
uint32_t GetDestinationAllocationFileBlocks(uint32_t blocks, uint32_t block_bytes);
// The destination's journal in its blocks: the journal-size rule of the
// planning, from the destination's bytes (its blocks x block bytes); 0 when
// the source has no journal file.
uint32_t GetDestinationJournalBlocks(bool source_has_journal, uint32_t destination_blocks, uint32_t block_bytes);

// How the source numbering (volume index 0) and the destination numbering
// (1) relate, as three zones of equally long areas that hold the same data:
//   0  special-file zone: the run right after the destination's header
//      blocks that the special files take, and where it lies in the source;
//   1  shared zone: the disk blocks both volumes cover, less zone 0;
//   2  shifted zone: source blocks outside the shared area paired with as
//      many destination blocks outside it (only when the starts differ).
// And two target lists per numbering (0: special files, 1: other files),
// each an ordered list of areas tagged with the numbering they are written
// in, where the movers look for room in that order. Everything is set up by
// the constructor from the geometry; H blocks (the header blocks) are left
// out at the start and at the end of each volume's inner area.
// Not safe for concurrent use.
class VolumeScheme {
 public:
  // `source_forks`: the extents (up to 8 each, as the source's fork records
  // hold them) of the allocation, journal-info-block, journal, extents
  // overflow, catalog, attributes and startup files, in that order; a
  // missing file has no extents. Raises "Internal error: Block is out of the
  // volume" when the source is too small for its header blocks.
  VolumeScheme(const BlockNumbering& numbering, const SpecialFileBlocks& blocks,
               const std::vector<std::vector<ExtentDescriptor>>& source_forks);
  VolumeScheme(const VolumeScheme&) = delete;
  VolumeScheme& operator=(const VolumeScheme&) = delete;

  uint32_t GetHeaderBlockCount() const { return header_blocks_; }
  // Zone 0, 1 or 2; another index raises the index error.
  const VolumeArea<uint32_t>& GetZone(uint32_t index) const;
  // The area covered in numbering v by the first run of marked zones;
  // [0xFFFFFFFF, 0xFFFFFFFF] when no zone is marked.
  BlockArea GetZonesSpan(uint32_t volume_index) const;
  // The area in numbering `to` through the first zone whose part in `from`
  // meets it (cut where the zone ends); empty through none; unchanged when
  // from equals to.
  BlockArea ConvertArea(const BlockArea& area, uint32_t from, uint32_t to) const;
  BlockArea ConvertThroughZone(uint32_t zone, BlockArea area, uint32_t from, uint32_t to) const;
  // List 0 (special files) or 1 (other files) of numbering v.
  const FreeSpaceArray& GetTargets(uint32_t list, uint32_t volume_index) const;

  // The disk area both volumes share, in numbering v, less the header blocks
  // at an end of a volume that it reaches; empty without one.
  BlockArea GetSharedArea(uint32_t volume_index) const;
  // Blocks of all special files laid out from block H.
  uint32_t GetSpecialFilesBlockCount() const;
  // The destination area of one special file (kinds above); empty past the
  // last kind; a file of 0 blocks answers the area of the last file before it.
  BlockArea GetSpecialFileArea(int kind) const;

 private:
  void SetupSpecialFileZone();
  void SetupSharedZone();
  void SetupShiftedZone();
  void FillSpecialFileTargets(uint32_t volume_index);
  void FillFileTargets(uint32_t volume_index);
  void AddUnzonedSpace(FreeSpaceArray& list, uint32_t volume_index);
  void CollectExtentsInZone(const std::vector<ExtentDescriptor>& fork, FreeSpaceArray& list);
  FreeSpaceArray& Targets(uint32_t list, uint32_t volume_index);
  uint32_t ItemBlocks(int kind) const;
  VolumeArea<uint32_t>& Zone(uint32_t index) { return zones_[index]; }

  const BlockNumbering& numbering_;
  SpecialFileBlocks blocks_;
  uint32_t header_blocks_;
  uint32_t block_counts_[2];
  std::vector<std::vector<ExtentDescriptor>> source_forks_;
  std::vector<VolumeArea<uint32_t>> zones_;
  FreeSpaceMatrix targets_[2];
};

}  // namespace hfsplus
}  // namespace resizer
