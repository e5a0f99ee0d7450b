// The FAT copy and resize driver: writes this planned volume from a source volume, in place or on another disk.
//
// Resize, in order:
//  1. the boot-area image is prepared and the source's inverse FAT built;
//  2. without a FAT12/16 <-> FAT32 change the source's reserved sectors
//     (boot code and all) become the start of the new boot area; with one,
//     the boot sector comes from the new variant's template and gets the
//     volume label written into its label field;
//  3. on the same disk every destination cluster is classified by the
//     source's data under it: bad sectors keep the cluster out of use, an
//     exact block keeps its place, a cluster without source data is free;
//     the copy is constrained when the clusters still needed outnumber the
//     free ones;
//  4. progress is announced: the metadata plus the clusters still needed;
//  5. to 7. the source is started and its blocks placed and copied
//     (fat_relocate.cpp);
//  8. the used clusters must add up with the free ones;
//  9. the FAT table is built from the source's chains;
// 10. the extra-data positions and the boot-sector copies' positions are
//     translated to their new places;
// 11. boot area, FATs and the fixed root are written;
// 12. boot-sector copies kept in files get the new parameter block.
//
// An error leaves the destination partly written: the caller discards it.
#include <algorithm>
#include <cstring>

#include "engine/engine_errors.h"
#include "fs/fat/fat_processor.h"
#include "fs/fat/fat_structures.h"

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x50100060;

}  // namespace

void FATProcessor::ReadBootArea(uint32_t count, uint8_t* buffer) {
  const uint32_t n = std::min(count, reserved_sectors_);
  if (n != 0) ReadDataSectors(0, n, buffer);
}

void FATProcessor::Resize(FSProcessor& source_fs) {
  FATSourceProcessor* source = dynamic_cast<FATSourceProcessor*>(&source_fs);
  if (source == nullptr) throw ResizeImpossible(1, kSiteFile);
  FATProcessor* r = source->GetFATProcessor();
  if (r == nullptr) ThrowInternalError(2, kSiteFile, "Internal error: source without a FAT volume");
  const uint32_t spc = sectors_per_block_;
  // 1. Boot area and inverse FAT.
  counted_.reset();
  PrepareBootArea();
  source->BuildInverseFAT();
  // 2. The source's reserved sectors.
  if (other_type_ == GetFSType())
    r->ReadBootArea(std::min(reserved_sectors_, r->reserved_sectors()), boot_area_.Get());
  else
    label_set_ = true;  // the new variant's label field is at another offset: the label moves with the variant
  // 3. Clusters that stay out of use or keep their data.
  bad_destination_.Reset(block_count_);
  bool exact = false, unconstrained = true;
  if (source->disk() == disk_) {
    uint32_t free = 0;
    for (uint32_t i = 0; i < block_count_; ++i) {
      const uint32_t state = source->GetRangeState(start_ + data_start_ + uint64_t{i} * spc, spc);
      if ((state & kRangeBad) != 0) {
        used_.Set(i, true);
        bad_destination_.Set(i, true);
        if (free_blocks_ == 0) throw BadBlocks(3, kSiteFile);
        --free_blocks_;
        ++bad_blocks_;
      } else if ((state & kRangeExact) != 0) {
        if (clusters_needed_ == 0) ThrowInternalError(4, kSiteFile, "Internal error: too many exact mapped blocks");
        --clusters_needed_;
        used_.Set(i, true);
        exact = true;
      } else if ((state & kRangeUsed) == 0) {
        ++free;
      }
    }
    unconstrained = clusters_needed_ <= free;
  }
  // 4. Progress: the boot area, FATs and fixed root, and the clusters written.
  StartProgress(data_start_ + uint64_t{spc} * clusters_needed_);
  // 5. and 6. Start the source; the maps.
  source->StartCoping(unconstrained ? nullptr : this);
  NumberArray map;
  map.Init(std::max(source->source_block_count(), source->GetBlockCount()), block_count_ + 2);
  NumberArray root_map;
  const bool clustered_root = root_first_cluster_ != -2;
  if (clustered_root) {
    root_first_cluster_ = -3;
    root_map.Init(std::max<uint32_t>(RootClustersNeeded(spc), 1), block_count_ - 1);
  }
  // 7. Placement and copy.
  RelocateBlocks(*source, map, exact, unconstrained, clustered_root ? &root_map : nullptr);
  UpdateProgress();
  // 8. The used clusters.
  counted_.reset(new CountedBitmap<Bitmap>(&used_));
  used_clusters_ = block_count_ != 0 ? used_.CountSet(0, block_count_) : 0;
  if (uint64_t{free_blocks_} + used_clusters_ != block_count_)
    ThrowInternalError(5, kSiteFile, "Internal error: used block count precalculated incorrectly");
  // 9. The FAT table.
  BuildDestinationFAT(*source, map, clustered_root ? &root_map : nullptr);
  // 10. Positions that move with their data.
  for (uint32_t i = 0; i < kSpecialSectorCount; ++i)
    special_sectors_[i] = TranslateSector(r->special_sectors()[i], *r, map);
  boot_sector_copy_ = TranslateSector(r->boot_sector_copy(), *r, map);
  console_boot_sector_ = TranslateSector(r->console_boot_sector(), *r, map);
  // 11. Minimal size; boot area, FATs, root directory.
  {
    const uint32_t u = used_clusters_;
    const uint32_t w = u < used_.End() ? used_.CountSet(u, used_.End()) : 0;
    minimal_size_ = data_start_ + uint64_t{spc} * (uint64_t{u} + w);
  }
  WriteBootSector();
  // 12. Boot-sector copies kept in files.
  if (!FixBootSectorCopy(special_sectors_[0], *r)) special_sectors_[0] = 0;
  if (boot_sector_copy_ != 0) FixBootSectorCopy(boot_sector_copy_, *r);
  if (console_boot_sector_ != 0) FixBootSectorCopy(console_boot_sector_, *r);
}

}  // namespace resizer
