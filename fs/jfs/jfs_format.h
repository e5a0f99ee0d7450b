// JFS format: the layout of a new volume for a placement (log, fsck area, fixed metadata, allocation groups) and the writer of the empty volume with its inline log.
#pragma once

#include "fs/jfs/jfs_superblock_validator.h"

#include <cstdint>

namespace resizer {

class FSProcessor;

namespace jfs {

// The log2 of the allocation-group size for `blocks` blocks: 13 below 2^20
// blocks, else ceil(log2 blocks) - 7, so that at most 128 groups cover them.
uint32_t GetAgSizeLog2(uint32_t blocks);

// Lays out a new volume on `partition_sectors` sectors of `sector_size`
// bytes with blocks of `sectors_per_block` sectors (0: 4096-byte blocks):
//  1. the block size is 512 to 4096 and not below the sector size, and the
//     placement holds at least 16 MiB (FormatImpossible);
//  2. B = the blocks that fit (at most 2^32 - 1); the inline log takes 1/256
//     of them rounded up to whole MiB, at most 32 MiB, and less than a tenth
//     (FormatImpossible), at the end;
//  3. the fsck work area before it: one page per 32768 blocks of the map plus
//     51 pages;
//  4. the fixed metadata and the fileset's first inode extent and inode map
//     end below B (FormatImpossible); the allocation-group size follows B.
// The result is the geometry a superblock of the new volume gives.
SuperblockGeometry PlanFormat(uint32_t sector_size, uint64_t partition_sectors, uint32_t sectors_per_block);

// Writes the empty volume `g` describes through the processor's sector
// services: log pages 1 to N - 1, the boot area (kept when it carries
// "JFS     " at byte 36), both aggregate inode maps and tables, the fileset's
// first inode extent with the root directory and its inode map, the block
// map, and both superblocks with `label` (UTF-16, 0-terminated) and
// `volume_id`. The fsck work area is not written. Announces and counts the
// sectors it writes.
void WriteFormat(FSProcessor& p, const SuperblockGeometry& g, const uint16_t* label, const uint8_t* volume_id);

// Pieces of the format a resize writes afresh on its destination, each
// counting its sectors (UpdateProgress after each): the inline log (pages 1
// to LogPages - 1, `log_id` its new identity; (LogPages - 1) pages), both
// aggregate inode maps and tables (4 pages and 2 x 16 KiB), both superblocks
// (2 pages). The fileset's inode-map inode in the tables maps the format's
// two pages: a resize rebuilds it.
uint32_t LogPages(const SuperblockGeometry& g);
void WriteFreshLog(FSProcessor& p, const SuperblockGeometry& g, const uint16_t* label, uint8_t* log_id);
void WriteAggregateInodeTables(FSProcessor& p, const SuperblockGeometry& g, uint32_t stamp);
void WriteBothSuperblocks(FSProcessor& p, const SuperblockGeometry& g, uint32_t stamp, const uint16_t* label,
                          const uint8_t* volume_id, const uint8_t* log_id);

}  // namespace jfs
}  // namespace resizer
