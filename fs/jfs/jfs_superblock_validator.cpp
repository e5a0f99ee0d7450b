// The pure validator of a JFS superblock: the checks in their order, each with its refusal.
#include "fs/jfs/jfs_superblock_validator.h"

#include "engine/engine_errors.h"
#include "fs/jfs/jfs_structures.h"

namespace resizer {
namespace jfs {

namespace {

constexpr unsigned kSiteFile = 0x90100001;

bool IsBlockOrSectorSize(uint32_t v) { return v == 512 || v == 1024 || v == 2048 || v == 4096; }

[[noreturn]] void Unsupported(unsigned site) {
  throw ErrorInSuperblock(site, kSiteFile, kUnsupportedFSVersionCode, EngineErrorText(kUnsupportedFSVersionCode));
}

}  // namespace

SuperblockGeometry ValidateSuperblock(const uint8_t* page, uint32_t sector_size, uint64_t partition_sectors) {
  SuperblockGeometry g;
  // 1.
  if (!IsBlockOrSectorSize(sector_size)) throw InvalidFileSystem(1, kSiteFile);
  g.sector_size = sector_size;
  g.sectors_per_page = kPageSize / sector_size;
  const SuperblockView sb{page};
  // 2.-4.
  if (!sb.magic_ok()) throw InvalidFileSystem(2, kSiteFile);
  if (sb.version() > kMaxVersion) Unsupported(3);
  if ((sb.flags() & kFlagInlineLog) == 0) Unsupported(4);
  // 5.-6.
  if (sb.sector_size() != sector_size) ThrowInternalError(5, kSiteFile, "Internal error: invalid sector size in JFS superblock");
  const uint32_t bs = sb.block_size();
  if (!IsBlockOrSectorSize(bs) || bs < sector_size)
    ThrowInternalError(6, kSiteFile, "Internal error: invalid block size in JFS superblock");
  g.block_size = bs;
  g.sectors_per_block = bs / sector_size;
  // 7. The whole 64-bit aggregate size counts: its low half alone is wrong
  // from 2^32 sectors on.
  const uint64_t blocks = sb.size_sectors() / g.sectors_per_block;
  if (blocks > 0xFFFFFFFFu) throw LimitOf32Bit(7, kSiteFile);
  g.blocks = static_cast<uint32_t>(blocks);
  // 8. E ends the secondary aggregate inode table, which the format puts
  // after the block-map pages it gives B. A grow leaves the table where it
  // was (the new map pages go elsewhere), so E is the table's end, which
  // lies on a page boundary and gives the fixed area at least the map pages
  // of one dmap and at most those of B; D follows E by the fileset's first
  // inode extent and map. An aggregate that ends inside its fixed metadata
  // has no room for them.
  const PxdView table{page + sb::kSecondaryInodeTable};
  const uint64_t table_end = uint64_t{table.address()} + table.length();
  if (table.address_high() != 0 || uint64_t{table.length()} * bs != kInodeExtentBytes ||
      table_end * bs % kPageSize != 0 || table_end < FixedMetadataEnd(1, bs) ||
      table_end > FixedMetadataEnd(g.blocks, bs))
    ThrowInternalError(12, kSiteFile, "Internal error: invalid secondary aggregate inode table in JFS superblock");
  g.fixed_metadata_end = static_cast<uint32_t>(table_end);
  g.first_data_block = g.fixed_metadata_end + (kInodeExtentBytes + kInodeMapBytes) / bs;
  if (g.first_data_block >= g.blocks) ThrowInternalError(8, kSiteFile, "Internal error: invalid block count in JFS superblock");
  // 9.
  g.ag_size = sb.ag_size();
  // NOTE: below one dmap (8192 blocks) the shifted size is 0, which passes
  // the power-of-two test: the size itself must be a power of two too, or
  // the allocation-group number of a block (block >> log2 of the size) is
  // no number at all.
  if (g.ag_size == 0 || !IsPowerOfTwo(g.ag_size >> 13) || !IsPowerOfTwo(g.ag_size) || g.blocks / g.ag_size > 127)
    ThrowInternalError(9, kSiteFile, "Internal error: invalid alloc-group size in JFS superblock");
  g.state = sb.state();
  g.last_update_time = sb.time_seconds();
  g.log_start = sb.log_extent().address();
  g.log_length = sb.log_extent().length();
  g.fsck_start = sb.fsck_extent().address();
  g.fsck_length = sb.fsck_extent().length();
  // 10. In 64 bits: B + F + L may pass 2^32.
  const uint64_t fs_blocks = uint64_t{g.blocks} + g.fsck_length + g.log_length;
  g.fs_sectors = fs_blocks * g.sectors_per_block;
  if (g.fs_sectors > partition_sectors)
    throw ErrorInSuperblock(10, kSiteFile, kInvalidPartitionSizeCode, EngineErrorText(kInvalidPartitionSizeCode));
  // 11. (B + F + L fits 32 bits from here on: the log address is a 32-bit word.)
  if (g.fsck_start != g.blocks || uint64_t{g.log_start} != uint64_t{g.blocks} + g.fsck_length ||
      fs_blocks > 0xFFFFFFFFu)
    ThrowInternalError(11, kSiteFile, "Internal error: invalid journal or fsck position");
  return g;
}

}  // namespace jfs
}  // namespace resizer
