// The FAT copy and resize driver: FATProcessor::Resize hands the source's read-only layout and this planned volume to
// a FatResizer with a hand-out of its own over the source (a FatBlockReader, or a merge's FatMergeHandOut), whose
// phases (one file each) write the volume, in place or on another disk.
//
// Phases, in order:
//  1. boot area (fat_resize_boot.cpp): the boot-area image is prepared and
//     the source's blocks numbered; without a FAT12/16 <-> FAT32 change
//     the source's reserved sectors (boot code and all) become the start of
//     the new boot area; with one, the boot sector comes from the new
//     variant's template and gets the volume label written into its label
//     field;
//  2. classify (fat_resize_classify.cpp): on the same disk every destination
//     cluster is classified by the source's data under it: bad sectors keep
//     the cluster out of use, an exact block keeps its place, a cluster
//     without source data is free; the copy is constrained when the
//     clusters still needed outnumber the free ones;
//  3. progress is announced: the metadata plus the clusters still needed;
//  4. maps (fat_resize_relocate.cpp): the hand-out's pass is started and
//     the block map and root map made;
//  5. place and copy (fat_resize_relocate.cpp, fat_resize_plan.cpp,
//     fat_resize_copy.cpp): the source's blocks are planned onto clusters
//     (pass 0), then handed out again, read and written (pass 1);
//  6. used clusters (fat_resize_table.cpp): they must add up with the free
//     ones;
//  7. table (fat_resize_table.cpp): the FAT table from the source's chains;
//  8. positions (fat_resize_boot.cpp): the extra-data positions and the
//     boot-sector copies' positions are translated to their new places;
//  9. metadata (fat_resize_boot.cpp): the minimal size; boot area, FATs and
//     the fixed root are written;
// 10. boot-sector copies (fat_resize_boot.cpp) kept in files get the new
//     parameter block.
//
// NOTE: the source is never handed the destination to change: it sees a
// const view of it (range states) while it hands out its blocks.
#include "fs/fat/fat_resizer.h"

#include "engine/engine_errors.h"

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x50100060;

}  // namespace

void FATProcessor::Resize(FSProcessor& source_fs) {
  FATSourceProcessor* source = dynamic_cast<FATSourceProcessor*>(&source_fs);
  if (source == nullptr) throw ResizeImpossible(1, kSiteFile);
  const FATProcessor* old_volume = source->source_volume();
  if (old_volume == nullptr) ThrowInternalError(2, kSiteFile, "Internal error: source without a FAT volume");
  // The source is read through a hand-out of its own, planned against this
  // volume's cluster size, type and disk (as the layout was planned) and
  // carrying the label the copy's root gets: this volume's when one was
  // asked for, else the source's own.
  FatCopyTarget target;
  target.sectors_per_cluster = sectors_per_block_;
  target.type = GetFSType();
  target.disk = disk_;
  target.label = layout_request_.label_set ? volume_label().field() : nullptr;
  const std::unique_ptr<FatBlockHandOut> own = OpenBlockHandOut(*source, target);
  FatResizer(*old_volume, own != nullptr ? *own : source->hand_out(), *this).Run();
}

FatDestinationLayout FATProcessor::OpenAsDestination() {
  FatDestinationLayout::Parts parts;
  parts.table = &table_;
  parts.geometry = &geometry_;
  parts.request = &layout_request_;
  parts.boot = &boot_;
  parts.boot_copies = &walks_.results().boot;
  parts.special_sectors = special_sectors_;
  parts.free_clusters = &free_blocks_;
  parts.bad_clusters = &bad_blocks_;
  parts.minimal_size = &minimal_size_;
  parts.sector_size = sector_size_;
  parts.volume = this;
  return FatDestinationLayout(parts);
}

FatResizer::FatResizer(const FATProcessor& old_volume, FatBlockHandOut& blocks, FATProcessor& new_volume)
    : old_(old_volume), blocks_(&blocks), new_(new_volume), dest_(new_volume.OpenAsDestination()) {}

void FatResizer::Run() {
  spc_ = new_.sectors_per_block();
  same_disk_ = blocks_->disk() == new_.disk();
  PrepareBootArea();
  ClassifyClusters();
  new_.StartProgress(new_.geometry().data_start + uint64_t{spc_} * dest_.clusters_needed());
  StartMaps();
  PlaceAndCopy();
  new_.UpdateProgress();
  CountUsedClusters();
  BuildTable();
  TranslatePositions();
  WriteMetadata();
  FixBootSectorCopies();
}

uint64_t FatResizer::SectorOf(uint64_t cluster) const { return new_.start() + new_.geometry().data_start + cluster * spc_; }

bool FatResizer::UnreadUnder(uint32_t cluster) const {
  return same_disk_ && (blocks_->RangeState(SectorOf(cluster), spc_) & FATSourceProcessor::kRangeUnplaced) != 0;
}

}  // namespace resizer
