// The pure validator of an HFS+ volume header: its 512 bytes, the sector size and the partition size in, the volume's geometry or InvalidFileSystem out.
#pragma once

#include <cstdint>

namespace resizer {
namespace hfsplus {

// What the variant's header must carry (HFS+: "H+" version 4; HFSX: "HX" version 5).
struct HeaderRules {
  uint16_t signature;
  uint16_t version;
};

struct HeaderGeometry {
  uint32_t block_size = 0;
  uint32_t sectors_per_block = 0;
  uint32_t total_blocks = 0;
  uint32_t free_blocks = 0;
  uint64_t fs_sectors = 0;    // total blocks x sectors per block
  uint32_t header_block = 0;  // the block holding byte 1024
  uint32_t journal_info_block = 0;  // 0 when the volume is not journaled
};

// The block that holds byte 1024 of the volume: (1024 / sector size) / sectors per block.
uint32_t HeaderBlock(uint32_t sector_size, uint32_t sectors_per_block);

// Whether a fork record (80 bytes as stored) of file `id` lies inside the
// volume: every extent in use starts after the header block and ends within
// the total blocks; the extents in use, up to the first empty one, add up to
// the total blocks (with eight in use, only the extents file itself must
// match, the others may continue in the extents overflow file).
bool CheckForkData(const uint8_t* fork, uint32_t id, uint32_t header_block, uint32_t total_blocks);

// Checks, in this order: signature and version; the block size a power of two
// of at least 512 bytes and at least the sector size; total blocks not 0 and
// free blocks at most total blocks; total blocks x sectors per block within
// the partition; a journaled volume's journal info block inside the volume;
// the five fork records (allocation, extents, catalog, attributes, startup)
// by CheckForkData. Any failure: InvalidFileSystem. Reads nothing but `header`.
HeaderGeometry ValidateVolumeHeader(const uint8_t* header, uint32_t sector_size, uint64_t partition_sectors,
                                    const HeaderRules& rules);

}  // namespace hfsplus
}  // namespace resizer
