// The pure validator of a JFS superblock: its bytes, the sector size and the partition size in, the volume's geometry or the refusal out.
#pragma once

#include <cstdint>

namespace resizer {
namespace jfs {

// Everything the processor derives from a valid superblock.
struct SuperblockGeometry {
  uint32_t sector_size = 0;
  uint32_t sectors_per_page = 0;    // 4096 / sector size
  uint32_t block_size = 0;
  uint32_t sectors_per_block = 0;
  uint32_t blocks = 0;              // B, the aggregate's blocks
  uint32_t fixed_metadata_end = 0;  // E
  uint32_t first_data_block = 0;    // D
  uint32_t ag_size = 0;
  uint32_t state = 0;               // bit 0 mounted, bit 1 dirty
  uint32_t last_update_time = 0;
  uint32_t log_start = 0;           // B + F
  uint32_t log_length = 0;          // L
  uint32_t fsck_start = 0;          // B
  uint32_t fsck_length = 0;         // F
  uint64_t fs_sectors = 0;          // (B + F + L) x sectors per block
};

// Checks the superblock page in this order and derives its geometry:
//  1. the device's sector size is 512, 1024, 2048 or 4096 (InvalidFileSystem);
//  2. the magic is "JFS1" (InvalidFileSystem);
//  3. the version is at most 2 (ErrorInSuperblock 0x7000A);
//  4. the inline-log flag is set (ErrorInSuperblock 0x7000A);
//  5. the superblock's sector size is the device's ("invalid sector size");
//  6. the block size is 512 to 4096, a power of two, not below the sector
//     size ("invalid block size");
//  7. the block count, from the 64-bit aggregate size, fits 32 bits (LimitOf32Bit);
//  8. the secondary aggregate inode table is 16 KiB ending on a page boundary
//     between the fixed area of one dmap and that of B blocks ("invalid
//     secondary aggregate inode table"), and the fixed metadata it ends (E)
//     lies below the aggregate's end ("invalid block count");
//  9. the allocation-group size is non-zero, (size >> 13) is zero or a power of
//     two and B / size is at most 127 ("invalid alloc-group size");
// 10. (B + F + L) x sectors per block fits in the partition (ErrorInSuperblock 0x70006);
// 11. the fsck work area starts at B and the inline log at B + F ("invalid
//     journal or fsck position").
// The texts are 0x70001 "Internal error: ... in JFS superblock". Reads nothing
// but the 4096 bytes of `page`.
SuperblockGeometry ValidateSuperblock(const uint8_t* page, uint32_t sector_size, uint64_t partition_sectors);

}  // namespace jfs
}  // namespace resizer
