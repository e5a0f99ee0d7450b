// HFS+ fork moves: the piece maps and the search for the pieces of a fork's old extents that lie under its new extents.
#include "fs/hfsplus/structures/hfsplus_area_intersection.h"

#include "engine/engine_errors.h"

#include <algorithm>

namespace resizer {

namespace {
// Finds where two extent lists of a fork cover the same disk blocks and records each shared run
// twice, once in each list's block numbering, with the file block at which it starts. The
// constructor clears both maps, asks whether the lists can share blocks at all, then takes B's
// extents in file order. Each is converted to A's numbering and matched against A's extents sorted
// by disk position. An empty pair ends the inner loop, and inconsistent input raises an internal
// error rather than yielding a partial answer.
constexpr unsigned kSiteFile = 0x70100091;

[[noreturn]] void BadExtent(unsigned site) { ThrowInternalError(site, kSiteFile, "Internal error: Extent is corrupted"); }
[[noreturn]] void CannotMove(unsigned site) {
  ThrowInternalError(site, kSiteFile, "Internal error: Cannot move file on a new location");
}
}  // namespace

namespace hfsplus {

// Each piece is stored under its first and its last block, so a lookup starting inside it still
// lands on its last key. The same property lets one lower_bound detect an overlap. A one-block
// piece has a single key.
void AreaWithOffsetArray::AddPart(const AreaWithOffset& piece) {
  if (piece.IsEmpty()) BadExtent(1);
  const auto at = entries_.lower_bound(piece.area.first);
  if (at != entries_.end() && at->second.area.first <= piece.area.last) BadExtent(2);
  entries_[piece.area.first] = piece;
  entries_[piece.area.last] = piece;
}

// On a hit, the area is cut to what follows the overlap, so a caller can repeat the call; without
// one it stays unchanged. With a piece at blocks 10-19 and offset 5, area 15-25 returns 15-19 at
// offset 10 and leaves 20-25.
AreaWithOffset AreaWithOffsetArray::FindFirstOverlap(BlockArea& area) const {
  if (area.IsEmpty()) return {};
  // The first key not below the area's first block is the first or the last
  // block of the nearest piece that could meet it.
  const auto at = entries_.lower_bound(area.first);
  if (at == entries_.end()) return {};
  const AreaWithOffset& piece = at->second;
  const BlockArea common = piece.area.Intersection(area);
  if (common.IsEmpty()) return {};
  area = common.last < area.last ? BlockArea(common.last + 1, area.last) : BlockArea();
  return {common, piece.offset + (common.first - piece.area.first)};
}

std::vector<AreaWithOffset> AreaWithOffsetArray::GetPieces() const {
  std::vector<AreaWithOffset> pieces;
  // Taking a piece only at its first-block key returns it once, in ascending disk order.
  for (const auto& entry : entries_)
    if (entry.first == entry.second.area.first) pieces.push_back(entry.second);
  return pieces;
}

std::vector<uint32_t> AreaWithOffsetArray::GetKeys() const {
  std::vector<uint32_t> keys;
  for (const auto& entry : entries_) keys.push_back(entry.first);
  return keys;
}

}  // namespace hfsplus

bool AreaIntersectionArray::CanShareBlocks(const hfsplus::BlockNumbering& numbering, uint32_t a_volume,
                                           uint32_t b_volume) {
  if (a_volume == b_volume) return true;
  // NOTE: a list of unknown numbering cannot be compared with one of known
  // numbering; answering "no overlap" would let a move write over its own data.
  if (a_volume > hfsplus::kDestinationVolume || b_volume > hfsplus::kDestinationVolume) CannotMove(3);
  if (numbering.HasNoSharedArea()) return false;
  if (!numbering.IsBlockAligned()) CannotMove(4);
  return true;
}

void AreaIntersectionArray::PairFor::operator()(const PairOf& pair) const {
  // AddPart refuses empty pieces, so an empty pair must stop here.
  if (pair.HasEmptyPart()) return;
  firsts_->AddPart(pair.first);
  seconds_->AddPart(pair.second);
}

AreaIntersectionArray::BeginSearch::BeginSearch(const hfsplus::BlockNumbering& numbering,
                                                const ExtentsDescriptorArray& a, const ExtentsDescriptorArray& b)
    : numbering_(&numbering), a_(&a), b_(&b) {
  uint32_t f = 0;
  for (uint32_t i = 0; i < a.GetCount(); ++i) {
    // Empty extents get an entry too, keeping this array indexed like A's list: counts 4, 0, 6
    // give 0, 4, 4.
    a_file_blocks_.push_back(f);
    const uint32_t count = a.GetExtent(i).block_count;
    f += count;
    if (count != 0) a_by_disk_.push_back(i);
  }
  std::sort(a_by_disk_.begin(), a_by_disk_.end(),
            [&a](uint32_t x, uint32_t y) { return a.GetExtent(x).start_block < a.GetExtent(y).start_block; });
  // Disjoint extents sorted by start also have ascending ends, which the binary search in Do
  // relies on.
  for (size_t k = 1; k < a_by_disk_.size(); ++k)
    if (a.GetExtentArea(a_by_disk_[k - 1]).last >= a.GetExtent(a_by_disk_[k]).start_block) BadExtent(5);
  if (!IsAtEnd()) Load();
}

void AreaIntersectionArray::BeginSearch::Load() {
  current_ = b_->GetExtentArea(index_);
  converted_ = numbering_->ConvertArea(current_, b_->GetVolumeIndex(), a_->GetVolumeIndex());
}

void AreaIntersectionArray::BeginSearch::Next() {
  if (IsAtEnd()) return;
  // The file position must advance by the current extent's count before the index moves on.
  b_file_block_ += b_->GetExtent(index_).block_count;
  ++index_;
  if (!IsAtEnd()) Load();
}

AreaIntersectionArray::Do::Do(BeginSearch& search) : search_(&search), position_(0) {
  const BlockArea& converted = search.converted_;
  if (!search.IsAtEnd() && !converted.IsEmpty()) {
    // The first of A's extents (in disk order) that ends at or after the area's first block.
    const auto& order = search.a_by_disk_;
    const ExtentsDescriptorArray& a = *search.a_;
    position_ = static_cast<uint32_t>(
        std::partition_point(order.begin(), order.end(),
                             [&](uint32_t i) { return a.GetExtentArea(i).last < converted.first; }) -
        order.begin());
  } else {
    position_ = static_cast<uint32_t>(search.a_by_disk_.size());
  }
  Find();
}

void AreaIntersectionArray::Do::Next() {
  if (!pair_.HasEmptyPart()) Find();
}

void AreaIntersectionArray::Do::Find() {
  pair_.Clear();
  BeginSearch& s = *search_;
  while (position_ < s.a_by_disk_.size()) {
    const uint32_t i = s.a_by_disk_[position_];
    const BlockArea extent = s.a_->GetExtentArea(i);
    // Later extents start even further on, so the search ends with the pair still empty.
    if (extent.first > s.converted_.last) {
      position_ = static_cast<uint32_t>(s.a_by_disk_.size());
      return;
    }
    // Stepping on before returning lets the next Find resume at the following extent.
    ++position_;
    const BlockArea piece = extent.Intersection(s.converted_);
    if (piece.IsEmpty()) continue;
    const BlockArea twin = s.numbering_->ConvertArea(piece, s.a_->GetVolumeIndex(), s.b_->GetVolumeIndex());
    // The piece converted back must keep its length and lie wholly within B's current extent, or
    // the two file offsets would not describe the same data.
    if (twin.GetLength() != piece.GetLength() || s.current_.Intersection(twin) != twin) CannotMove(6);
    // An extent starting at block 100 and file block 4 gives a piece starting at 103 the offset 7.
    pair_.first = AreaWithOffset(piece, s.a_file_blocks_[i] + (piece.first - extent.first));
    pair_.second = AreaWithOffset(twin, s.b_file_block_ + (twin.first - s.current_.first));
    return;
  }
}

AreaIntersectionArray::AreaIntersectionArray(const hfsplus::BlockNumbering& numbering,
                                             const ExtentsDescriptorArray& a, const ExtentsDescriptorArray& b,
                                             AreaWithOffsetArray (&maps)[2])
    : maps_(maps) {
  // Clearing first means that lists without shared blocks leave both maps empty, not holding
  // earlier results.
  maps_[0].Clear();
  maps_[1].Clear();
  if (!CanShareBlocks(numbering, a.GetVolumeIndex(), b.GetVolumeIndex())) return;
  const PairFor store(maps_[0], maps_[1]);
  for (BeginSearch search(numbering, a, b); !search.IsAtEnd(); search.Next())
    for (Do pass(search); !pass.HasEmptyPart(); pass.Next()) store(pass.GetPairOf());
}

}  // namespace resizer
