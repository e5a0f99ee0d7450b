// Test volumes of HFSX with a hand-built hot-files tree: a fresh format in memory and ".hotfiles.btree" added to its root folder.
#pragma once

#include "support/memory_disk.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace orvik_test {

// A fresh 8 MiB HFSX volume of our format (unjournaled, 4096-byte blocks, 512-byte sectors).
std::unique_ptr<MemoryDisk> FreshHfsxVolume();

// One record of a hot-files tree: its key (fork type, temperature, file id,
// the given key length) and 4 bytes after it (leaf data or a child number).
std::vector<uint8_t> HotFilesRecord(uint8_t fork, uint32_t temperature, uint32_t file, uint32_t after,
                                    uint16_t key_length = 10);

struct HotFilesNode {
  int8_t kind;  // -1 leaf, 0 index
  uint8_t height;
  std::vector<std::vector<uint8_t>> records;
};

// Adds ".hotfiles.btree" (catalog id 16) to the root folder of a fresh
// HFSX volume, with a tree of four 4096-byte nodes in the first free blocks:
// the header node (root and depth as given) and `nodes` as nodes 1, 2 ...;
// the allocation file, the header's counts and the catalog's records agree.
// False when the nodes or the records do not fit.
bool AddHotFilesTree(MemoryDisk& disk, const std::vector<HotFilesNode>& nodes, uint32_t root, uint16_t depth);

// Where the tree's nodes start on a volume AddHotFilesTree wrote (bytes).
uint64_t HotFilesTreeOffset(MemoryDisk& disk);

}  // namespace orvik_test
