// How HFS+ code that works below the processor reaches the volume: sector reads and writes relative to it, and its block geometry.
#pragma once

#include <cstdint>
#include <functional>

namespace resizer {
namespace hfsplus {

// The tree reader, the journal and the raw volume manipulator each extend it
// with what they need besides (the reader never writes).
struct VolumeSectors {
  std::function<void(uint64_t sector, uint32_t count, void* buffer)> read;
  std::function<void(uint64_t sector, uint32_t count, const void* buffer)> write;
  uint32_t sector_size = 0;
  uint32_t sectors_per_block = 0;
  uint32_t total_blocks = 0;
};

}  // namespace hfsplus
}  // namespace resizer
