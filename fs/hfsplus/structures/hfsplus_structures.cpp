// HFS+ on-disk views: the special-file fork records of the volume header.
#include "fs/hfsplus/structures/hfsplus_structures.h"

namespace resizer {
namespace hfsplus {

const uint8_t* VolumeHeaderView::special_fork(uint32_t id) const {
  switch (id) {
    case kExtentsFileId: return p_ + vh::kExtentsFile;
    case kCatalogFileId: return p_ + vh::kCatalogFile;
    case kAllocationFileId: return p_ + vh::kAllocationFile;
    case kStartupFileId: return p_ + vh::kStartupFile;
    case kAttributesFileId: return p_ + vh::kAttributesFile;
    default: return nullptr;
  }
}

}  // namespace hfsplus
}  // namespace resizer
