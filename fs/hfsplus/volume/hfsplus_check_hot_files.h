// The check of an HFSX volume's hot-files B-tree (".hotfiles.btree" in the root folder): keys in order, every hot record paired with its thread.
#pragma once

#include "fs/hfsplus/volume/hfsplus_btree_reader.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>

namespace resizer {
namespace hfsplus {

// A hot-files key as stored (12 bytes, big-endian): key length (always 10),
// fork type (0 data fork, any other value the resource fork), pad,
// temperature, file id. A temperature of all ones marks the thread record
// that pairs a file with its hot record.
constexpr uint32_t kHotFilesKeyBytes = 12;
constexpr uint16_t kHotFilesKeyLength = 10;
constexpr uint32_t kHotFilesThreadTemperature = 0xFFFFFFFFu;
using HotFilesKey = std::array<uint8_t, kHotFilesKeyBytes>;

// Temperature, then file id, then fork type: 1 or -1 at the first
// difference, 0 when all three are equal.
int64_t CompareHotFilesKeys(const uint8_t* a, const uint8_t* b);

// What the hot-files tree's index and leaf nodes must hold beyond the
// offsets (checked by the node validator): each record's key within the
// record and, in an index node, the child number after it. Raises "BTree node
// content is corrupted".
void ValidateHotFilesNode(const uint8_t* node, uint32_t node_size);

// Finds ".hotfiles.btree" in the root folder of the catalog and checks its
// tree. A volume without it passes. Failures are the internal error 0x70001:
// "Catalog file is corrupted" (the name is not a file record), the reader's
// header and node errors, "Invalid btree level", "Invalid record key" (a key
// length other than 10, keys not rising), "Invalid node number" (a child 0,
// past the tree or met twice), "BTree node descriptor is corrupted" (a node
// neither index nor leaf), "Special file of the volume is corrupted" (a hot
// record without its thread or a thread without its record).
// Not safe for concurrent use.
class HotFilesCheck {
 public:
  HotFilesCheck(BTreeReader& reader, std::function<void()> poll);

  void Run();
  // The file's catalog id; 0 when the volume has none.
  uint32_t file_id() const { return file_id_; }

 private:
  // Per file id: the key of its data-fork and of its resource-fork record
  // (a key length of 0: none).
  using Pair = std::pair<HotFilesKey, HotFilesKey>;
  void Walk(uint32_t node, uint32_t level, HotFilesKey& previous, bool& have_previous);
  void CompareRecordsWithThreads() const;

  BTreeReader& reader_;
  std::function<void()> poll_;
  uint32_t file_id_ = 0;
  Bitmap visited_;
  std::map<uint32_t, Pair> records_;
  std::map<uint32_t, Pair> threads_;
};

}  // namespace hfsplus
}  // namespace resizer
