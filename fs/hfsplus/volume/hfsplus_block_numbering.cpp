// HFS+ resize geometry: block and area conversions between the source and the destination numbering through disk sector positions.
#include "fs/hfsplus/volume/hfsplus_block_numbering.h"

#include "engine/engine_errors.h"

#include <vector>

namespace resizer {
namespace hfsplus {

namespace {
// Translates block numbers between two placements of a volume by way of absolute disk sectors: a
// block becomes its first sector, which is then counted from the other volume's start. Areas are
// clipped to the part both volumes cover, while single blocks and extents have to convert
// completely. When the placements share no area, numbers pass through unchanged, as there is no
// common disk position to go by.
constexpr unsigned kSiteFile = 0x70100090;
constexpr uint32_t kLeadingBytes = 1536;
}  // namespace

BlockNumbering::BlockNumbering(const VolumePlacement& source, const VolumePlacement& destination,
                               uint32_t sectors_per_block)
    : source_(source), destination_(destination), sectors_per_block_(sectors_per_block) {
  // sectors_per_block and the source sector size are divisors later on, so zero is refused here.
  if (sectors_per_block == 0 || source.sector_size == 0 || destination.sector_size == 0)
    ThrowInternalError(1, kSiteFile, "Internal error: Cannot construct object");
}

bool BlockNumbering::HasNoSharedArea() const {
  return source_.shared_first_block == 0 && source_.shared_end_block == 0 && destination_.shared_first_block == 0 &&
         destination_.shared_end_block == 0;
}

bool BlockNumbering::IsBlockAligned() const {
  if (HasNoSharedArea()) return false;
  // The larger start comes first because the unsigned difference would wrap. With 8 sectors per
  // block, starts 2048 and 2128 are aligned, 2048 and 2132 are not.
  const uint64_t a = source_.start_sector;
  const uint64_t b = destination_.start_sector;
  return (a > b ? a - b : b - a) % sectors_per_block_ == 0;
}

uint32_t BlockNumbering::GetSectorSize(uint32_t volume_index) const {
  return volume_index == kSourceVolume ? source_.sector_size : destination_.sector_size;
}

uint32_t BlockNumbering::GetBlockSize(uint32_t volume_index) const {
  return GetSectorSize(volume_index) * sectors_per_block_;
}

uint32_t BlockNumbering::GetBitsPerBlock(uint32_t volume_index) const { return GetBlockSize(volume_index) * 8; }

uint32_t BlockNumbering::GetBlockCount(uint32_t volume_index) const {
  return volume_index == kSourceVolume ? source_.block_count : destination_.block_count;
}

uint32_t BlockNumbering::GetHeaderBlockCount() const {
  // Rounds up twice, to sectors and then to blocks. With 512-byte sectors, 1536 bytes are 3
  // sectors: 1 block at 8 sectors per block, 3 blocks at 1.
  const uint64_t sectors = (kLeadingBytes + source_.sector_size - 1) / source_.sector_size;
  const uint64_t blocks = (sectors + sectors_per_block_ - 1) / sectors_per_block_;
  if (blocks > source_.block_count) ThrowInternalError(2, kSiteFile, "Internal error: Block is out of the volume");
  return static_cast<uint32_t>(blocks);
}

SectorArea BlockNumbering::VolumeSectors(const VolumePlacement& v) const {
  if (v.block_count == 0) return {};
  // The area ends at the first sector of the last block, not at the volume's last sector. Convert
  // builds its areas the same way, so both bounds divide back to block numbers.
  return {v.start_sector, v.start_sector + (uint64_t{v.block_count} - 1) * sectors_per_block_};
}

BlockArea BlockNumbering::Convert(const BlockArea& area, const VolumePlacement& from,
                                  const VolumePlacement& to) const {
  if (area.IsEmpty() || area.first >= from.block_count || area.last >= from.block_count) return {};
  if (HasNoSharedArea()) return area;
  const SectorArea a(from.start_sector + uint64_t{area.first} * sectors_per_block_,
                     from.start_sector + uint64_t{area.last} * sectors_per_block_);
  // Blocks outside the target are cut off rather than refused. With 8 sectors per block and starts
  // 2048 and 2128, area 5-20 covers sectors 2088 to 2208, is cut to 2128 to 2208 and becomes 0-10
  // if the target reaches that far.
  const SectorArea x = a.Intersection(VolumeSectors(to));
  if (x.IsEmpty()) return {};
  const uint64_t b1 = (x.first - to.start_sector) / sectors_per_block_;
  const uint64_t b2 = (x.last - to.start_sector) / sectors_per_block_;
  // A number from kMissingBlock up would be taken for the marker or lose its high bits in the
  // cast.
  if (b1 >= kMissingBlock || b2 >= kMissingBlock) return {};
  return {static_cast<uint32_t>(b1), static_cast<uint32_t>(b2)};
}

BlockArea BlockNumbering::ConvertAreaToDestination(const BlockArea& area) const {
  return Convert(area, source_, destination_);
}

BlockArea BlockNumbering::ConvertAreaToSource(const BlockArea& area) const {
  return Convert(area, destination_, source_);
}

BlockArea BlockNumbering::ConvertArea(const BlockArea& area, uint32_t from, uint32_t to) const {
  // The same numbering on both sides returns the area as it is, without a range check.
  if (from == to) return area;
  if (from == kSourceVolume && to == kDestinationVolume) return ConvertAreaToDestination(area);
  if (from == kDestinationVolume && to == kSourceVolume) return ConvertAreaToSource(area);
  return {};
}

uint32_t BlockNumbering::ConvertBlock(uint32_t block) const {
  if (block == kMissingBlock) return kMissingBlock;
  if (HasNoSharedArea()) return block;
  const SectorArea x = VolumeSectors(source_).Intersection(VolumeSectors(destination_));
  if (x.IsEmpty()) return kMissingBlock;
  const uint64_t s = source_.start_sector + uint64_t{block} * sectors_per_block_;
  // A block has to lie in both volumes. With starts 2048 and 2128 and 8 sectors per block, block 5
  // is at sector 2088, before the destination, and is missing; block 30 becomes 20.
  if (s < x.first || s > x.last) return kMissingBlock;
  if (source_.start_sector == destination_.start_sector) return block;
  const uint64_t b = (s - destination_.start_sector) / sectors_per_block_;
  return b >= kMissingBlock ? kMissingBlock : static_cast<uint32_t>(b);
}

void BlockNumbering::ConvertExtents(ExtentsDescriptorArray& list) const {
  // NOTE: a start that did not convert would be written into a fork as
  // 0xFFFFFFFF (or as a block of other data); every extent is checked before
  // the list changes, so a refused list is never half converted.
  if (list.GetVolumeIndex() == kDestinationVolume) ThrowInternalError(3, kSiteFile, "Internal error: Extent is corrupted");
  std::vector<uint32_t> starts(list.GetCount());
  for (uint32_t i = 0; i < list.GetCount(); ++i) {
    const ExtentDescriptor e = list.GetExtent(i);
    // Empty extents keep their slot and their stored start; the second loop skips them too.
    if (e.block_count == 0) continue;
    const uint32_t first = ConvertBlock(e.start_block);
    const uint32_t last = ConvertBlock(e.start_block + (e.block_count - 1));
    // Both ends have to convert and stay as far apart as before, so the extent keeps its length:
    // 30-34 becoming 20-24 passes with a difference of 4. A start of 0 is refused as well.
    if (first == kMissingBlock || last == kMissingBlock || first == 0 || last - first != e.block_count - 1)
      ThrowInternalError(4, kSiteFile, "Internal error: Extent is corrupted");
    starts[i] = first;
  }
  for (uint32_t i = 0; i < list.GetCount(); ++i) {
    const ExtentDescriptor e = list.GetExtent(i);
    if (e.block_count != 0) list.SetExtent(i, starts[i], e.block_count);
  }
  // Set last, once every start is replaced. It also makes a second call on the same list fail the
  // check at the top instead of shifting the starts twice.
  list.SetVolumeIndex(kDestinationVolume);
}

}  // namespace hfsplus
}  // namespace resizer
