// HFS+ and HFSX test volumes of our format filled on the host: files in the root folder written through the library's own movers (catalog records and threads, forks of many extents with overflow records, files placed late in the volume).
#pragma once

#include "support/memory_disk.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace hfsplus_test {

struct FillSpec {
  uint32_t files = 60;           // plain files, a few blocks each
  uint32_t fragmented = 4;       // files of more than 8 extents (taken in turns, block by block)
  uint32_t fragment_blocks = 12;  // blocks of each fragmented file
  double late_start = 0.6;       // where in the volume the plain files are placed (share of its blocks)
  uint32_t max_blocks = 6;       // a plain file's blocks: 0 to this many, and a part block
  // When comb_end is not 0: the free blocks below comb_start go to one file
  // ("filler.bin") and every other block of [comb_start, comb_end) to
  // another ("comb.bin"), so the free space there is single blocks.
  uint32_t comb_start = 0, comb_end = 0;
  uint32_t seed = 1;
};

// The UTF-8 form of a name of the Basic Multilingual Plane.
std::string Utf8(const std::u16string& s);

// A volume of our format on a memory disk (4096-byte blocks unless given), then filled.
// Returns every file's name (UTF-8) and contents.
std::unique_ptr<orvik_test::MemoryDisk> FormatOurVolume(uint32_t sector_size, uint64_t bytes, bool hfsx,
                                                       const std::u16string& label, uint32_t block_size = 4096);
// Makes a fresh volume's extents tree `nodes` nodes long (the header node
// and free nodes; its clump one node), the blocks after them free: a tree
// that must grow as soon as its records need another node.
void ShrinkExtentsTree(orvik_test::MemoryDisk& disk, uint32_t nodes);
std::map<std::string, std::vector<uint8_t>> FillVolume(orvik_test::MemoryDisk& disk, bool hfsx, const FillSpec& spec);

}  // namespace hfsplus_test
