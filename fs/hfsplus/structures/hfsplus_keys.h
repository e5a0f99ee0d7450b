// HFS+ B-tree keys and records: catalog and extents-overflow keys in their on-disk form, record positions, the record layout and the key order of each tree.
#pragma once

#include <cstdint>
#include <cstring>

namespace resizer {
namespace hfsplus {

// The largest key of any HFS+ tree: length field, parent id, name length and 255 units.
constexpr uint32_t kMaxKeyBytes = 518;
// The key lengths (the field's value, the bytes after it) each tree allows.
constexpr uint16_t kExtentsKeyLength = 10;
constexpr uint16_t kMaxCatalogKeyLength = 516;
constexpr uint16_t kMaxAttributesKeyLength = 266;
constexpr uint16_t kMaxNameUnits = 255;

// Which tree a node belongs to: decides its key order and key-length limit.
enum class TreeKind : uint8_t { kExtents, kCatalog, kAttributes };

// The largest key-length field a tree's keys may carry.
uint16_t MaxKeyLength(TreeKind tree);

// One key of any tree as stored (big-endian): the 16-bit key length, then the body.
class SpecialFileWithBTreeKey {
 public:
  SpecialFileWithBTreeKey() { std::memset(bytes_, 0, sizeof bytes_); }
  // Copies key length + 2 bytes (at most kMaxKeyBytes) from a key on disk;
  // callers pass keys of validated nodes.
  explicit SpecialFileWithBTreeKey(const uint8_t* on_disk);
  uint16_t key_length() const;
  uint32_t size() const { return key_length() + 2u; }
  const uint8_t* bytes() const { return bytes_; }

 protected:
  uint8_t bytes_[kMaxKeyBytes];
};

// A catalog key: parent folder id and name, with the catalog's compare type.
class CatalogFileKey : public SpecialFileWithBTreeKey {
 public:
  explicit CatalogFileKey(uint8_t compare_type = 0xCF) : compare_type_(compare_type) {}
  CatalogFileKey(const uint8_t* on_disk, uint8_t compare_type)
      : SpecialFileWithBTreeKey(on_disk), compare_type_(compare_type) {}
  // `name` is an HFS+ Unicode string as stored: a big-endian 16-bit length
  // and that many big-endian units (a length above 255 is cut to 255).
  CatalogFileKey(uint32_t parent_id, const uint8_t* name, uint8_t compare_type);
  // The same from host-order units.
  static CatalogFileKey FromUnits(uint32_t parent_id, const uint16_t* units, uint16_t count, uint8_t compare_type);

  uint32_t parent_id() const;
  uint16_t name_length() const;
  const uint8_t* name() const { return bytes_ + 8; }
  uint8_t compare_type() const { return compare_type_; }

  bool operator==(const CatalogFileKey& other) const { return Compare(other) == 0; }
  bool operator!=(const CatalogFileKey& other) const { return Compare(other) != 0; }
  bool operator<(const CatalogFileKey& other) const { return Compare(other) < 0; }
  bool operator>(const CatalogFileKey& other) const { return Compare(other) > 0; }

 private:
  int64_t Compare(const CatalogFileKey& other) const;
  uint8_t compare_type_;
};

// An extents-overflow key: fork type, file id, start block (in blocks of the fork).
class ExtentsOverflowFileKey : public SpecialFileWithBTreeKey {
 public:
  ExtentsOverflowFileKey(uint8_t fork_type, uint32_t file_id, uint32_t start_block);
  uint8_t fork_type() const { return bytes_[2]; }
  uint32_t file_id() const;
  uint32_t start_block() const;
  void set_start_block(uint32_t block);

  bool operator<(const ExtentsOverflowFileKey& other) const;
  bool operator>(const ExtentsOverflowFileKey& other) const { return other < *this; }
  bool operator==(const ExtentsOverflowFileKey& other) const;
};

// Where a record is: node number and index in the node; the null position names no record.
struct RecordPosition {
  uint32_t node = 0xFFFFFFFFu;
  uint16_t index = 0xFFFF;
  bool IsNull() const { return node == 0xFFFFFFFFu && index == 0xFFFF; }
};

// The bytes a record of this key and data size takes: each part padded to even.
uint16_t CalcRecordSize(uint32_t key_size, uint32_t data_size);
// Lays out key and data in `buffer` (cleared first); "Internal error: Buffer
// has no free space" when the buffer is smaller than CalcRecordSize.
void BuildRecord(uint8_t* buffer, uint32_t buffer_size, const uint8_t* key, uint32_t key_size, const uint8_t* data,
                 uint32_t data_size);

// Key order of each tree over two keys as stored (-1, 0, 1, or the sign of a
// difference). The callers pass keys whose lengths were checked on loading.
int64_t CompareExtentsKeys(const uint8_t* a, const uint8_t* b);
int64_t CompareCatalogKeysCaseInsensitive(const uint8_t* a, const uint8_t* b);
int64_t CompareCatalogKeysBinary(const uint8_t* a, const uint8_t* b);
int64_t CompareAttributesKeys(const uint8_t* a, const uint8_t* b);

}  // namespace hfsplus
}  // namespace resizer
