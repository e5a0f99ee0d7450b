// HFS+ resize: setting up the volume scheme's zones and target lists, the special-file layout, and conversions through the zones.
//
// Set-up order (the constructor):
//   1. zone 0: the special files' run [H, H + M - 1] of the destination and
//      where it lies in the source;
//   2. zone 1: the shared area less zone 0;
//   3. zone 2: with different starts, the source's non-shared inner blocks
//      paired with as many of the destination's;
//   4. the special files' target lists (source, then destination);
//   5. the other files' target lists (source, then destination).
#include "fs/hfsplus/volume/hfsplus_volume_scheme.h"

#include "engine/engine_errors.h"
#include "fs/hfsplus/volume/hfsplus_resize_parameters.h"

#include <algorithm>

namespace resizer {
namespace hfsplus {

namespace {
constexpr unsigned kSiteFile = 0x70100095;
// The one constant has two uses: the span answered when no zone is marked, and the largest 32-bit
// value, against which block sums and extent ends are checked.
constexpr uint32_t kNoSpan = 0xFFFFFFFF;

// The part of `a` outside `cut`, when `cut` lies inside `a`: the part after
// it, or when `cut` ends where `a` does, the part before it; empty when
// `cut` covers `a`.
BlockArea Without(const BlockArea& a, const BlockArea& cut) {
  // Works on the overlap alone, so a cut that reaches past `a` does no harm. With a = [1, 998] and
  // cut = [1, 20] the result is [21, 998]; without an overlap `a` comes back unchanged.
  const BlockArea common = a.Intersection(cut);
  if (common.IsEmpty()) return a;
  if (common.last < a.last) return {common.last + 1, a.last};
  if (common.first > a.first) return {a.first, common.first - 1};
  return {};
}
}  // namespace

// Rounds up to whole blocks, in 64 bits so that adding bits - 1 cannot wrap. With 4096-byte blocks
// one block maps 32768 blocks, so 100000 blocks need 4. `block_bytes` must not be 0, as it forms
// the divisor.
uint32_t GetDestinationAllocationFileBlocks(uint32_t blocks, uint32_t block_bytes) {
  const uint64_t bits = uint64_t{block_bytes} * 8;
  return static_cast<uint32_t>((uint64_t{blocks} + bits - 1) / bits);
}

uint32_t GetDestinationJournalBlocks(bool source_has_journal, uint32_t destination_blocks, uint32_t block_bytes) {
  if (!source_has_journal) return 0;
  // The product needs 64 bits: 1048576 blocks of 4096 bytes are already 2^32 bytes.
  return JournalBlocksFor(uint64_t{destination_blocks} * block_bytes, block_bytes);
}

// Keeps a reference to `numbering`, which must outlive the scheme, but its own copies of the sizes
// and the fork extents. The setup calls depend on their order: each zone is cut around the ones
// before it, and the lists are built from finished zones.
VolumeScheme::VolumeScheme(const BlockNumbering& numbering, const SpecialFileBlocks& blocks,
                           const std::vector<std::vector<ExtentDescriptor>>& source_forks)
    : numbering_(numbering),
      blocks_(blocks),
      header_blocks_(numbering.GetHeaderBlockCount()),
      source_forks_(source_forks) {
  block_counts_[kSourceVolume] = numbering.GetSourceBlockCount();
  block_counts_[kDestinationVolume] = numbering.GetDestinationBlockCount();
  // All three zones must exist before the first setup call, because Zone() indexes the vector
  // without a check.
  for (uint32_t z = 0; z < 3; ++z) zones_.emplace_back(z);
  // Zeroed before any layout, so that the block total and the area of each later file leave the
  // journal items out without testing the flag again.
  if (!blocks_.has_journal_files) blocks_.journal_info_block = blocks_.journal = 0;
  SetupSpecialFileZone();
  SetupSharedZone();
  SetupShiftedZone();
  FillSpecialFileTargets(kSourceVolume);
  FillSpecialFileTargets(kDestinationVolume);
  FillFileTargets(kSourceVolume);
  FillFileTargets(kDestinationVolume);
}

const VolumeArea<uint32_t>& VolumeScheme::GetZone(uint32_t index) const {
  if (index >= zones_.size()) container_error::IndexOutOfOrder(60);
  return zones_[index];
}

// Any list number other than 0 selects the list of the other files, and any volume index other
// than the source's selects the destination; nothing is raised here.
FreeSpaceArray& VolumeScheme::Targets(uint32_t list, uint32_t volume_index) {
  FreeSpaceMatrix& m = targets_[list == 0 ? 0 : 1];
  return volume_index == kSourceVolume ? m.first : m.second;
}

const FreeSpaceArray& VolumeScheme::GetTargets(uint32_t list, uint32_t volume_index) const {
  const FreeSpaceMatrix& m = targets_[list == 0 ? 0 : 1];
  return volume_index == kSourceVolume ? m.first : m.second;
}

// ---- layout ----

BlockArea VolumeScheme::GetSharedArea(uint32_t volume_index) const {
  if (volume_index > kDestinationVolume) return {};
  const VolumePlacement& v = volume_index == kSourceVolume ? numbering_.Source() : numbering_.Destination();
  const uint32_t first = v.shared_first_block;
  uint32_t last = v.shared_end_block;
  // The shared end block is exclusive, so it is stepped back to the last shared block; 0 is left
  // alone because the subtraction would wrap.
  if (last != 0) {
    --last;
    // Reaching the end of either volume trims the area in both numberings, which keeps the two
    // answers ending on the same disk block. With H = 2 and an end of 1000, the last block goes
    // from 999 to 997.
    if (numbering_.Destination().shared_end_block == block_counts_[kDestinationVolume] ||
        numbering_.Source().shared_end_block == block_counts_[kSourceVolume])
      last = last > header_blocks_ ? last - header_blocks_ : 0;
  }
  if (last < first) return {};
  return {first, last};
}

uint32_t VolumeScheme::ItemBlocks(int kind) const {
  switch (kind) {
    case kAllocationFileArea: return blocks_.allocation;
    case kJournalInfoBlockArea: return blocks_.journal_info_block;
    case kJournalArea: return blocks_.journal;
    case kExtentsFileArea: return blocks_.extents;
    case kCatalogFileArea: return blocks_.catalog;
    case kAttributesFileArea: return blocks_.attributes;
    case kStartupFileArea: return blocks_.startup;
    default: return 0;
  }
}

uint32_t VolumeScheme::GetSpecialFilesBlockCount() const {
  // Seven 32-bit sizes can add up to more than 32 bits, so the sum is kept in 64 and an excess
  // raises an error instead of wrapping to a small run.
  uint64_t m = 0;
  for (int kind = kAllocationFileArea; kind <= kStartupFileArea; ++kind) m += ItemBlocks(kind);
  if (m > kNoSpan) ThrowInternalError(1, kSiteFile, "Internal error: Block is out of the volume");
  return static_cast<uint32_t>(m);
}

BlockArea VolumeScheme::GetSpecialFileArea(int kind) const {
  if (kind < kAllocationFileArea || kind > kStartupFileArea) return {};
  BlockArea area(header_blocks_, header_blocks_ + ItemBlocks(kAllocationFileArea) - 1);
  // Walks the layout, each file starting right after the last one that has blocks. With H = 1, an
  // allocation file of 4, no journal items and an extents file of 8, kinds 0 to 2 answer [1, 4]
  // and kind 3 answers [5, 12].
  for (int j = 1; j <= kind; ++j) {
    const uint32_t n = ItemBlocks(j);
    if (n != 0) area = BlockArea(area.last + 1, area.last + n);
  }
  return area;
}

// ---- zones ----

void VolumeScheme::SetupSpecialFileZone() {
  const uint32_t m = GetSpecialFilesBlockCount();
  VolumeArea<uint32_t>& z = Zone(0);
  if (m != 0) {
    z.At(kDestinationVolume) = BlockArea(header_blocks_, header_blocks_ + m - 1);
    const BlockArea source = numbering_.ConvertAreaToSource(z.At(kDestinationVolume));
    // NOTE: a zone's two parts must begin on the same disk block, since
    // conversions through it count from their first blocks. When the run
    // begins before the source does (a move towards the disk's start), only
    // its tail lies in the source: the source part is left empty, so source
    // blocks under the run do not convert and are moved away like any
    // others, instead of landing beside their place.
    if (!source.IsEmpty() && numbering_.ConvertAreaToDestination(source).first == header_blocks_)
      z.At(kSourceVolume) = source;
  }
  // Marked even when m is 0. GetZonesSpan looks at marked zones alone, and the next two setups
  // rely on it to learn which destination blocks zone 0 takes.
  z.Mark();
}

void VolumeScheme::SetupSharedZone() {
  const BlockArea a = GetSharedArea(kDestinationVolume);
  const BlockArea span = GetZonesSpan(kDestinationVolume);
  VolumeArea<uint32_t>& z = Zone(1);
  if (a.IsEmpty()) return;
  const BlockArea common = span.first == kNoSpan ? BlockArea() : a.Intersection(span);
  // NOTE: zone 1 never overlaps zone 0: when zone 0 covers the whole shared
  // area, zone 1 stays empty; when it lies inside it, zone 1 is what follows.
  const BlockArea rest = common.IsEmpty() ? a : Without(a, common);
  if (rest.IsEmpty()) return;
  z.At(kDestinationVolume) = rest;
  // The source part is converted from the trimmed destination part, not trimmed separately, so
  // both parts name the same disk blocks.
  z.At(kSourceVolume) = numbering_.ConvertAreaToSource(rest);
}

void VolumeScheme::SetupShiftedZone() {
  const VolumePlacement& s = numbering_.Source();
  const VolumePlacement& d = numbering_.Destination();
  // With equal starts a block has the same number on both volumes, so there is nothing to pair.
  if (s.start_sector == d.start_sector) return;
  const uint64_t spb = numbering_.GetSourceSectorsPerBlock();
  const uint32_t h = header_blocks_;
  // Below 2H + 1 blocks no inner block is left and the unsigned subtractions below would wrap.
  // With H = 1, a volume of 3 blocks has the single inner block 1.
  if (s.block_count < 2 * h + 1 || d.block_count < 2 * h + 1) return;
  const SectorArea source_range(s.start_sector + h * spb, s.start_sector + (uint64_t{s.block_count} - 1 - h) * spb);
  const SectorArea destination_range(d.start_sector + h * spb,
                                     d.start_sector + (uint64_t{d.block_count} - 1 - h) * spb);
  const SectorArea x = source_range.Intersection(destination_range);
  // Goes on only when each volume has inner blocks that the other lacks; otherwise one side of the
  // pair would be empty.
  if (x.Difference(source_range).IsEmpty() || x.Difference(destination_range).IsEmpty()) return;
  const BlockArea as = GetSharedArea(kSourceVolume);
  const BlockArea ad = GetSharedArea(kDestinationVolume);
  if (as.IsEmpty() || ad.IsEmpty()) return;
  BlockArea rs = as.Difference(BlockArea(h, s.block_count - h - 1));
  BlockArea rd = ad.Difference(BlockArea(h, d.block_count - h - 1));
  if (rs.IsEmpty() || rd.IsEmpty()) return;
  const BlockArea span = GetZonesSpan(kDestinationVolume);
  if (span.first != kNoSpan) {
    // Zone 0 may already take the start of the destination's own blocks. With rd = [1, 100] and
    // zone 0 at [1, 20], [21, 100] is left to pair.
    const BlockArea taken = span.Intersection(rd);
    if (taken.GetLength() != 0) rd = taken.Difference(rd);
    if (rd.IsEmpty()) return;
  }
  // Conversion counts from the first block of each part, so both must be equally long. If rs has
  // 50 blocks and rd is [21, 100], rd becomes [21, 70]. Unlike in zone 1, the paired blocks lie at
  // different places on the disk.
  const uint32_t n = std::min(rs.GetLength(), rd.GetLength());
  rs.CutToLength(n);
  rd.CutToLength(n);
  Zone(2).At(kSourceVolume) = rs;
  Zone(2).At(kDestinationVolume) = rd;
}

// Takes the first block from the first marked zone and the last block from the final one of that
// unbroken run; an unmarked zone after it ends the search.
BlockArea VolumeScheme::GetZonesSpan(uint32_t volume_index) const {
  BlockArea result(kNoSpan, kNoSpan);
  bool found = false;
  for (const VolumeArea<uint32_t>& z : zones_) {
    if (!z.IsMarked()) {
      if (found) break;
      continue;
    }
    if (!found) {
      result = z.At(volume_index);
      found = true;
    } else {
      result.last = z.At(volume_index).last;
    }
  }
  return result;
}

BlockArea VolumeScheme::ConvertArea(const BlockArea& area, uint32_t from, uint32_t to) const {
  if (from == to) return area;
  if (from > kDestinationVolume || to > kDestinationVolume) return {};
  // The lowest-numbered zone that meets the area decides alone. An area reaching into a second
  // zone is not continued there, so the result can be shorter than the input.
  for (uint32_t z = 0; z < zones_.size(); ++z)
    if (zones_[z].At(from).Intersection(area).GetLength() != 0) return ConvertThroughZone(z, area, from, to);
  return {};
}

BlockArea VolumeScheme::ConvertThroughZone(uint32_t zone, BlockArea area, uint32_t from, uint32_t to) const {
  if (zone >= zones_.size() || from > kDestinationVolume || to > kDestinationVolume) return {};
  if (area.IsEmpty() || area.first >= block_counts_[from]) return {};
  if (area.last >= block_counts_[from]) area.last = block_counts_[from] - 1;
  const BlockArea& in = zones_[zone].At(from);
  const BlockArea& out = zones_[zone].At(to);
  if (in.IsEmpty() || out.IsEmpty()) return {};
  // NOTE: an area that begins before the zone wraps to a block outside it.
  const uint32_t s = out.first + (area.first - in.first);
  if (!out.ContainsRange(s, 1)) return {};
  // Starts with everything from s to the zone's end, then cuts to the requested length. For in =
  // [50, 89], out = [10, 49] and area [80, 95], s is 40 and the result [40, 49], 10 blocks for the
  // 16 asked. Callers must compare lengths if they need the whole area.
  BlockArea result(s, out.last);
  result.CutToLength(area.GetLength());
  return result;
}

// ---- target lists ----

void VolumeScheme::FillSpecialFileTargets(uint32_t volume_index) {
  FreeSpaceArray& list = Targets(0, volume_index);
  if (volume_index == kSourceVolume) {
    if (!Zone(1).At(kSourceVolume).IsEmpty()) list.Add(FreeSpace(Zone(1).At(kSourceVolume), kSourceVolume));
    return;
  }
  // The order of the Add calls is the order of preference: the special files' own run, then space
  // in no zone, then the shifted zone. The shared zone comes last and is tagged with the source
  // numbering, so its block numbers must be read that way even in this destination list.
  if (!Zone(0).At(kDestinationVolume).IsEmpty()) list.Add(FreeSpace(Zone(0).At(kDestinationVolume), kDestinationVolume));
  AddUnzonedSpace(list, kDestinationVolume);
  if (!Zone(2).At(kDestinationVolume).IsEmpty()) list.Add(FreeSpace(Zone(2).At(kDestinationVolume), kDestinationVolume));
  if (!Zone(1).At(kSourceVolume).IsEmpty()) list.Add(FreeSpace(Zone(1).At(kSourceVolume), kSourceVolume));
}

void VolumeScheme::FillFileTargets(uint32_t volume_index) {
  // The source list of the other files stays empty.
  if (volume_index == kSourceVolume) return;
  FreeSpaceArray& list = Targets(1, kDestinationVolume);
  AddUnzonedSpace(list, kDestinationVolume);
  if (!Zone(2).At(kSourceVolume).IsEmpty()) list.Add(FreeSpace(Zone(2).At(kSourceVolume), kSourceVolume));
  // Zone 2's destination part is not offered whole here, only the pieces paired with blocks that
  // the special files hold in the source.
  if (!Zone(2).At(kDestinationVolume).IsEmpty())
    for (const std::vector<ExtentDescriptor>& fork : source_forks_) CollectExtentsInZone(fork, list);
  if (!Zone(1).At(kSourceVolume).IsEmpty()) list.Add(FreeSpace(Zone(1).At(kSourceVolume), kSourceVolume));
  const VolumePlacement& s = numbering_.Source();
  const BlockArea o(s.shared_first_block, s.shared_end_block);
  // Zone 0 is the last resort and is entered in one numbering only: the source's when its source
  // part meets the shared range, else the destination's.
  if (o.Intersection(Zone(0).At(kSourceVolume)).IsEmpty()) {
    if (!Zone(0).At(kDestinationVolume).IsEmpty())
      list.Add(FreeSpace(Zone(0).At(kDestinationVolume), kDestinationVolume));
  } else {
    list.Add(FreeSpace(Zone(0).At(kSourceVolume), kSourceVolume));
  }
}

void VolumeScheme::AddUnzonedSpace(FreeSpaceArray& list, uint32_t volume_index) {
  const uint32_t nd = block_counts_[kDestinationVolume];
  if (nd < 2 * header_blocks_ + 1) return;
  // Entries before k were added by the caller and must not be cut; the special files' list already
  // holds zone 0 itself, which the loop would otherwise remove.
  const uint8_t k = list.GetCount();
  list.Add(FreeSpace(BlockArea(header_blocks_, nd - header_blocks_ - 1), volume_index));
  for (uint32_t z = 0; z < zones_.size(); ++z) {
    const BlockArea p = zones_[z].At(volume_index);
    if (p.IsEmpty()) continue;
    // Subtracts one zone from every piece so far. From [1, 998], a zone at [1, 20] leaves [21,
    // 998], and one at [300, 399] then splits that into [21, 299] and [400, 998].
    for (uint8_t i = k; i < list.GetCount();) {
      BlockArea& entry = list.At(i)->GetArea();
      if (entry.Intersection(p).IsEmpty()) {
        ++i;
        continue;
      }
      // Copied because InsertAt puts another entry at this position, after which the reference can
      // no longer be relied on for the old bounds.
      const BlockArea entry_now = entry;
      if (entry_now.first < p.first) {
        list.InsertAt(i, FreeSpace(BlockArea(entry_now.first, p.first - 1), volume_index));
        ++i;
      }
      if (entry_now.last > p.last) {
        list.At(i)->GetArea() = BlockArea(p.last + 1, entry_now.last);
        ++i;
      } else {
        // The index stays put, since the following entry moves into this position.
        list.Remove(i);
      }
    }
  }
}

void VolumeScheme::CollectExtentsInZone(const std::vector<ExtentDescriptor>& fork, FreeSpaceArray& list) {
  for (size_t k = 0; k < fork.size() && k < kExtentsPerRecord; ++k) {
    const ExtentDescriptor& e = fork[k];
    // An extent with a zero start or count ends the fork's list, so later entries are not looked
    // at.
    if (e.start_block == 0 || e.block_count == 0) return;
    if (uint64_t{e.start_block} + e.block_count - 1 > kNoSpan) return;
    const BlockArea c = ConvertArea(BlockArea(e.start_block, e.start_block + e.block_count - 1), kSourceVolume,
                                    kDestinationVolume);
    if (c.IsEmpty()) continue;
    // The conversion may have gone through zone 0 or 1, so only what falls inside zone 2 is added;
    // an extent that converts to nothing is skipped and the next one is still tried.
    const BlockArea i = Zone(2).At(kDestinationVolume).Intersection(c);
    if (!i.IsEmpty()) list.Add(FreeSpace(i, kDestinationVolume));
  }
}

}  // namespace hfsplus
}  // namespace resizer
