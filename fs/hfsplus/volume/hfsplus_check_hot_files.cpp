// The hot-files tree check: the file found in the root folder, its tree opened through its fork, walked in key order, records and threads paired.
#include "fs/hfsplus/volume/hfsplus_check_hot_files.h"

#include "engine/engine_errors.h"
#include "fs/hfsplus/structures/hfsplus_keys.h"
#include "fs/hfsplus/structures/hfsplus_node_block.h"

#include <cstring>

namespace resizer {
namespace hfsplus {

namespace {
constexpr unsigned kSiteFile = 0x70100063;

[[noreturn]] void Fail(unsigned site, const char* text) { ThrowInternalError(site, kSiteFile, text); }

constexpr const char* kInvalidKey = "Internal error: Invalid record key";
constexpr const char* kUnpaired = "Internal error: Special file of the volume is corrupted";

constexpr char kHotFilesName[] = ".hotfiles.btree";
constexpr uint32_t kFileRecordBytes = 248, kRecordId = 8, kDataForkRecord = 88;
constexpr uint16_t kFileRecord = 2;

int64_t Order(uint32_t a, uint32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }
}  // namespace

int64_t CompareHotFilesKeys(const uint8_t* a, const uint8_t* b) {
  if (int64_t c = Order(Common::Be32(a + 4), Common::Be32(b + 4))) return c;
  if (int64_t c = Order(Common::Be32(a + 8), Common::Be32(b + 8))) return c;
  return Order(a[2], b[2]);
}

void ValidateHotFilesNode(const uint8_t* node, uint32_t node_size) {
  // The offsets were checked: they rise from 14 and end before their table.
  const NodeDescriptorView d(node);
  const bool index = d.kind() == kIndexNode;
  for (uint32_t i = 0; i < d.record_count(); ++i) {
    const uint32_t at = Common::Be16(node + node_size - 2 * (i + 1));
    const uint32_t length = Common::Be16(node + node_size - 2 * (i + 2)) - at;
    if (length < 2) ThrowInternalError(1, kSiteFile, "Internal error: BTree node content is corrupted");
    const uint32_t padded = PaddedKeySize(node + at);
    if (Common::Be16(node + at) + 2u > length || (index && padded + 4 > length))
      ThrowInternalError(2, kSiteFile, "Internal error: BTree node content is corrupted");
  }
}

HotFilesCheck::HotFilesCheck(BTreeReader& reader, std::function<void()> poll)
    : reader_(reader), poll_(std::move(poll)) {}

void HotFilesCheck::Run() {
  file_id_ = 0;
  uint16_t units[sizeof kHotFilesName - 1];
  for (size_t i = 0; i + 1 < sizeof kHotFilesName; ++i) units[i] = static_cast<uint8_t>(kHotFilesName[i]);
  const CatalogFileKey key = CatalogFileKey::FromUnits(kRootFolderId, units, sizeof kHotFilesName - 1,
                                                       reader_.tree(kCatalogFileId).key_compare_type);
  FoundRecord found;
  if (!reader_.FindRecord(kCatalogFileId, key.bytes(), found)) return;  // no hot files
  const CatalogNodeView view(*found.block);
  const uint8_t* data = view.GetRecordData(found.index);
  if (view.GetRecordDataLength(found.index) < kFileRecordBytes || Common::Be16(data) != kFileRecord)
    Fail(3, "Internal error: Catalog file is corrupted");
  const uint32_t id = Common::Be32(data + kRecordId);
  uint8_t fork[kForkRecordSize];
  std::memcpy(fork, data + kDataForkRecord, sizeof fork);
  // The header node, its map and every node read below go through the
  // reader's bounds: node size, depth, node counts within the fork, nodes in use.
  reader_.OpenTreeOfFork(id, fork, ValidateHotFilesNode);
  file_id_ = id;
  const BTreeFileInfo& tree = reader_.tree(id);
  if (tree.tree_depth == 0 || tree.root_node == 0) return;
  records_.clear();
  threads_.clear();
  visited_.Reset(tree.total_nodes);
  HotFilesKey previous{};
  bool have_previous = false;
  Walk(tree.root_node, tree.tree_depth, previous, have_previous);
  CompareRecordsWithThreads();
  records_.clear();
  threads_.clear();
}

void HotFilesCheck::Walk(uint32_t node, uint32_t level, HotFilesKey& previous, bool& have_previous) {
  if (poll_) poll_();
  if (node >= visited_.End() || visited_.Test(node)) Fail(4, "Internal error: Invalid node number");
  visited_.Set(node);
  // GetNode refuses a height other than `level` ("Invalid btree level") and
  // a node that is not a leaf at level 1 or an index node above it.
  const NodeBlock& block = reader_.GetNode(file_id_, node, level);
  const bool index = block.GetNodeDescriptor().kind() == kIndexNode;
  const uint32_t total_nodes = reader_.tree(file_id_).total_nodes;
  const uint16_t count = block.GetRecordCount();
  for (uint16_t i = 0; i < count; ++i) {
    const uint8_t* key = block.GetRecord(i);
    if (Common::Be16(key) != kHotFilesKeyLength) Fail(5, kInvalidKey);
    if (have_previous && CompareHotFilesKeys(previous.data(), key) >= 0) Fail(6, kInvalidKey);
    if (index) {
      const uint32_t child = Common::Be32(key + kHotFilesKeyBytes);
      if (child == 0 || child >= total_nodes) Fail(7, "Internal error: Invalid node number");
      // The child's walk uses the buffers of lower levels only.
      Walk(child, level - 1, previous, have_previous);
    } else {
      std::map<uint32_t, Pair>& map = Common::Be32(key + 4) == kHotFilesThreadTemperature ? threads_ : records_;
      Pair& pair = map[Common::Be32(key + 8)];  // a new entry starts with both halves absent
      std::memcpy(key[2] == kDataFork ? pair.first.data() : pair.second.data(), key, kHotFilesKeyBytes);
    }
    std::memcpy(previous.data(), key, kHotFilesKeyBytes);
    have_previous = true;
  }
}

void HotFilesCheck::CompareRecordsWithThreads() const {
  if (records_.size() != threads_.size()) Fail(8, kUnpaired);
  for (auto r = records_.begin(), t = threads_.begin(); r != records_.end(); ++r, ++t) {
    if (r->first != t->first) Fail(9, kUnpaired);
    // A thread is its record's key with the thread temperature.
    Pair expected = r->second;
    for (HotFilesKey* k : {&expected.first, &expected.second})
      if (Common::Be16(k->data()) != 0) Common::PutBe32(k->data() + 4, kHotFilesThreadTemperature);
    if (expected != t->second) Fail(10, kUnpaired);
  }
}

}  // namespace hfsplus
}  // namespace resizer
