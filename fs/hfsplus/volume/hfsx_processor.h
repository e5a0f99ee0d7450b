// The HFSX processor (type 8): the case-sensitive variant of HFS+, with its own signature and version, a binary catalog order, a metadata zone on large formats and the hot-files tree check.
#pragma once

#include "fs/hfsplus/volume/hfsplus_format_layout.h"
#include "fs/hfsplus/volume/hfsplus_processor.h"

#include <cstdint>

namespace resizer {

namespace hfsplus {

// The areas of a metadata zone, in bytes.
struct MetadataZoneAreas {
  uint64_t extents = 0, catalog = 0, user_quota = 0, group_quota = 0, hot_files = 0;
  uint32_t blocks = 0;  // the zone, a multiple of 8 blocks
};

// The smallest power of two above x (x >= 2).
uint32_t RoundUpToPowerOfTwo(uint32_t x);
// `value` rounded up to a multiple of the power of two `multiple`.
uint64_t RoundUp(uint64_t value, uint64_t multiple);

// The metadata zone of a planned format of `partition_bytes` (sizes known,
// not yet placed): none below 10 GiB or without a journal. With one, the
// zone runs from the allocation file's first block over the allocation
// file, the journal, the extents and catalog areas, two quota areas and the
// hot-file area (extents: 4 MiB per started 100 GiB or the planned file;
// catalog: 10 MiB per GiB up to 1 GiB or the planned file; quotas from 256
// and 32 entries per GiB; hot files: 5 MiB per GiB held to 10-512 MiB),
// rounded up to 8 blocks, the extra bytes shared a third to the hot-file
// area and the rest to the catalog. The extents and catalog files grow to
// their areas, each no larger than its header node's map record covers
// (a new tree has no map node) and a whole number of nodes and blocks.
MetadataZoneAreas PlanMetadataZone(uint64_t partition_bytes, FormatLayout& layout);

// `block` itself below the zone [first, last] or above it; the first block
// after the zone inside it. Without a zone (both 0) block 0 gives 1.
uint32_t SkipMetadataZone(uint32_t block, uint32_t first, uint32_t last);

}  // namespace hfsplus

// Everything is the HFS+ processor's work except the header's signature "HX"
// and version 5, the key compare type a format writes (binary, 0xBC), the
// root folder's flags (0x0010: it keeps its folder count), the metadata
// zone of a large format, the catalog order of the check and the search,
// and the hot-files tree the full check walks.
class HFSXProcessor : public HFSPlusProcessor {
 public:
  uint32_t GetFSType() const override { return kFSHFSX; }
  // hfsplus::SkipMetadataZone over the zone of the last planned format.
  uint32_t SkipMetadataZone(uint32_t block) const { return hfsplus::SkipMetadataZone(block, zone_first_, zone_last_); }
  uint32_t zone_first() const { return zone_first_; }
  uint32_t zone_last() const { return zone_last_; }

 protected:
  hfsplus::HeaderRules Rules() const override { return {hfsplus::kHfsxSignature, hfsplus::kHfsxVersion}; }
  uint8_t KeyCompareType() const override { return hfsplus::kBinaryCompare; }
  // From the catalog header's key compare type: 0xBC binary, 0xCF case
  // folding, any other value "Internal error: Catalog file is corrupted".
  bool IsCaseSensitive() override;
  bool ChecksHotFiles() const override { return true; }
  uint16_t RootFolderFlags() const override { return 0x0010; }
  void CalculateSpecialFilesSizes(hfsplus::FormatLayout& layout) override;

 private:
  uint32_t zone_first_ = 0;
  uint32_t zone_last_ = 0;
};

}  // namespace resizer
