// The pure validator of an HFS+ volume header and the fork-record check.
#include "fs/hfsplus/volume/hfsplus_header_validator.h"

#include "engine/engine_errors.h"
#include "fs/hfsplus/structures/hfsplus_structures.h"

namespace resizer {
namespace hfsplus {

namespace {
constexpr unsigned kSiteFile = 0x70100010;

bool IsPowerOfTwo(uint32_t x) { return x != 0 && (x & (x - 1)) == 0; }
}  // namespace

uint32_t HeaderBlock(uint32_t sector_size, uint32_t sectors_per_block) {
  return (1024 / sector_size) / sectors_per_block;
}

bool CheckForkData(const uint8_t* fork, uint32_t id, uint32_t header_block, uint32_t total_blocks) {
  const ForkRecordView f(fork);
  uint64_t sum = 0;
  for (uint32_t i = 0; i < kExtentsPerRecord; ++i) {
    const ExtentDescriptor e = f.extent(i);
    if (e.block_count == 0) return f.total_blocks() == sum;
    sum += e.block_count;
    if (e.start_block <= header_block || uint64_t{e.start_block} + e.block_count > total_blocks) return false;
  }
  if (id == kExtentsFileId) return f.total_blocks() == sum;
  return f.total_blocks() >= sum;
}

HeaderGeometry ValidateVolumeHeader(const uint8_t* header, uint32_t sector_size, uint64_t partition_sectors,
                                    const HeaderRules& rules) {
  const VolumeHeaderView h(header);
  if (sector_size == 0) throw InvalidFileSystem(1, kSiteFile);
  if (h.signature() != rules.signature) throw InvalidFileSystem(2, kSiteFile);
  if (h.version() != rules.version) throw InvalidFileSystem(3, kSiteFile);
  HeaderGeometry g;
  g.block_size = h.block_size();
  if (!IsPowerOfTwo(g.block_size) || g.block_size < 512 || g.block_size < sector_size)
    throw InvalidFileSystem(4, kSiteFile);
  g.sectors_per_block = g.block_size / sector_size;
  g.total_blocks = h.total_blocks();
  g.free_blocks = h.free_blocks();
  if (g.total_blocks == 0 || g.free_blocks > g.total_blocks) throw InvalidFileSystem(5, kSiteFile);
  g.fs_sectors = uint64_t{g.total_blocks} * g.sectors_per_block;
  if (g.fs_sectors > partition_sectors) throw InvalidFileSystem(6, kSiteFile);
  if ((h.attributes() & kAttrJournaled) != 0) {
    g.journal_info_block = h.journal_info_block();
    if (g.journal_info_block >= g.total_blocks) throw InvalidFileSystem(7, kSiteFile);
  }
  g.header_block = HeaderBlock(sector_size, g.sectors_per_block);
  const uint32_t order[] = {kAllocationFileId, kExtentsFileId, kCatalogFileId, kAttributesFileId, kStartupFileId};
  for (uint32_t id : order)
    if (!CheckForkData(h.special_fork(id), id, g.header_block, g.total_blocks)) throw InvalidFileSystem(8, kSiteFile);
  return g;
}

}  // namespace hfsplus
}  // namespace resizer
