// Boot code of an NTFS resize to larger clusters: recognition of this library's own boot images and their installation into the moved boot clusters.
#include "fs/ntfs/ntfs_group_move.h"

#include <algorithm>
#include <cstring>

namespace resizer {

namespace {

constexpr size_t kJumpAndOem = 11;       // bytes 0 to 10 come from the image
constexpr size_t kParameterBlockEnd = 84;  // bytes 11 to 83 stay the volume's

// True when the boot area holds `image` outside the parameter block.
bool HoldsImage(const ntfs::BootImage& image, const uint8_t* area, size_t bytes) {
  if (image.bytes == nullptr || image.length <= kParameterBlockEnd || bytes < image.length) return false;
  return std::memcmp(area, image.bytes, kJumpAndOem) == 0 &&
         std::memcmp(area + kParameterBlockEnd, image.bytes + kParameterBlockEnd,
                     image.length - kParameterBlockEnd) == 0;
}

}  // namespace

BootCodeChoice ChooseBootCode(const BootCodeVolume& v, const uint8_t* boot_area, size_t boot_bytes) {
  BootCodeChoice choice;
  if (v.bytes_per_sector == 0) return choice;
  const uint32_t idx = v.index_record_bytes / v.bytes_per_sector;
  if (!(v.source_sectors_per_cluster <= idx && idx < v.destination_sectors_per_cluster)) return choice;
  if (uint64_t{v.source_sectors_per_cluster} * v.source_boot_clusters < 2) return choice;
  const uint64_t cluster_bytes = uint64_t{v.bytes_per_sector} * v.destination_sectors_per_cluster;
  for (ntfs::BootImage image : {ntfs::LoaderBootImage(), ntfs::ManagerBootImage()}) {
    // The image must fit the destination's boot clusters.
    if ((image.length - 1) / cluster_bytes >= v.destination_boot_clusters) continue;
    if (!HoldsImage(image, boot_area, boot_bytes)) continue;
    choice.image = image;
    choice.boot_limit = v.destination_boot_clusters;
    return choice;
  }
  return choice;
}

void InstallBootCode(const BootCodeChoice& choice, uint8_t* data, uint32_t first, uint32_t groups,
                     size_t cluster_bytes) {
  if (choice.image.bytes == nullptr || groups == 0) return;
  const size_t total = size_t{groups} * cluster_bytes;
  const size_t off = size_t{first} * cluster_bytes;
  const size_t length = choice.image.length;
  size_t len = off < length ? std::min(length - off, total) : 0;
  size_t at = 0;
  if (first == 0 && len >= kParameterBlockEnd) {
    std::memcpy(data, choice.image.bytes, kJumpAndOem);
    at = kParameterBlockEnd;
  }
  if (len > at) std::memcpy(data + at, choice.image.bytes + off + at, len - at);
  std::memset(data + len, 0, total - len);
}

}  // namespace resizer
