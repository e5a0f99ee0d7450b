// The XFS superblock validator: version, internal log, sanity limits, supported geometry, partition size and log position.
#include "fs/xfs/xfs_superblock_validator.h"

#include "engine/engine_errors.h"
#include "fs/xfs/xfs_structures.h"

#include <cstring>

namespace resizer {
namespace xfs {

namespace {

constexpr unsigned kSiteFile = 0x4B100001;

[[noreturn]] void Refuse(unsigned site, int code) { throw ErrorInSuperblock(site, kSiteFile, code, EngineErrorText(code)); }

bool IsGoodVersion(const SuperblockView& sb) {
  const uint16_t v = sb.version_number();
  if (v != 1 && v != 2 && v != 3 && (v & kVersionNumberMask) != 4) return false;
  if ((v & kVersionSharedBit) != 0 && sb.shared_version() != 0) return false;
  return true;
}

bool WithinSanityLimits(const SuperblockView& sb) {
  const uint64_t ag_count = sb.ag_count(), ag_blocks = sb.ag_blocks(), data = sb.data_blocks();
  const uint32_t bs = sb.block_size();
  const uint64_t extent_bytes = uint64_t{bs} * sb.realtime_extent_size();
  if (ag_count == 0) return false;
  if (sb.sector_size() < 512 || sb.sector_size() > 32768) return false;
  if (sb.sector_size_log2() < 9 || sb.sector_size_log2() > 15) return false;
  if (bs < 512 || bs > 65536) return false;
  if (sb.block_size_log2() < 9 || sb.block_size_log2() > 16) return false;
  if (sb.inode_size() < 256 || sb.inode_size() > 2048) return false;
  if (extent_bytes < 4096 || extent_bytes > 0x40000000) return false;
  if (sb.max_inode_percent() > 100) return false;
  if (data == 0 || data > ag_count * ag_blocks || data < (ag_count - 1) * ag_blocks + 64) return false;
  // The sizes in 512-byte units must fit 32 bits.
  const unsigned shift = sb.block_size_log2() - 9;
  if ((data >> (32 - shift)) != 0 || (sb.realtime_blocks() >> (32 - shift)) != 0) return false;
  // The logarithms must agree with the sizes they stand for.
  if ((uint32_t{1} << sb.block_size_log2()) != bs || (1u << sb.sector_size_log2()) != sb.sector_size()) return false;
  if (sb.ag_blocks_log2() > 31 || ag_blocks > (uint64_t{1} << sb.ag_blocks_log2())) return false;
  return true;
}

}  // namespace

Geometry ValidateSuperblock(const uint8_t* superblock, uint32_t device_sector_size, uint64_t partition_sectors) {
  if (device_sector_size != 512) throw InvalidFileSystem(1, kSiteFile);
  const SuperblockView sb(superblock);
  if (sb.magic() != kSuperblockMagic) throw InvalidFileSystem(2, kSiteFile);
  if (!IsGoodVersion(sb)) Refuse(3, kUnsupportedFSVersionCode);
  if (sb.log_start() == 0) Refuse(4, kUnsupportedFSVersionCode);
  if (!WithinSanityLimits(sb)) Refuse(5, kUnsupportedFileSystemCode);
  if (sb.block_size() % sb.sector_size() != 0 || sb.block_size() > 4096) throw InvalidFileSystem(6, kSiteFile);

  Geometry g;
  g.version_number = sb.version_number();
  g.block_size = sb.block_size();
  g.sector_size = sb.sector_size();
  g.ag_count = sb.ag_count();
  g.ag_blocks = sb.ag_blocks();
  g.block_count = static_cast<uint32_t>(sb.data_blocks());
  const uint64_t sectors_per_block = g.block_size / 512;
  if (uint64_t{g.block_count} * sectors_per_block > partition_sectors) Refuse(7, kInvalidPartitionSizeCode);
  g.free_blocks = static_cast<uint32_t>(sb.free_data_blocks());
  g.log_length = sb.log_blocks();
  const uint32_t s = static_cast<uint32_t>(sb.log_start());
  const unsigned shift = sb.ag_blocks_log2();
  const uint64_t log_start = uint64_t{s >> shift} * g.ag_blocks + (s & ((uint64_t{1} << shift) - 1));
  if (log_start > g.block_count || log_start + g.log_length >= g.block_count)
    ThrowInternalError(8, kSiteFile, "Internal error: Invalid journal position");
  g.log_start = static_cast<uint32_t>(log_start);
  std::memcpy(g.volume_id, sb.volume_id(), sizeof(g.volume_id));
  std::memcpy(g.volume_name, sb.volume_name(), sizeof(g.volume_name));
  return g;
}

}  // namespace xfs
}  // namespace resizer
