// HFS+ B-tree node allocation map: one bit per node (bit n is node n) and the list of nodes whose map records hold it.
#pragma once

#include <cstdint>
#include <vector>

namespace resizer {
namespace hfsplus {

// On disk a map record's first byte's most significant bit is node 0; the map
// reverses each byte's bits on loading (AddMapRecord) and again on storing
// (StoreMapRecord). Not safe for concurrent use.
class BTreeMap {
 public:
  BTreeMap() = default;
  // Appends `length` map bytes (all clear when record is null) kept by map node `map_node` (0 = header).
  void AddMapRecord(const uint8_t* record, uint32_t length, uint32_t map_node);
  // Writes the bytes of the map_index-th map record back in on-disk bit order.
  void StoreMapRecord(uint32_t map_index, uint8_t* record, uint32_t length) const;
  uint64_t GetBitCount() const { return 8ull * bytes_.size(); }
  bool IsNodeUsed(uint32_t n) const;
  // "Internal error: invalid bitmap index" for n past the map.
  void MarkNode(uint32_t n, bool used);
  // The first clear bit in [from, limit) and below the bit count, or 0xFFFFFFFF.
  uint32_t FindFreeNode(uint32_t from, uint32_t limit) const;
  bool IsLastNodeUsed() const;
  const std::vector<uint32_t>& GetMapNodes() const { return map_nodes_; }
  bool IsChanged() const { return changed_; }
  void SetChanged(bool flag) { changed_ = flag; }

 private:
  std::vector<uint8_t> bytes_;          // bit n of the map is bit (n % 8) of byte n / 8
  std::vector<uint32_t> map_nodes_;     // in map order
  std::vector<uint32_t> record_starts_; // first byte of each map record
  bool changed_ = false;
};

}  // namespace hfsplus
}  // namespace resizer
