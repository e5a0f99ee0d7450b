// Rules the JFS check holds an inode's extended-attribute list to, inline in the inode or in its extent: the list's size, and each entry's name and value within it.
#pragma once

#include "fs/jfs/jfs_block_map.h"
#include "fs/jfs/jfs_structures.h"
#include "fs/jfs/jfs_superblock_validator.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace resizer {

class FSProcessor;

namespace jfs {

constexpr uint8_t kEaInline = 0x40;          // the inode's ea flags: the list is in the inode
constexpr size_t kInlineEaOffset = 384;      // of the inode record
constexpr uint32_t kInlineEaBytes = 128;
constexpr uint32_t kMaxEaListBytes = 65536;  // the largest list a volume holds

// Checks the attribute list at `list` (`available` bytes readable there) of
// an inode whose ea size says `declared` bytes. The list is a 32-bit total
// size (its own 4 bytes included) and entries of flag (1 byte), name length
// (1), value length (16-bit), the name with a closing NUL, then the value.
// Rules, each broken one a finding (CorruptAttributeList) naming `where`:
//  1. the declared size is at least the 4-byte header, fits `available`,
//     and equals the list's own size;
//  2. every entry lies whole inside the list and the entries end exactly at
//     its size;
//  3. every name has 1 to 255 bytes, no NUL inside and a NUL after it.
void CheckAttributeList(const uint8_t* list, size_t available, uint32_t declared, const std::string& where,
                        std::vector<MapFinding>& findings);

// Reads the extent `ea` (bounded by the caller inside the aggregate) of inode
// `number` through the processor and checks the list of `size` bytes in it;
// a size above kMaxEaListBytes is a finding and nothing is read.
void CheckAttributeExtent(FSProcessor& reader, const SuperblockGeometry& g, const PxdView& ea, uint32_t size,
                          uint32_t number, std::vector<MapFinding>& findings);

}  // namespace jfs
}  // namespace resizer
