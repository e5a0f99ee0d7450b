// HFS+ fork placement: extent classification against the numberings and zones, the placement bitmaps and first-fit allocation of destination blocks.
#include "fs/hfsplus/volume/hfsplus_volume_bitmap_converter.h"

#include "engine/engine_errors.h"

namespace resizer {
namespace hfsplus {

namespace {
constexpr unsigned kSiteFile = 0x7010008A;

BlockArea AreaOf(const ExtentDescriptor& e) {
  if (e.block_count == 0) return {};
  return {e.start_block, static_cast<uint32_t>(e.start_block + e.block_count - 1)};
}
}  // namespace

VolumeBitmapConverter::VolumeBitmapConverter(const BlockNumbering& numbering, const VolumeScheme* scheme)
    : numbering_(numbering), scheme_(scheme), source_(numbering.GetSourceBlockCount()),
      destination_(numbering.GetDestinationBlockCount()), kept_(numbering.GetDestinationBlockCount()) {
  zone_.resize(GetZoneRange(2, kSourceVolume).GetLength());
}

BlockArea VolumeBitmapConverter::GetZoneRange(uint32_t zone, uint32_t i) const {
  if (scheme_ == nullptr || i > 1) return {};
  return scheme_->GetZone(zone).At(i);
}

BlockArea VolumeBitmapConverter::ConvertZoneArea(const BlockArea& area) const {
  if (scheme_ == nullptr) return {};
  return scheme_->ConvertArea(area, kSourceVolume, kDestinationVolume);
}

bool VolumeBitmapConverter::IsInZone1(const ExtentDescriptor& e, uint32_t i) const {
  const BlockArea z = GetZoneRange(1, i);
  return !z.IsEmpty() && e.block_count != 0 && z.ContainsRange(e.start_block, e.block_count);
}

bool VolumeBitmapConverter::IsInZone2(const ExtentDescriptor& e, uint32_t i) const {
  const BlockArea z = GetZoneRange(2, i);
  return !z.IsEmpty() && e.block_count != 0 && z.ContainsRange(e.start_block, e.block_count);
}

bool VolumeBitmapConverter::CrossesZone1(const ExtentDescriptor& e, uint32_t i) const {
  const BlockArea z = GetZoneRange(1, i);
  const BlockArea a = AreaOf(e);
  const BlockArea common = z.Intersection(a);
  return !common.IsEmpty() && common != a;
}

BlockArea VolumeBitmapConverter::GetUsableArea() const {
  const uint64_t h = numbering_.GetHeaderBlockCount();
  const uint64_t d = numbering_.GetDestinationBlockCount();
  if (d <= 2 * h) return {};
  return {static_cast<uint32_t>(h), static_cast<uint32_t>(d - h - 1)};
}

bool VolumeBitmapConverter::IsExtentInUsableArea(const ExtentDescriptor& e) const {
  const BlockArea u = GetUsableArea();
  return !u.IsEmpty() && e.block_count != 0 && u.ContainsRange(e.start_block, e.block_count);
}

ExtentPlacement VolumeBitmapConverter::ClassifyExtent(const ExtentDescriptor& e) const {
  if (e.block_count == 0 && e.start_block == 0) return KeepBlocks;
  if (numbering_.AreOffsetsZero()) return IsExtentInUsableArea(e) ? KeepBlocks : Reallocate;
  if (IsInZone1(e, kSourceVolume)) return ConvertBlocks;
  if (!IsInZone2(e, kSourceVolume)) return CrossesZone1(e, kSourceVolume) ? SplitAtZone : Reallocate;
  return ConvertZoneBlocks;
}

void VolumeBitmapConverter::Mark(std::vector<bool>& bits, uint32_t start, uint32_t count, bool used, unsigned site) {
  if (uint64_t{start} + count > bits.size()) ThrowInternalError(site, kSiteFile, "Internal error: Extent is corrupted");
  for (uint32_t b = start; b < start + count; ++b) bits[b] = used;
}

void VolumeBitmapConverter::MarkSource(uint32_t start, uint32_t count, bool used) { Mark(source_, start, count, used, 1); }
void VolumeBitmapConverter::MarkDestination(uint32_t start, uint32_t count, bool used) {
  Mark(destination_, start, count, used, 2);
}
void VolumeBitmapConverter::MarkZone(uint32_t start, uint32_t count) { Mark(zone_, start, count, true, 3); }
void VolumeBitmapConverter::MarkKept(uint32_t start, uint32_t count) { Mark(kept_, start, count, true, 4); }

uint32_t VolumeBitmapConverter::GetDestinationFreeCount() const {
  const BlockArea u = GetUsableArea();
  uint32_t n = 0;
  for (uint32_t b = u.first; !u.IsEmpty() && b <= u.last; ++b) n += !destination_[b];
  return n;
}

void VolumeBitmapConverter::AllocateForFork(uint32_t, uint32_t count, ExtentsDescriptorArray& out) {
  if (count == 0 || GetDestinationFreeCount() < count) return;
  const BlockArea u = GetUsableArea();
  uint32_t left = count;
  for (uint32_t b = u.first; left != 0 && b <= u.last;) {
    if (destination_[b]) {
      ++b;
      continue;
    }
    uint32_t e = b;
    while (e <= u.last && !destination_[e] && e - b < left) ++e;
    uint8_t d[kExtentDescriptorSize];
    Common::PutBe32(d, b);
    Common::PutBe32(d + 4, e - b);
    out.AddExtents(d, 1);
    MarkDestination(b, e - b, true);
    left -= e - b;
    b = e;
  }
  out.SetVolumeIndex(kDestinationVolume);
}

}  // namespace hfsplus
}  // namespace resizer
