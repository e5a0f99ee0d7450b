// The no-resize processor base: plan by adopting the source's figures, copy every used block to the same block number.
#include "engine/noresize_processor.h"

#include "engine/block_mover.h"
#include "engine/engine_errors.h"

#include <algorithm>

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x3100000A;

}  // namespace

void NoResizeFSProcessor::CalculateParameters(const VolumeParameters* parameters, FSProcessor* source) {
  if (source == nullptr) throw FormatImpossible(1, kSiteFile);
  if (source->GetFSType() != GetFSType()) throw ResizeImpossible(2, kSiteFile);
  PartitionInformation r;
  source->GetPartitionInformation(r);
  if (r.sector_size != sector_size_) {
    const uint64_t block_bytes = uint64_t{r.sectors_per_block} * r.sector_size;
    if (sector_size_ == 0 || block_bytes == 0 || block_bytes % sector_size_ != 0) throw ResizeImpossible(3, kSiteFile);
    r.sector_size = sector_size_;
    r.sectors_per_block = static_cast<uint32_t>(block_bytes / sector_size_);
    r.fs_size = r.fs_size2 = uint64_t{r.sectors_per_block} * r.block_count;
    r.minimal_size = 0;
  }
  if (parameters != nullptr && parameters->sectors_per_block != 0 &&
      parameters->sectors_per_block != r.sectors_per_block)
    throw ResizeImpossible(4, kSiteFile);
  if (fs_size_ < r.fs_size) throw ResizeImpossible(5, kSiteFile);
  // The record describes the source's volume at this placement: the derived
  // class's own SetPartitionInformation takes its family's figures from it.
  r.disk = disk_;
  r.start = start_;
  r.partition_size = partition_size_;
  std::copy(special_sectors_, special_sectors_ + kSpecialSectorCount, r.special_sectors);
  r.cancel = cancel_state().flag();
  SetPartitionInformation(r);
}

void NoResizeFSProcessor::Resize(FSProcessor& source) {
  if (source.disk() == disk_ && source.start() == start_) return;
  Bitmap used;
  source.GetBitmap(used);
  uint32_t last = used.End();
  while (last > 0 && !used.Test(last - 1)) --last;
  // Every used block keeps its number: one run per stretch of used blocks.
  TranslationTable table;
  for (uint32_t b = 0; b < last;) {
    if (!used.Test(b)) {
      ++b;
      continue;
    }
    uint32_t e = b + 1;
    while (e < last && used.Test(e)) ++e;
    table.Add(BlockIndex(b), BlockIndex(b), e - b);
    b = e;
  }
  BlockMover mover(source, *this, source.sector_size() * source.sectors_per_block());
  mover.MoveAll(table);
  FinishCopy(source);
}

void NoResizeFSProcessor::FinishCopy(const FSProcessor&) {}

void NoResizeFSProcessor::Format() { throw FormatImpossible(6, kSiteFile); }

void NoResizeFSProcessor::GetPartitionInformation(PartitionInformation& record) {
  FSProcessor::GetPartitionInformation(record);
  record.fs_size = record.fs_size2 = uint64_t{sectors_per_block_} * block_count_;
  record.reiser.entries = entries_;
}

void NoResizeFSProcessor::SetPartitionInformation(const PartitionInformation& record) {
  FSProcessor::SetPartitionInformation(record);
  entries_ = record.reiser.entries;
}

void NoResizeFSProcessor::TakeKnownCounts(const PartitionInformation& known) {
  free_blocks_ = static_cast<uint32_t>(known.free_blocks);
  file_count_ = static_cast<uint32_t>(known.file_count);
  directory_count_ = static_cast<uint32_t>(known.directory_count);
  file_bytes_ = known.file_bytes;
  entries_ = known.reiser.entries;
}

void NoResizeFSProcessor::ClearWalkCounts() {
  file_count_ = 0;
  directory_count_ = 0;
  file_bytes_ = 0;
  entries_ = EntryCounts();
}

}  // namespace resizer
