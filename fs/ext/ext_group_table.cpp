// The group-descriptor table of an Ext volume: start, take descriptor blocks, hand out one descriptor within its bounds.
#include "fs/ext/ext_group_table.h"

#include "engine/engine_errors.h"

#include <algorithm>
#include <cstring>

namespace resizer {

void ExtGroupTable::StartEmpty(size_t bytes, size_t alignment) {
  loaded_ = false;
  ++epoch_;
  bytes_.Reset(bytes, alignment);
  std::memset(bytes_.Get(), 0, bytes);
}

void ExtGroupTable::TakeBlocks(uint32_t first, uint32_t count, uint32_t block_size, uint64_t table_bytes,
                               const uint8_t* bytes) {
  ++epoch_;
  const uint64_t table = std::min<uint64_t>(table_bytes, bytes_.Size()), at = uint64_t{first} * block_size;
  if (at >= table) return;
  std::memcpy(bytes_.Get() + at, bytes, std::min<uint64_t>(uint64_t{count} * block_size, table - at));
}

const uint8_t* ExtGroupTable::At(uint32_t g, unsigned site) const {
  const uint64_t end = (uint64_t{g} + 1) * descriptor_size_;
  if (!loaded_ || end > bytes_.Size()) throw CorruptGroupDescriptor(7, site);
  return bytes_.Get() + size_t{g} * descriptor_size_;
}

}  // namespace resizer
