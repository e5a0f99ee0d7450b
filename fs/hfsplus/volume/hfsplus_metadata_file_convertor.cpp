// The fork-placing special-file mover: classification, zone splitting, dispatch and the four placement handlers.
#include "fs/hfsplus/volume/hfsplus_metadata_file_convertor.h"

#include "engine/engine_errors.h"

namespace resizer {
namespace hfsplus {

namespace {
// Works out where a fork's blocks go on the destination volume and records it in the converter's
// bitmaps. PlaceExtents is the way in: classification gives each extent a type, splitting brings
// the list to a single type, and one handler then takes the whole fork. Three handlers only
// renumber and mark blocks, while ReallocateExtents also allocates new ones and has the data
// copied, at once or through the deferred list. The boolean that comes back tells the caller
// whether the fork's placement differs from before.
constexpr unsigned kSiteFile = 0x7010008B;
}  // namespace

SpecialFileConvertor::SpecialFileConvertor(uint32_t file_id, HFSPlusRawVolumeManipulator& manipulator,
                                           VolumeBitmapConverter* converter, uint8_t* fork_record)
    : SpecialFile(file_id, manipulator, fork_record), converter_(converter) {
  input_.SetVolumeIndex(kSourceVolume);
  output_.SetVolumeIndex(kDestinationVolume);
}

VolumeBitmapConverter& SpecialFileConvertor::Converter() const {
  // Checked on use and not in the constructor, so that a mover without a converter can be built
  // for work that places nothing.
  if (converter_ == nullptr) ThrowInternalError(1, kSiteFile, "Internal error: Pointer has NULL value");
  return *converter_;
}

void SpecialFileConvertor::Append(ExtentsDescriptorArray& list, uint32_t start, uint32_t count, uint32_t type) {
  uint8_t d[kExtentDescriptorSize];
  // AddExtents takes extents in their on-disk form, two big-endian 32-bit words: start, then
  // count.
  Common::PutBe32(d, start);
  Common::PutBe32(d + 4, count);
  list.AddExtents(d, 1);
  list.SetExtentType(list.GetCount() - 1, type);
}

void SpecialFileConvertor::ClassifyExtents(ExtentsDescriptorArray& list) const {
  const VolumeBitmapConverter& c = Converter();
  list.SetVolumeIndex(kSourceVolume);
  for (uint32_t i = 0; i < list.GetCount(); ++i) list.SetExtentType(i, c.ClassifyExtent(list.GetExtent(i)));
}

void SpecialFileConvertor::SplitZoneCrossingExtents(ExtentsDescriptorArray& list) const {
  // Nothing to split and one type throughout: the list stays as it is.
  bool uniform = true;
  for (uint32_t i = 0; i < list.GetCount() && uniform; ++i)
    uniform = list.GetExtentType(i) != SplitAtZone && (i == 0 || list.GetExtentType(i) == list.GetExtentType(0));
  if (uniform) return;
  const BlockArea zone = Converter().GetZoneRange(1, kSourceVolume);
  bool split = false;
  ExtentsDescriptorArray result;
  result.SetVolumeIndex(list.GetVolumeIndex());
  for (uint32_t i = 0; i < list.GetCount(); ++i) {
    const ExtentDescriptor e = list.GetExtent(i);
    if (list.GetExtentType(i) != SplitAtZone) {
      Append(result, e.start_block, e.block_count, list.GetExtentType(i));
      continue;
    }
    split = true;
    const BlockArea a = list.GetExtentArea(i);
    // Areas include their last block. Extent 90..129 over zone 100..119 gives 90 with 10 blocks,
    // 100 with 20 and 120 with 129 - 119 = 10; an empty part before or after the zone is left out.
    const BlockArea inside = a.Intersection(zone);
    if (a.first < inside.first) Append(result, a.first, inside.first - a.first, Reallocate);
    Append(result, inside.first, inside.GetLength(), Reallocate);
    if (inside.last < a.last) Append(result, inside.last + 1, a.last - inside.last, Reallocate);
  }
  bool mixed = false;
  for (uint32_t i = 1; i < result.GetCount(); ++i) mixed = mixed || result.GetExtentType(i) != result.GetExtentType(i - 1);
  // PlaceExtents chooses the handler from the first extent alone, so a list of mixed types would
  // send the others through the wrong one.
  if (split || mixed) result.SetAllExtentTypes(Reallocate);
  list = result;
}

bool SpecialFileConvertor::PlaceExtents(uint32_t file_id, ExtentsDescriptorArray& input,
                                        ExtentsDescriptorArray& output) {
  // The input is changed in place: its types are set and a split can lengthen it. The order
  // matters, since splitting looks at the types.
  ClassifyExtents(input);
  SplitZoneCrossingExtents(input);
  if (input.GetCount() == 0) return false;
  output.SetVolumeIndex(kDestinationVolume);
  // SplitAtZone cannot arrive here, as splitting has replaced it; a type without a case ends in
  // the throwing default.
  switch (input.GetExtentType(0)) {
    case KeepBlocks: return MarkExtentsInDestination(file_id, input, output);
    case ConvertBlocks: return ConvertExtentsByBlock(file_id, input, output);
    case ConvertZoneBlocks: return ConvertExtentsByZone(file_id, input, output);
    case Reallocate: return ReallocateExtents(file_id, input, output);
    default: return FailExtentPlacement(file_id, input, output);
  }
}

bool SpecialFileConvertor::MarkExtentsInDestination(uint32_t, const ExtentsDescriptorArray& input,
                                                    ExtentsDescriptorArray& output) {
  VolumeBitmapConverter& c = Converter();
  for (uint32_t i = 0; i < input.GetCount(); ++i) {
    const ExtentDescriptor e = input.GetExtent(i);
    // Unused record slots, 0 and 0, hold no blocks and get no output entry.
    if (e.start_block == 0 && e.block_count == 0) continue;
    c.MarkKept(e.start_block, e.block_count);
    Append(output, e.start_block, e.block_count, KeepBlocks);
  }
  // Kept blocks keep their numbers, so the placement counts as unchanged.
  return false;
}

bool SpecialFileConvertor::ConvertExtentsByBlock(uint32_t, const ExtentsDescriptorArray& input,
                                                 ExtentsDescriptorArray& output) {
  VolumeBitmapConverter& c = Converter();
  bool changed = false;
  for (uint32_t i = 0; i < input.GetCount(); ++i) {
    const ExtentDescriptor e = input.GetExtent(i);
    if (e.start_block == 0 && e.block_count == 0) continue;
    const uint32_t start = c.numbering().ConvertBlock(e.start_block);
    // The whole extent must land in the destination, not only its first block.
    const BlockArea to = c.numbering().ConvertAreaToDestination(input.GetExtentArea(i));
    // An extent of 10 blocks whose area converts to only 8 throws before it is marked; the extents
    // handled earlier stay marked.
    if (start == kMissingBlock || to.first != start || to.GetLength() != e.block_count)
      ThrowInternalError(2, kSiteFile, "Internal error: Extent is corrupted");
    c.MarkDestination(start, e.block_count, true);
    Append(output, start, e.block_count, ConvertBlocks);
    changed = changed || start != e.start_block;
  }
  return changed;
}

bool SpecialFileConvertor::ConvertExtentsByZone(uint32_t, const ExtentsDescriptorArray& input,
                                                ExtentsDescriptorArray& output) {
  VolumeBitmapConverter& c = Converter();
  const BlockArea zone = c.GetZoneRange(2, kSourceVolume);
  bool changed = false;
  for (uint32_t i = 0; i < input.GetCount(); ++i) {
    const ExtentDescriptor e = input.GetExtent(i);
    if (e.start_block == 0 && e.block_count == 0) continue;
    // MarkZone is given an offset from the zone's first block: with the zone at 1000, start 1010
    // is passed as 10. A lower start would wrap the unsigned subtraction to a huge offset.
    if (e.start_block < zone.first) ThrowInternalError(3, kSiteFile, "Internal error: Extent is corrupted");
    c.MarkZone(e.start_block - zone.first, e.block_count);
    const BlockArea to = c.ConvertZoneArea(input.GetExtentArea(i));
    if (to.IsEmpty() || to.GetLength() != e.block_count)
      ThrowInternalError(4, kSiteFile, "Internal error: Extent is corrupted");
    c.MarkDestination(to.first, e.block_count, true);
    Append(output, to.first, e.block_count, ConvertZoneBlocks);
    changed = changed || to.first != e.start_block;
  }
  return changed;
}

bool SpecialFileConvertor::ReallocateExtents(uint32_t file_id, const ExtentsDescriptorArray& input,
                                             ExtentsDescriptorArray& output) {
  VolumeBitmapConverter& c = Converter();
  // The copy goes through the manipulator's volume: blocks numbered otherwise
  // would be read and written in the wrong places.
  if (&c.numbering() != &manipulator().numbering())
    ThrowInternalError(7, kSiteFile, "Internal error: Cannot move file on a new location");
  for (uint32_t i = 0; i < input.GetCount(); ++i) {
    const ExtentDescriptor e = input.GetExtent(i);
    // Only the bitmap lets go of the old blocks here; their data is still to be read by the copy
    // below.
    if (e.start_block != 0 && e.block_count != 0) c.MarkSource(e.start_block, e.block_count, false);
  }
  c.AllocateForFork(file_id, input.GetBlockCount(), output);
  // An empty output means that no blocks were given. It must be caught here, since MoveForkData
  // would silently do nothing with an empty list.
  if (output.GetCount() == 0) ThrowInternalError(5, kSiteFile, "Internal error: Destination volume is too low");
  MoveForkData(input, output);
  return true;
}

bool SpecialFileConvertor::FailExtentPlacement(uint32_t, const ExtentsDescriptorArray&, ExtentsDescriptorArray&) {
  ThrowInternalError(6, kSiteFile, "Internal error: Cannot correct extent placement on the destination volume");
}

void SpecialFileConvertor::MoveForkData(const ExtentsDescriptorArray& from, const ExtentsDescriptorArray& to) {
  if (from.GetCount() == 0 || to.GetCount() == 0) return;
  if (deferred_ != nullptr) {
    // The pair holds copies, so the caller may reuse its lists before the copy runs.
    deferred_->emplace_back(from, to);
    return;
  }
  manipulator().MoveForkData(from, to);
}

}  // namespace hfsplus
}  // namespace resizer
