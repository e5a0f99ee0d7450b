// HFS+ fork placement: extent classification against the numberings and zones, the placement bitmaps and first-fit allocation of destination blocks.
#include "fs/hfsplus/volume/hfsplus_volume_bitmap_converter.h"

#include "engine/engine_errors.h"

#include <algorithm>
#include <cstring>

namespace resizer {
namespace hfsplus {

namespace {
// Decides what happens to each extent of a source fork and finds destination blocks for those that
// must move. ClassifyExtent compares an extent with the usable area when both numberings agree,
// and with the two zones otherwise. Separate bitmaps record the source's used blocks, the
// destination's taken blocks and the blocks kept in place, and both allocators search the usable
// area through them. They share a hint, a block before which nothing is allocatable, so any step
// that clears a bit must move it back.
constexpr unsigned kSiteFile = 0x7010008A;

BlockArea AreaOf(const ExtentDescriptor& e) {
  if (e.block_count == 0) return {};
  // The last block is inclusive: 8 blocks from 100 give 100 to 107. The zero count is handled
  // first because it would put the last block before the start.
  return {e.start_block, static_cast<uint32_t>(e.start_block + e.block_count - 1)};
}
}  // namespace

VolumeBitmapConverter::VolumeBitmapConverter(const BlockNumbering& numbering, const VolumeScheme* scheme)
    : numbering_(numbering), scheme_(scheme), source_(numbering.GetSourceBlockCount()),
      destination_(numbering.GetDestinationBlockCount()), kept_(numbering.GetDestinationBlockCount()),
      same_numbering_(numbering.AreOffsetsZero()) {
  // The zone bitmap has the length of zone 2 on the source, which bounds the ranges MarkZone
  // accepts.
  zone_.Reset(GetZoneRange(2, kSourceVolume).GetLength());
}

BlockArea VolumeBitmapConverter::GetZoneRange(uint32_t zone, uint32_t i) const {
  // The index is a volume, 0 or 1; without a scheme the zone tests all fail on the empty area.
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
  // True only for a partial overlap. With zone 100 to 199, an extent 190 to 209 shares 190 to 199
  // and crosses; one lying wholly inside equals its intersection and does not.
  return !common.IsEmpty() && common != a;
}

BlockArea VolumeBitmapConverter::GetUsableArea() const {
  const uint64_t h = numbering_.GetHeaderBlockCount();
  // NOTE: the end keeps only the blocks of the last 1024 bytes (alternate
  // header and the reserved 512 bytes); keeping the start's count there
  // too would lose a block of 512-byte blocks that the plan counts as room.
  const uint64_t block = numbering_.GetBlockSize(kDestinationVolume);
  // Rounded up to whole blocks: 2 blocks of 512 bytes, 1 block of 4096.
  const uint64_t t = (1024 + block - 1) / block;
  const uint64_t d = numbering_.GetDestinationBlockCount();
  // Without this test the unsigned subtraction below would wrap on a tiny volume. With 1000
  // blocks, h = 1 and t = 1, the area is 1 to 998.
  if (d <= h + t) return {};
  return {static_cast<uint32_t>(h), static_cast<uint32_t>(d - t - 1)};
}

bool VolumeBitmapConverter::IsExtentInUsableArea(const ExtentDescriptor& e) const {
  const BlockArea u = GetUsableArea();
  return !u.IsEmpty() && e.block_count != 0 && u.ContainsRange(e.start_block, e.block_count);
}

ExtentPlacement VolumeBitmapConverter::ClassifyExtent(const ExtentDescriptor& e) const {
  // An all-zero descriptor is an unused slot and has nothing to move.
  if (e.block_count == 0 && e.start_block == 0) return KeepBlocks;
  if (numbering_.AreOffsetsZero()) return IsExtentInUsableArea(e) ? KeepBlocks : Reallocate;
  // Zone 1 is tested before zone 2, so an extent inside it is converted directly. Outside both
  // zones, only one that straddles zone 1's edge is split; the rest get new blocks.
  if (IsInZone1(e, kSourceVolume)) return ConvertBlocks;
  if (!IsInZone2(e, kSourceVolume)) return CrossesZone1(e, kSourceVolume) ? SplitAtZone : Reallocate;
  return ConvertZoneBlocks;
}

void VolumeBitmapConverter::Mark(Bitmap& bits, uint32_t start, uint32_t count, bool used, unsigned site) {
  // The sum is taken in 64 bits because a corrupt extent such as 0xFFFFFFF0 + 0x20 would wrap to
  // 0x10 and pass. `site` tells which bitmap's caller failed.
  if (uint64_t{start} + count > bits.End()) ThrowInternalError(site, kSiteFile, "Internal error: Extent is corrupted");
  bits.MarkRange(start, start + count, used);
}

void VolumeBitmapConverter::LoadSourceBitmap(const Bitmap& used) {
  // Old contents are cleared first, and source blocks past the end of `used` stay clear.
  source_.MarkRange(0, source_.End(), false);
  const uint32_t end = std::min(used.End(), source_.End());
  // Run by run: the first set bit, then the first clear one after it.
  for (uint32_t b = used.FindNextSet(0, end); b != kBitNotFound && b < end;) {
    // `e` is the exclusive end of the run: with blocks 3, 4, 5 and 9 set, the runs are [3, 6) and
    // [9, 10).
    const uint32_t e = std::min(used.FindNthClear(b, 0, end), end);
    source_.MarkRange(b, e, true);
    b = e < end ? used.FindNextSet(e, end) : kBitNotFound;
  }
  first_free_hint_ = 0;
}

void VolumeBitmapConverter::FillAllocationBits(uint32_t first, uint32_t end, uint8_t* out) const {
  end = std::min({end, destination_.End(), kept_.End()});
  if (first >= end) return;
  // `out` starts at the byte of block `first`, so the range has to begin on a byte boundary.
  if (first % 8 != 0) ThrowInternalError(6, kSiteFile, "Internal error: Extent is corrupted");
  // Byte by byte: a Bitmap keeps block b in bit b % 8 of byte b / 8, the
  // allocation file in bit 7 - b % 8; the last byte is cut at `end`.
  const uint8_t* d = destination_.Data() + first / 8;
  const uint8_t* k = kept_.Data() + first / 8;
  const uint32_t bytes = (end - first + 7) / 8;
  for (uint32_t i = 0; i < bytes; ++i) {
    uint8_t b = static_cast<uint8_t>(d[i] | k[i]);
    // For blocks 8 to 19 there are two bytes, and the second keeps its low 4 bits, mask 0x0F.
    if (i + 1 == bytes && (end - first) % 8 != 0) b = static_cast<uint8_t>(b & ((1u << ((end - first) % 8)) - 1));
    // Bits are added to `out`, never cleared, so what the caller left there stays.
    out[i] = static_cast<uint8_t>(out[i] | ReverseBits(b));
  }
}

uint32_t VolumeBitmapConverter::CountUsedOrKept(uint32_t end, uint32_t& first_free) const {
  // `end` doubles as the "none found" mark, since a real free block is always below it.
  first_free = end;
  if (end > destination_.End() || end > kept_.End())
    ThrowInternalError(7, kSiteFile, "Internal error: Extent is corrupted");
  // Word by word over the union of both bitmaps, the last word cut at `end`.
  const uint8_t* d = destination_.Data();
  const uint8_t* k = kept_.Data();
  uint32_t n = 0;
  for (uint32_t w = 0; uint64_t{w} * 32 < end; ++w) {
    uint32_t a, b;
    std::memcpy(&a, d + 4 * w, 4);
    std::memcpy(&b, k + 4 * w, 4);
    uint32_t bits = a | b;
    const uint32_t left = end - w * 32;
    // A shift by 32 is undefined, so full words take the constant. With `end` 40, the second word
    // has 8 valid blocks and the mask 0xFF.
    const uint32_t valid = left >= 32 ? 0xFFFFFFFFu : (1u << left) - 1;
    bits &= valid;
    n += static_cast<uint32_t>(__builtin_popcount(bits));
    if (first_free == end && bits != valid) first_free = w * 32 + static_cast<uint32_t>(__builtin_ctz(~bits & valid));
  }
  return n;
}

bool VolumeBitmapConverter::IsAnySourceUsed(uint32_t first, uint32_t end) const {
  return first < end && source_.FindNextSet(first, end) != kBitNotFound;
}

void VolumeBitmapConverter::KeepSourceBlocks(uint32_t first, uint32_t end) {
  // One word index serves all three bitmaps, which is only meaningful when both volumes number
  // their blocks alike.
  if (!same_numbering_ || end > source_.End() || end > kept_.End() || end > destination_.End())
    ThrowInternalError(5, kSiteFile, "Internal error: Extent is corrupted");
  if (first >= end) return;
  // Word by word: kept |= source & ~destination, the end words cut to [first, end).
  const uint8_t* s = source_.Data();
  const uint8_t* d = destination_.Data();
  uint8_t* k = kept_.Data();
  for (uint32_t w = first / 32; uint64_t{w} * 32 < end; ++w) {
    uint32_t sw, dw, kw;
    std::memcpy(&sw, s + 4 * w, 4);
    std::memcpy(&dw, d + 4 * w, 4);
    std::memcpy(&kw, k + 4 * w, 4);
    uint32_t mask = 0xFFFFFFFFu;
    // For [5, 40) the first word's mask is 0xFFFFFFE0 and the second's 0xFF.
    if (w == first / 32) mask &= 0xFFFFFFFFu << (first % 32);
    if (end - w * 32 < 32) mask &= (1u << (end - w * 32)) - 1;
    // Blocks the destination has already taken are left out, so a block is newly kept only while
    // it is unclaimed.
    kw |= sw & ~dw & mask;
    std::memcpy(k + 4 * w, &kw, 4);
  }
}

void VolumeBitmapConverter::MarkDestinationList(const ExtentsDescriptorArray& list, bool used) {
  for (uint32_t i = 0; i < list.GetCount(); ++i) {
    const ExtentDescriptor e = list.GetExtent(i);
    // An empty entry marks nothing, yet when clearing it would still pull the search hint back to
    // its start.
    if (e.block_count != 0) MarkDestination(e.start_block, e.block_count, used);
  }
}

bool VolumeBitmapConverter::AllocateForSpecialFile(uint32_t count, uint32_t unit, uint32_t max_extents,
                                                   ExtentsDescriptorArray& out) {
  if (count == 0) return true;
  // `count` must be whole units, because every extent handed out is cut to whole units and no unit
  // may straddle two of them.
  if (unit == 0 || count % unit != 0 || max_extents == 0) return false;
  // The free runs in block order, cut to whole units from their starts; the
  // scan stops at the first that holds the file whole.
  std::vector<Run> runs;
  bool whole = false;
  const BlockArea u = GetUsableArea();
  for (uint32_t b = std::max(u.first, first_free_hint_); !u.IsEmpty() && b <= u.last && !whole;) {
    if (!IsAllocatable(b)) {
      ++b;
      continue;
    }
    uint32_t e = b;
    while (e <= u.last && IsAllocatable(e) && e - b < count) ++e;
    // A free run of 13 blocks with unit 4 offers 12.
    const uint32_t n = (e - b) - (e - b) % unit;
    if (n != 0) runs.push_back({b, n});
    whole = n >= count;
    b = e;
  }
  std::vector<Run> chosen;
  if (whole) {
    // The scan stopped at the run that fits, so it is the last one stored.
    chosen.push_back({runs.back().start, count});
  } else {
    // Longest first uses the fewest extents; the stable sort keeps equal runs in block order. For
    // 24 blocks from runs of 8, 12 and 4, the picks are 12, 8 and 4, and a limit of two extents
    // fails with 4 left.
    std::stable_sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.count > b.count; });
    uint32_t left = count;
    for (const Run& r : runs) {
      if (left == 0 || r.count == 0 || chosen.size() == max_extents) break;
      const uint32_t n = std::min(left, r.count);
      chosen.push_back({r.start, n});
      left -= n;
    }
    // Nothing has been marked or added to `out` yet, so a failure leaves the state as it was.
    if (left != 0) return false;
    std::sort(chosen.begin(), chosen.end(), [](const Run& a, const Run& b) { return a.start < b.start; });
  }
  for (const Run& r : chosen) {
    out.AddExtent(r.start, r.count);
    MarkDestination(r.start, r.count, true);
  }
  out.SetVolumeIndex(kDestinationVolume);
  return true;
}

void VolumeBitmapConverter::MarkSource(uint32_t start, uint32_t count, bool used) {
  Mark(source_, start, count, used, 1);
  // A freed block may lie before the hint, and the allocators would skip it if the hint stayed.
  if (!used) first_free_hint_ = std::min(first_free_hint_, start);
}
void VolumeBitmapConverter::MarkDestination(uint32_t start, uint32_t count, bool used) {
  Mark(destination_, start, count, used, 2);
  if (!used) first_free_hint_ = std::min(first_free_hint_, start);
}
void VolumeBitmapConverter::MarkZone(uint32_t start, uint32_t count) { Mark(zone_, start, count, true, 3); }
void VolumeBitmapConverter::MarkKept(uint32_t start, uint32_t count) { Mark(kept_, start, count, true, 4); }

uint32_t VolumeBitmapConverter::GetDestinationFreeCount() const {
  const BlockArea u = GetUsableArea();
  if (u.IsEmpty()) return 0;
  // Only the destination bitmap is consulted, so blocks that are merely kept count as free here.
  return u.last - u.first + 1 - destination_.CountSet(u.first, u.last + 1);
}

void VolumeBitmapConverter::AllocateForFork(uint32_t, uint32_t count, ExtentsDescriptorArray& out) {
  if (count == 0) return;
  const BlockArea u = GetUsableArea();
  if (u.IsEmpty()) return;
  // First fit: the pieces are found before any is marked (all or nothing).
  struct Piece {
    uint32_t start, count;
  };
  std::vector<Piece> pieces;
  uint32_t left = count;
  uint32_t b = std::max(u.first, first_free_hint_);
  bool skipped_none = true;
  for (; left != 0 && b <= u.last;) {
    if (!IsAllocatable(b)) {
      ++b;
      continue;
    }
    if (skipped_none) {
      // The first allocatable block becomes the hint even if the request fails later, since
      // everything before it has been ruled out.
      first_free_hint_ = b;
      skipped_none = false;
    }
    uint32_t e = b;
    while (e <= u.last && IsAllocatable(e) && e - b < left) ++e;
    // If 15 to 17 and 20 onward are free, 5 blocks become {15, 3} and {20, 2}. Unlike for special
    // files, the number of pieces has no limit.
    pieces.push_back({b, e - b});
    left -= e - b;
    b = e;
  }
  // Nothing was allocatable, so the hint moves past the area and later searches end at once until
  // a block is freed.
  if (skipped_none) first_free_hint_ = std::max(first_free_hint_, b);
  // A shortage is not reported: the caller sees it only by `out` having gained no extents.
  if (left != 0) return;
  for (const Piece& p : pieces) {
    out.AddExtent(p.start, p.count);
    MarkDestination(p.start, p.count, true);
  }
  out.SetVolumeIndex(kDestinationVolume);
}

}  // namespace hfsplus
}  // namespace resizer
