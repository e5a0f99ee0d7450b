// Views of FAT volumes as sources of a copy: the placeholder base, the base of the sources that hand their blocks out
// themselves, and the adapter from large clusters to small blocks.
#include "fs/fat/fat_merge_views.h"

#include <cstring>
#include <vector>

#include "engine/engine_errors.h"
#include "fs/fat/fat_processor.h"

namespace resizer {

namespace {

// Goes with the first argument of ThrowInternalError, a number from 1 to 8 that is used at one
// place each, so the pair tells which check raised; a new check needs an unused number.
constexpr unsigned kSiteFile = 0x50100043;

}  // namespace

void FATSourceProcessorEx::ReadSuperblock() {
  ThrowInternalError(1, kSiteFile, "Internal error: FATSourceProcessorEx::ReadSuperblock is dummy");
}
void FATSourceProcessorEx::ReadControlStructures(uint32_t, const PartitionInformation*) {
  ThrowInternalError(2, kSiteFile, "Internal error: FATSourceProcessorEx::ReadControlStructures is dummy");
}
void FATSourceProcessorEx::CalculateParameters(const VolumeParameters*, FSProcessor*) {
  ThrowInternalError(3, kSiteFile, "Internal error: FATSourceProcessorEx::CalculateParameters is dummy");
}
void FATSourceProcessorEx::Resize(FSProcessor&) {
  ThrowInternalError(4, kSiteFile, "Internal error: FATSourceProcessorEx::Resize is dummy");
}
void FATSourceProcessorEx::Format() {
  ThrowInternalError(5, kSiteFile, "Internal error: FATSourceProcessorEx::Format is dummy");
}
void FATSourceProcessorEx::GetBitmap(Bitmap&) {
  ThrowInternalError(6, kSiteFile, "Internal error: FATSourceProcessorEx::GetBitmap is dummy");
}

void FATSourceProcessorEx::CopyFigures(const FSProcessor& source) {
  disk_ = source.disk();
  sector_size_ = source.sector_size();
  sectors_per_block_ = source.sectors_per_block();
  block_count_ = source.block_count();
  // Both sizes are set to 1, not taken from the source, so they say nothing about the extent of
  // its volume.
  fs_size_ = 1;
  partition_size_ = 1;
}

FATAdapterProcessor::FATAdapterProcessor(std::unique_ptr<FATSourceProcessor> inner, uint32_t ratio)
    : inner_(std::move(inner)), ratio_(ratio == 0 ? 1 : ratio) {
  // The parameter has been moved from by now, so the figures come from the member; the source must
  // not be null.
  CopyFigures(*inner_);
  cluster_counts_ = inner_->cluster_counts();
}

// A ratio of 0 becomes 1, which keeps the divisions by ratio_ defined and leaves lists unchanged.
FatAdapterHandOut::FatAdapterHandOut(std::unique_ptr<FatBlockHandOut> inner, uint32_t ratio)
    : FatForwardingHandOut(std::move(inner)), ratio_(ratio == 0 ? 1 : ratio) {}

std::unique_ptr<FatBlockHandOut> FATAdapterProcessor::OpenHandOut(const FatCopyTarget& target) {
  std::unique_ptr<FatBlockHandOut> inner = inner_->OpenHandOut(target);
  if (inner == nullptr) ThrowInternalError(8, kSiteFile, "Internal error: adapter over a source without a hand-out");
  return std::make_unique<FatAdapterHandOut>(std::move(inner), ratio_);
}

// The inner hand-out gets only as many slots as can be expanded in place: with ratio 4 and
// capacity 10 it is asked for 2 entries, which fill 8 slots. A capacity below the ratio asks it
// for 0.
uint32_t FatAdapterHandOut::NextBlocks(const FATProcessor* destination, uint32_t* list, uint32_t capacity,
                                         std::optional<uint32_t>& root_position) {
  std::optional<uint32_t> root;
  const uint32_t n = inner().NextBlocks(destination, list, capacity / ratio_, root);
  root_position = root.has_value() ? std::optional<uint32_t>(*root * ratio_) : std::nullopt;
  // Expand from the back so that no inner entry is overwritten before it moved.
  for (uint32_t k = n; k-- > 0;) {
    // With ratio 4 and n = 2, entry 1 moves to slot 4 with fillers in 5 to 7, then entry 0 stays
    // in slot 0 with fillers in 1 to 3; going forwards, the first fillers would destroy entry 1.
    const uint32_t e = list[k];
    list[uint64_t{k} * ratio_] = e;
    for (uint32_t j = 1; j < ratio_; ++j) list[uint64_t{k} * ratio_ + j] = FatListEntry::Filler().word();
  }
  return n * ratio_;
}

void FatAdapterHandOut::ReadBlocksAt(uint8_t* buffer, const uint32_t* list, uint32_t count, uint32_t block_offset,
                                       const FatBlockPlaces* map, uint32_t map_offset, uint32_t root_cluster) {
  if (count % ratio_ != 0)
    ThrowInternalError(7, kSiteFile, "Internal error: invalid count in FATAdapterProcessor::ReadBlocks");
  std::vector<uint32_t> compact(count / ratio_);
  // Keeps the first word of each group, slots 0 and 4 for count 8 and ratio 4, and drops the rest
  // unchecked, so a list must start on a group boundary.
  for (uint32_t k = 0; k < compact.size(); ++k) compact[k] = list[uint64_t{k} * ratio_];
  inner().ReadBlocksAt(buffer, compact.data(), static_cast<uint32_t>(compact.size()), block_offset, map, map_offset, root_cluster);
}

}  // namespace resizer
