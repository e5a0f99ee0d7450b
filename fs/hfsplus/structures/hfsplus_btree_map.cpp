// HFS+ B-tree node allocation map: loading, storing, marking and searching its bits.
#include "fs/hfsplus/structures/hfsplus_btree_map.h"

#include "engine/engine_errors.h"
#include "fs/hfsplus/structures/hfsplus_structures.h"

namespace resizer {
namespace hfsplus {

namespace {
constexpr unsigned kSiteFile = 0x70100006;

}  // namespace

void BTreeMap::AddMapRecord(const uint8_t* record, uint32_t length, uint32_t map_node) {
  record_starts_.push_back(static_cast<uint32_t>(bytes_.size()));
  const size_t at = bytes_.size();
  bytes_.resize(at + length, 0);
  if (record != nullptr)
    for (uint32_t i = 0; i < length; ++i) bytes_[at + i] = ReverseBits(record[i]);
  map_nodes_.push_back(map_node);
}

void BTreeMap::StoreMapRecord(uint32_t map_index, uint8_t* record, uint32_t length) const {
  if (map_index >= record_starts_.size()) ThrowInternalError(1, kSiteFile, "Internal error: invalid bitmap index");
  const uint32_t start = record_starts_[map_index];
  const uint32_t end = map_index + 1 < record_starts_.size() ? record_starts_[map_index + 1]
                                                             : static_cast<uint32_t>(bytes_.size());
  for (uint32_t i = 0; i < length && start + i < end; ++i) record[i] = ReverseBits(bytes_[start + i]);
}

bool BTreeMap::IsNodeUsed(uint32_t n) const {
  return n < GetBitCount() && (bytes_[n / 8] >> (n % 8) & 1) != 0;
}

void BTreeMap::MarkNode(uint32_t n, bool used) {
  changed_ = true;
  if (n >= GetBitCount()) ThrowInternalError(2, kSiteFile, "Internal error: invalid bitmap index");
  if (used)
    bytes_[n / 8] = static_cast<uint8_t>(bytes_[n / 8] | 1u << (n % 8));
  else
    bytes_[n / 8] = static_cast<uint8_t>(bytes_[n / 8] & ~(1u << (n % 8)));
}

uint32_t BTreeMap::FindFreeNode(uint32_t from, uint32_t limit) const {
  const uint64_t end = limit < GetBitCount() ? limit : GetBitCount();
  for (uint64_t n = from; n < end; ++n) {
    if (n % 8 == 0 && bytes_[n / 8] == 0xFF && n + 8 <= end) {
      n += 7;
      continue;
    }
    if (!IsNodeUsed(static_cast<uint32_t>(n))) return static_cast<uint32_t>(n);
  }
  return 0xFFFFFFFFu;
}

bool BTreeMap::IsLastNodeUsed() const { return !bytes_.empty() && (bytes_.back() & 0x80) != 0; }

}  // namespace hfsplus
}  // namespace resizer
