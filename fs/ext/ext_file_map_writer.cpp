// The block-map writer of new files: twelve direct pointers with single and double indirect blocks, or an extent tree of at most one leaf level.
#include "fs/ext/ext_file_map_writer.h"

#include "engine/engine_errors.h"
#include "fs/ext/ext_structures.h"

#include <algorithm>
#include <cstring>

namespace resizer {
namespace ext {

namespace {

constexpr unsigned kSiteFile = 0x40100012;
constexpr uint32_t kNoMap = kNoBlock32;  // no map fits
constexpr uint32_t kRootExtents = 4;

struct Run {
  uint32_t logical, start, length;
};

std::vector<Run> Runs(const uint32_t* data, uint32_t count) {
  std::vector<Run> runs;
  for (uint32_t i = 0; i < count; ++i) {
    if (!runs.empty()) {
      Run& r = runs.back();
      if (r.start + r.length == data[i] && r.length < kExtentInitMaxLength) {
        ++r.length;
        continue;
      }
    }
    runs.push_back({i, data[i], 1});
  }
  return runs;
}

void PutHeader(uint8_t* p, uint16_t entries, uint16_t max, uint16_t depth) {
  PutLe16(p, kExtentMagic);
  PutLe16(p + 2, entries);
  PutLe16(p + 4, max);
  PutLe16(p + 6, depth);
  PutLe32(p + 8, 0);
}

void PutExtent(uint8_t* p, const Run& r) {
  PutLe32(p, r.logical);
  PutLe16(p + 4, static_cast<uint16_t>(r.length));
  PutLe16(p + 6, 0);
  PutLe32(p + 8, r.start);
}

[[noreturn]] void BadList() { ThrowInternalError(1, kSiteFile, "Internal error: invalid block list"); }

}  // namespace

uint32_t CountMappingBlocks(bool extents, const uint32_t* data, uint32_t count, uint32_t block_size) {
  if (extents) {
    const size_t runs = Runs(data, count).size();
    if (runs <= kRootExtents) return 0;
    return runs <= (block_size - kExtentHeaderSize) / kExtentEntrySize ? 1 : kNoMap;
  }
  const uint64_t per = block_size / 4;
  if (count <= kDirectBlocks) return 0;
  const uint64_t rest = count - kDirectBlocks;
  if (rest <= per) return 1;
  if (rest - per > per * per) return kNoMap;
  return static_cast<uint32_t>(2 + (rest - per + per - 1) / per);
}

FileMap BuildFileMap(bool extents, const uint32_t* data, uint32_t count, const uint32_t* mapping,
                     uint32_t mapping_count, uint32_t block_size) {
  const uint32_t needed = CountMappingBlocks(extents, data, count, block_size);
  if (needed == kNoMap || needed != mapping_count) BadList();
  FileMap map;
  if (extents) {
    const std::vector<Run> runs = Runs(data, count);
    if (mapping_count == 0) {
      PutHeader(map.block_area, static_cast<uint16_t>(runs.size()), kRootExtents, 0);
      for (size_t i = 0; i < runs.size(); ++i) PutExtent(map.block_area + kExtentHeaderSize * (i + 1), runs[i]);
      return map;
    }
    PutHeader(map.block_area, 1, kRootExtents, 1);
    uint8_t* index = map.block_area + kExtentHeaderSize;
    PutLe32(index, 0);
    PutLe32(index + 4, mapping[0]);
    PutLe16(index + 8, 0);
    MappingBlock leaf{mapping[0], std::vector<uint8_t>(block_size, 0)};
    PutHeader(leaf.bytes.data(), static_cast<uint16_t>(runs.size()),
              static_cast<uint16_t>((block_size - kExtentHeaderSize) / kExtentEntrySize), 0);
    for (size_t i = 0; i < runs.size(); ++i) PutExtent(leaf.bytes.data() + kExtentHeaderSize * (i + 1), runs[i]);
    map.mapping.push_back(std::move(leaf));
    return map;
  }
  const uint32_t per = block_size / 4;
  for (uint32_t i = 0; i < std::min(count, kDirectBlocks); ++i) PutLe32(map.block_area + 4 * i, data[i]);
  if (count <= kDirectBlocks) return map;
  uint32_t next = 0, at = kDirectBlocks;
  auto fill_indirect = [&](uint32_t block) {
    MappingBlock b{block, std::vector<uint8_t>(block_size, 0)};
    for (uint32_t j = 0; j < per && at < count; ++j) PutLe32(b.bytes.data() + 4 * j, data[at++]);
    map.mapping.push_back(std::move(b));
  };
  PutLe32(map.block_area + 4 * kDirectBlocks, mapping[next]);
  fill_indirect(mapping[next++]);
  if (at == count) return map;
  const uint32_t dind = mapping[next++];
  PutLe32(map.block_area + 4 * (kDirectBlocks + 1), dind);
  MappingBlock d{dind, std::vector<uint8_t>(block_size, 0)};
  for (uint32_t j = 0; j < per && at < count; ++j) {
    PutLe32(d.bytes.data() + 4 * j, mapping[next]);
    fill_indirect(mapping[next++]);
  }
  map.mapping.push_back(std::move(d));
  return map;
}

}  // namespace ext
}  // namespace resizer
