// HFS+ B-tree keys and records: key construction, record layout and the key order of the catalog, extents-overflow and attributes trees.
#include "fs/hfsplus/structures/hfsplus_keys.h"

#include "engine/engine_errors.h"
#include "foundation/common/byte_order.h"
#include "fs/hfsplus/structures/hfsplus_names.h"
#include "fs/hfsplus/structures/hfsplus_structures.h"

#include <algorithm>

namespace resizer {
namespace hfsplus {

namespace {
constexpr unsigned kSiteFile = 0x70100001;

int64_t Order(uint64_t a, uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }
}  // namespace

uint16_t MaxKeyLength(TreeKind tree) {
  switch (tree) {
    case TreeKind::kExtents: return kExtentsKeyLength;
    case TreeKind::kCatalog: return kMaxCatalogKeyLength;
    case TreeKind::kAttributes: return kMaxAttributesKeyLength;
  }
  return 0;
}

SpecialFileWithBTreeKey::SpecialFileWithBTreeKey(const uint8_t* on_disk) {
  std::memset(bytes_, 0, sizeof bytes_);
  const uint32_t n = std::min<uint32_t>(Common::Be16(on_disk) + 2u, kMaxKeyBytes);
  std::memcpy(bytes_, on_disk, n);
  Common::PutBe16(bytes_, static_cast<uint16_t>(n - 2));
}

uint16_t SpecialFileWithBTreeKey::key_length() const { return Common::Be16(bytes_); }

CatalogFileKey::CatalogFileKey(uint32_t parent_id, const uint8_t* name, uint8_t compare_type)
    : compare_type_(compare_type) {
  const uint16_t n = std::min<uint16_t>(Common::Be16(name), kMaxNameUnits);
  Common::PutBe16(bytes_ + 6, n);
  std::memcpy(bytes_ + 8, name + 2, 2u * n);
  Common::PutBe32(bytes_ + 2, parent_id);
  Common::PutBe16(bytes_, static_cast<uint16_t>(6 + 2 * n));
}

CatalogFileKey CatalogFileKey::FromUnits(uint32_t parent_id, const uint16_t* units, uint16_t count,
                                         uint8_t compare_type) {
  uint8_t name[2 + 2 * kMaxNameUnits];
  const uint16_t n = std::min<uint16_t>(count, kMaxNameUnits);
  Common::PutBe16(name, n);
  for (uint16_t i = 0; i < n; ++i) Common::PutBe16(name + 2 + 2 * i, units[i]);
  return CatalogFileKey(parent_id, name, compare_type);
}

uint32_t CatalogFileKey::parent_id() const { return Common::Be32(bytes_ + 2); }
uint16_t CatalogFileKey::name_length() const { return Common::Be16(bytes_ + 6); }

int64_t CatalogFileKey::Compare(const CatalogFileKey& other) const {
  if (parent_id() != other.parent_id()) return parent_id() < other.parent_id() ? -1 : 1;
  return compare_type_ == kBinaryCompare
             ? CompareNamesBinary(name(), name_length(), other.name(), other.name_length())
             : CompareNamesCaseInsensitive(name(), name_length(), other.name(), other.name_length());
}

ExtentsOverflowFileKey::ExtentsOverflowFileKey(uint8_t fork_type, uint32_t file_id, uint32_t start_block) {
  Common::PutBe16(bytes_, kExtentsKeyLength);
  bytes_[2] = fork_type;
  bytes_[3] = 0;
  Common::PutBe32(bytes_ + 4, file_id);
  Common::PutBe32(bytes_ + 8, start_block);
}

uint32_t ExtentsOverflowFileKey::file_id() const { return Common::Be32(bytes_ + 4); }
uint32_t ExtentsOverflowFileKey::start_block() const { return Common::Be32(bytes_ + 8); }
void ExtentsOverflowFileKey::set_start_block(uint32_t block) { Common::PutBe32(bytes_ + 8, block); }

bool ExtentsOverflowFileKey::operator<(const ExtentsOverflowFileKey& other) const {
  return CompareExtentsKeys(bytes_, other.bytes_) < 0;
}
bool ExtentsOverflowFileKey::operator==(const ExtentsOverflowFileKey& other) const {
  return CompareExtentsKeys(bytes_, other.bytes_) == 0;
}

uint16_t CalcRecordSize(uint32_t key_size, uint32_t data_size) {
  return static_cast<uint16_t>(key_size + (key_size & 1) + data_size + (data_size & 1));
}

void BuildRecord(uint8_t* buffer, uint32_t buffer_size, const uint8_t* key, uint32_t key_size, const uint8_t* data,
                 uint32_t data_size) {
  if (buffer_size < CalcRecordSize(key_size, data_size))
    ThrowInternalError(1, kSiteFile, "Internal error: Buffer has no free space");
  std::memset(buffer, 0, buffer_size);
  std::memcpy(buffer, key, key_size);
  if (data_size != 0) std::memcpy(buffer + key_size + (key_size & 1), data, data_size);
}

int64_t CompareExtentsKeys(const uint8_t* a, const uint8_t* b) {
  if (int64_t c = Order(Common::Be32(a + 4), Common::Be32(b + 4))) return c;
  if (int64_t c = Order(a[2], b[2])) return c;
  return Order(Common::Be32(a + 8), Common::Be32(b + 8));
}

int64_t CompareCatalogKeysCaseInsensitive(const uint8_t* a, const uint8_t* b) {
  if (int64_t c = Order(Common::Be32(a + 2), Common::Be32(b + 2))) return c;
  return CompareNamesCaseInsensitive(a + 8, Common::Be16(a + 6), b + 8, Common::Be16(b + 6));
}

int64_t CompareCatalogKeysBinary(const uint8_t* a, const uint8_t* b) {
  if (int64_t c = Order(Common::Be32(a + 2), Common::Be32(b + 2))) return c;
  return CompareNamesBinary(a + 8, Common::Be16(a + 6), b + 8, Common::Be16(b + 6));
}

int64_t CompareAttributesKeys(const uint8_t* a, const uint8_t* b) {
  if (int64_t c = Order(Common::Be32(a + 4), Common::Be32(b + 4))) return c;
  if (int64_t c = CompareNamesBinary(a + 14, Common::Be16(a + 12), b + 14, Common::Be16(b + 12))) return c;
  return Order(Common::Be32(a + 8), Common::Be32(b + 8));
}

}  // namespace hfsplus
}  // namespace resizer
