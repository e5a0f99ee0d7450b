// The pure validator of a ReiserFS superblock: its bytes, the sector size and the partition size in, the volume's geometry or the refusal out.
#pragma once

#include "fs/reiserfs/reiserfs_structures.h"

#include <cstdint>

namespace resizer {
namespace reiserfs {

// Everything the processor derives from a valid superblock.
struct SuperblockGeometry {
  uint32_t block_size = 0;
  uint32_t sectors_per_block = 0;
  uint32_t blocks_per_bitmap = 0;   // B = 8 x block size
  uint32_t superblock_block = 0;    // 65536 / block size
  uint32_t block_count = 0;
  uint32_t free_blocks = 0;         // the superblock's count (the bitmaps override it)
  uint32_t root_block = 0;
  uint32_t tree_height = 0;
  uint32_t journal_first_block = 0; // superblock block + 2
  uint32_t journal_size = 0;        // blocks, the header not counted
  uint32_t metadata_end = 0;        // journal first block + journal size + 1
  uint32_t bitmap_count = 0;        // (block count - 1) / B + 1
  uint16_t umount_state = 0;
  bool old_layout = false;          // "ReIsErFs": no label, no volume id
  uint8_t volume_id[kVolumeIdBytes] = {};
  uint8_t label[kLabelBytes] = {};
  uint64_t fs_sectors = 0;          // block count x sectors per block

  // The block that holds bitmap block k.
  uint32_t BitmapBlock(uint32_t k) const { return k == 0 ? superblock_block + 1 : k * blocks_per_bitmap; }
};

// Sectors of the superblock read at 64 KiB: enough for its 204 bytes.
inline uint32_t SuperblockSectors(uint32_t sector_size) { return kNewSuperblockBytes / sector_size + 1; }

bool IsValidBlockSize(uint32_t size);

// Checks the superblock (`bytes`, at least kNewSuperblockBytes) in this order:
//  1. the magic: "ReIsErFs" needs version 0 (InvalidFileSystem); "ReIsEr3Fs"
//     and "ReIsEr2Fs" with a version other than 0 and 2 give ErrorInSuperblock
//     0x7000A; no magic gives InvalidFileSystem with `no_magic` set, so that the
//     caller can probe the 8 KiB place;
//  2. the block size is 512 ... 8192, a power of two and a multiple of the
//     sector size;
//  3. the journal begins two blocks after the superblock;
//  4. the object-id map fits the superblock's block and its size its maximum;
//  5. the journal lies inside the volume;
//  6. the bitmap count is (block count - 1) / B + 1;
//  7. the metadata zone lies inside bitmap 0's range; the root lies above it,
//     inside the volume and on no bitmap block;
//  8. the free count is below the blocks that are not bitmaps;
//  9. the volume fits the partition (ErrorInSuperblock 0x70006).
// Checks 2-8 throw InvalidFileSystem. Reads nothing but kNewSuperblockBytes of `bytes`.
SuperblockGeometry ValidateSuperblock(const uint8_t* bytes, uint32_t sector_size, uint64_t partition_sectors,
                                      bool* no_magic = nullptr);

// True when the 8 KiB place (`bytes`, at least kOldSuperblockBytes) holds the
// oldest layout's "ReIsErFs" at offset 52 or 20.
bool HoldsOldPlaceMagic(const uint8_t* bytes);

// The 8 KiB place (`bytes`, at least kOldSuperblockBytes): a volume of the
// oldest layout is recognised and refused with ErrorInSuperblock 0x7000A;
// anything else is InvalidFileSystem. Never returns.
[[noreturn]] void RefuseOldPlace(const uint8_t* bytes);

}  // namespace reiserfs
}  // namespace resizer
