// FAT resize phases around the data: the new boot area from the source's reserved sectors, the positions that move
// with their data, the written metadata and the boot-sector copies kept in files.
#include <algorithm>

#include "engine/engine_errors.h"
#include "fs/fat/fat_layout_planner.h"
#include "fs/fat/fat_resizer.h"

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x50100062;

}  // namespace

// Phase 1: the boot-area image and the source's inverse FAT; the source's
// reserved sectors without a variant change.
void FatResizer::PrepareBootArea() {
  dest_.table().Unrank();
  new_.OpenBootWriter().Prepare();
  blocks_->Number();
  if (dest_.other_type() == new_.GetFSType())
    blocks_->ReadBootArea(std::min(new_.geometry().reserved_sectors, old_.geometry().reserved_sectors), dest_.boot_image());
  else
    dest_.MarkLabelSet();  // the new variant's label field is at another offset: the label moves with the variant
}

// Phase 8: positions that move with their data.
void FatResizer::TranslatePositions() {
  for (uint32_t i = 0; i < kSpecialSectorCount; ++i)
    dest_.SetSpecialSector(i, new_.TranslateSector(old_.special_sectors()[i], old_, *blocks_, map_));
  dest_.SetBootSectorCopies(new_.TranslateSector(old_.walks().boot_sector_copy(), old_, *blocks_, map_),
                            new_.TranslateSector(old_.walks().console_boot_sector(), old_, *blocks_, map_));
}

// Phase 9: the minimal size; boot area, FATs, root directory.
void FatResizer::WriteMetadata() {
  dest_.set_minimal_size(FatLayoutPlanner::LeastCopySectors(new_));
  new_.OpenBootWriter().Write();
}

// Phase 10: boot-sector copies kept in files.
void FatResizer::FixBootSectorCopies() {
  if (!dest_.FixBootSectorCopy(new_.special_sectors()[0], old_)) dest_.SetSpecialSector(0, 0);
  if (new_.walks().boot_sector_copy() != 0) dest_.FixBootSectorCopy(new_.walks().boot_sector_copy(), old_);
  if (new_.walks().console_boot_sector() != 0) dest_.FixBootSectorCopy(new_.walks().console_boot_sector(), old_);
}

}  // namespace resizer
