// HFS+ fork moves: the set-up of the copy walker (its checks, the overlap search, the planned and checked order) and its walk.
#include "fs/hfsplus/volume/hfsplus_area_pairing.h"

#include "engine/engine_errors.h"

#include <algorithm>

namespace resizer {

namespace {
constexpr unsigned kSiteFile = 0x70100093;
}  // namespace

AreaPartsIterator::AreaPartsIterator(const hfsplus::BlockNumbering& numbering, uint32_t sectors_per_buffer,
                                     const hfsplus::ExtentsDescriptorArray& source,
                                     const hfsplus::ExtentsDescriptorArray& target) {
  const char* refused = "Internal error: Cannot move file on a new location";
  if (sectors_per_buffer == 0) ThrowInternalError(1, kSiteFile, refused);
  if (source.GetBlockCount() != target.GetBlockCount()) ThrowInternalError(2, kSiteFile, refused);
  if (source.GetVolumeIndex() != target.GetVolumeIndex() && target.GetVolumeIndex() == hfsplus::kSourceVolume)
    ThrowInternalError(3, kSiteFile, refused);
  step_ = std::max<uint32_t>(sectors_per_buffer / numbering.GetSourceSectorsPerBlock(), 1);
  const AreaIntersectionArray overlap(numbering, source, target, maps_);
  (void)overlap;
  order_ = hfsplus::PlanForkCopies(numbering, step_, source, target, maps_[0]);
  // NOTE: the order is checked against the lists on their own, so a copy
  // that would write over a block still to be read is refused here, before
  // anything is written, whatever the plan missed.
  hfsplus::CheckForkCopies(numbering, step_, source, target, order_);
}

const hfsplus::BlockAreaPair& AreaPartsIterator::GetPair() const { return IsAtEnd() ? end_ : order_[next_]; }

}  // namespace resizer
