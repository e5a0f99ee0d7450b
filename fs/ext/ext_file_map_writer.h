// The block-map writer of new files (the journal): an inode's block map or extent tree built over given data blocks and mapping blocks.
#pragma once

#include <cstdint>
#include <vector>

namespace resizer {
namespace ext {

// One mapping block and its contents.
struct MappingBlock {
  uint32_t block = 0;
  std::vector<uint8_t> bytes;
};

// A file's map: the inode's 60-byte block area and the mapping blocks it refers to.
struct FileMap {
  uint8_t block_area[60] = {};
  std::vector<MappingBlock> mapping;
};

// Mapping blocks a file of these data blocks (in file order) needs: the
// single and double indirect blocks of the block map, or for an extent tree
// none while its runs fit the inode's root and one leaf beyond that.
// Returns UINT32_MAX when the map cannot hold the file (triple indirection,
// or more runs than one leaf holds).
uint32_t CountMappingBlocks(bool extents, const uint32_t* data, uint32_t count, uint32_t block_size);

// Builds the map over `data` (file order) using `mapping` (exactly
// CountMappingBlocks of them) for its mapping blocks. Throws the internal
// error "Internal error: invalid block list" when the counts disagree.
FileMap BuildFileMap(bool extents, const uint32_t* data, uint32_t count, const uint32_t* mapping,
                     uint32_t mapping_count, uint32_t block_size);

}  // namespace ext
}  // namespace resizer
