// The XFS superblock validator: turns the primary superblock into the volume's geometry, or the error that refuses it.
#pragma once

#include <cstdint>

namespace resizer {
namespace xfs {

// What the processor and the free-space walk need of a validated superblock.
struct Geometry {
  uint16_t version_number = 0;
  uint32_t block_size = 0;
  uint32_t sector_size = 0;        // the XFS sector size (512 to 32768)
  uint32_t ag_count = 0;
  uint32_t ag_blocks = 0;          // blocks per allocation group
  uint32_t block_count = 0;        // data blocks
  uint32_t free_blocks = 0;
  uint32_t log_start = 0;          // linear block number of the internal log
  uint32_t log_length = 0;         // blocks
  uint8_t volume_id[16] = {};
  uint8_t volume_name[12] = {};

  // Group a's first block as a linear block number.
  uint64_t GroupStart(uint32_t a) const { return uint64_t{a} * ag_blocks; }
  // Byte offset of XFS sector s of group a.
  uint64_t GroupSectorOffset(uint32_t a, uint32_t s) const {
    return GroupStart(a) * block_size + uint64_t{s} * sector_size;
  }
  bool IsVersion4() const { return (version_number & 0xF) == 4; }
};

// Checks the superblock (`superblock` holds at least 512 bytes) of a volume
// on a device of `device_sector_size`-byte sectors spanning
// `partition_sectors` of them, in this order:
//  - device sector size 512, magic "XFSB": else InvalidFileSystem;
//  - version 1, 2, 3 or low bits 4 (with the shared-version bit, shared
//    version 0): else ErrorInSuperblock 0x7000A (so version 5 is refused);
//  - an internal log (log start non-zero): else ErrorInSuperblock 0x7000A;
//  - the sanity limits (group count, sector and block sizes and their
//    logarithms, inode size, realtime extent, inode percentage, data blocks
//    against the groups, 32-bit sector counts): else ErrorInSuperblock 0x70010;
//  - block size a multiple of the sector size and at most 4096: else InvalidFileSystem;
//  - the data blocks within the partition: else ErrorInSuperblock 0x70006;
//  - the internal log inside the data area: else "Internal error: Invalid journal position".
Geometry ValidateSuperblock(const uint8_t* superblock, uint32_t device_sector_size, uint64_t partition_sectors);

}  // namespace xfs
}  // namespace resizer
