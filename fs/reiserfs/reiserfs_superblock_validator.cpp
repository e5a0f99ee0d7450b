// The pure validator of a ReiserFS superblock: the checks in their order, each with its refusal.
#include "fs/reiserfs/reiserfs_superblock_validator.h"

#include "engine/engine_errors.h"

#include <cstring>

namespace resizer {
namespace reiserfs {

namespace {

constexpr unsigned kSiteFile = 0x90200001;

[[noreturn]] void Unsupported(unsigned site) {
  throw ErrorInSuperblock(site, kSiteFile, kUnsupportedFSVersionCode, EngineErrorText(kUnsupportedFSVersionCode));
}

}  // namespace

bool IsValidBlockSize(uint32_t size) {
  return size == 512 || size == 1024 || size == 2048 || size == 4096 || size == 8192;
}

SuperblockGeometry ValidateSuperblock(const uint8_t* bytes, uint32_t sector_size, uint64_t partition_sectors,
                                      bool* no_magic) {
  if (no_magic != nullptr) *no_magic = false;
  const SuperblockView sb{bytes};
  SuperblockGeometry g;
  // 1.
  if (sb.IsOldLayout()) {
    if (sb.version() != 0) throw InvalidFileSystem(1, kSiteFile);
    g.old_layout = true;
  } else if (sb.IsJournalRelocated()) {
    Unsupported(2);
  } else if (sb.IsNewLayout()) {
    if (sb.version() != 0 && sb.version() != 2) Unsupported(3);
  } else {
    if (no_magic != nullptr) *no_magic = true;
    throw InvalidFileSystem(4, kSiteFile);
  }
  // 2.
  const uint32_t bs = sb.block_size();
  if (!IsValidBlockSize(bs) || sector_size == 0 || bs % sector_size != 0) throw InvalidFileSystem(5, kSiteFile);
  g.block_size = bs;
  g.sectors_per_block = bs / sector_size;
  g.blocks_per_bitmap = 8 * bs;
  g.superblock_block = static_cast<uint32_t>(kSuperblockOffset / bs);
  // 3.
  if (sb.journal_first_block() != g.superblock_block + 2) throw InvalidFileSystem(6, kSiteFile);
  g.journal_first_block = sb.journal_first_block();
  // 4.
  const uint32_t record = g.old_layout ? kOldSuperblockBytes : kNewSuperblockBytes;
  if (sb.oid_max() > (bs - record) / 4 || sb.oid_size() > sb.oid_max()) throw InvalidFileSystem(7, kSiteFile);
  // 5.
  g.block_count = sb.block_count();
  g.journal_size = sb.journal_size();
  if (g.journal_first_block >= g.block_count || g.journal_size >= g.block_count - g.journal_first_block)
    throw InvalidFileSystem(8, kSiteFile);
  // 6.
  g.bitmap_count = (g.block_count - 1) / g.blocks_per_bitmap + 1;
  if (sb.bitmap_count() != g.bitmap_count) throw InvalidFileSystem(9, kSiteFile);
  // 7. (journal first block + journal size < block count: no overflow.)
  g.metadata_end = g.journal_first_block + g.journal_size + 1;
  g.root_block = sb.root_block();
  if (g.metadata_end > g.blocks_per_bitmap || g.root_block < g.metadata_end || g.root_block >= g.block_count ||
      g.root_block % g.blocks_per_bitmap == 0)
    throw InvalidFileSystem(10, kSiteFile);
  // 8.
  if (sb.free_blocks() >= g.block_count - g.bitmap_count) throw InvalidFileSystem(11, kSiteFile);
  g.free_blocks = sb.free_blocks();
  g.tree_height = sb.tree_height();
  g.umount_state = sb.umount_state();
  // 9.
  if (g.block_count > partition_sectors / g.sectors_per_block)
    throw ErrorInSuperblock(12, kSiteFile, kInvalidPartitionSizeCode, EngineErrorText(kInvalidPartitionSizeCode));
  g.fs_sectors = uint64_t{g.block_count} * g.sectors_per_block;
  if (!g.old_layout) {
    std::memcpy(g.volume_id, sb.volume_id(), kVolumeIdBytes);
    std::memcpy(g.label, sb.label(), kLabelBytes);
  }
  return g;
}

bool HoldsOldPlaceMagic(const uint8_t* bytes) {
  return BytesAre(bytes + 52, kMagicOld, 8) || BytesAre(bytes + 20, kMagicOld, 8);
}

void RefuseOldPlace(const uint8_t* bytes) {
  if (HoldsOldPlaceMagic(bytes)) Unsupported(13);
  throw InvalidFileSystem(14, kSiteFile);
}

}  // namespace reiserfs
}  // namespace resizer
