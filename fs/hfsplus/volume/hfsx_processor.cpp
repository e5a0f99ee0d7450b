// The HFSX processor: the catalog order read from the catalog header's key compare type, and the metadata zone of a new volume.
#include "fs/hfsplus/volume/hfsx_processor.h"

#include "engine/engine_errors.h"

#include <algorithm>

namespace resizer {

namespace {
constexpr unsigned kSiteFile = 0x70100062;
constexpr uint64_t kMiB = uint64_t{1} << 20, kGiB = uint64_t{1} << 30;
}  // namespace

namespace hfsplus {

uint32_t RoundUpToPowerOfTwo(uint32_t x) {
  uint32_t p = 1;
  while (p <= x / 2) p <<= 1;  // the largest power of two not above x
  return p << 1;
}

uint64_t RoundUp(uint64_t value, uint64_t multiple) { return (value + multiple - 1) & ~(multiple - 1); }

MetadataZoneAreas PlanMetadataZone(uint64_t bytes, FormatLayout& l) {
  MetadataZoneAreas z;
  if (bytes < 10 * kGiB || l.journal_blocks == 0) return z;
  const uint64_t bs = l.block_size;
  z.extents = std::max<uint64_t>((bytes / (100 * kGiB) + 1) * 4 * kMiB, bs * l.extents_blocks);
  z.catalog = std::max<uint64_t>(std::min<uint64_t>(10 * kMiB * (bytes / kGiB), kGiB), bs * l.catalog_blocks);
  auto quota = [&](uint64_t per_gib, uint64_t most) {
    uint64_t items = std::min<uint64_t>(std::max<uint64_t>(bytes * per_gib / kGiB, 2048), most);
    if ((items & (items - 1)) != 0) items = RoundUpToPowerOfTwo(static_cast<uint32_t>(items));
    return (items + 1) * 64;
  };
  z.user_quota = quota(256, 2097152);
  z.group_quota = quota(32, 262144);
  z.hot_files = std::min<uint64_t>(std::max<uint64_t>(5 * kMiB * (bytes / kGiB), 10 * kMiB), 512 * kMiB);
  uint64_t blocks = uint64_t{l.allocation_blocks} + l.journal_blocks + z.extents / bs + z.catalog / bs +
                    z.user_quota / bs + z.group_quota / bs + z.hot_files / bs;
  if (blocks % 8 != 0) {
    const uint64_t extra = (RoundUp(blocks, 8) - blocks) * bs;
    z.hot_files += extra / 3;
    z.catalog += extra - extra / 3;
    blocks = RoundUp(blocks, 8);
  }
  z.blocks = static_cast<uint32_t>(std::min<uint64_t>(blocks, 0xFFFFFFFFu));
  l.zone_first = l.allocation_start;
  l.zone_last = l.zone_first + z.blocks - 1;
  // NOTE: a catalog of the whole 1 GiB area would need map nodes its new
  // header does not link; the file stops where the header's map ends and
  // the rest of its area stays free inside the zone.
  auto file_blocks = [&](uint64_t area, uint32_t node_size) {
    const uint64_t unit = std::max<uint64_t>(node_size, bs);
    const uint64_t most = uint64_t{node_size - 256} * 8 * node_size;
    return static_cast<uint32_t>(std::min(area, most) / unit * unit / bs);
  };
  l.extents_blocks = file_blocks(z.extents, l.extents_node_size);
  l.catalog_blocks = file_blocks(z.catalog, l.catalog_node_size);
  return z;
}

uint32_t SkipMetadataZone(uint32_t block, uint32_t first, uint32_t last) {
  if (block < first) return block;
  if (block <= last) return last + 1;
  return block;
}

}  // namespace hfsplus

bool HFSXProcessor::IsCaseSensitive() {
  switch (reader().tree(hfsplus::kCatalogFileId).key_compare_type) {
    case hfsplus::kBinaryCompare: return true;
    case hfsplus::kCaseFoldingCompare: return false;
    default: ThrowInternalError(1, kSiteFile, "Internal error: Catalog file is corrupted");
  }
}

void HFSXProcessor::CalculateSpecialFilesSizes(hfsplus::FormatLayout& layout) {
  hfsplus::PlanMetadataZone(partition_size_ * sector_size_, layout);
  zone_first_ = layout.zone_first;
  zone_last_ = layout.zone_last;
}

}  // namespace resizer
