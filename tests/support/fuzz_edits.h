// The fuzz targets' one way of damaging a template volume: regions worth damaging and the input's 4-byte edit groups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvik_test {

// A range of a template volume's bytes that the edits aim at.
struct FuzzRegion {
  uint64_t offset;
  uint32_t length;
};

// Applies the 4-byte groups of data[first, size) to `bytes`: byte 0 picks the
// region (modulo their count), bytes 1-2 the offset in it (little-endian,
// modulo its length) and byte 3 is stored there. Stores that fall outside
// `bytes`, and groups aimed at an empty region, are skipped; so is all of it
// when there are no regions. Needs no GoogleTest.
inline void ApplyFuzzEdits(const uint8_t* data, size_t size, size_t first, const std::vector<FuzzRegion>& regions,
                           std::vector<uint8_t>& bytes) {
  if (regions.empty()) return;
  for (size_t i = first; i + 4 <= size; i += 4) {
    const FuzzRegion& r = regions[data[i] % regions.size()];
    if (r.length == 0) continue;
    const uint32_t at = (uint32_t{data[i + 1]} | uint32_t{data[i + 2]} << 8) % r.length;
    if (r.offset + at < bytes.size()) bytes[r.offset + at] = data[i + 3];
  }
}

}  // namespace orvik_test
