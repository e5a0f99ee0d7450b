// HFS+ B-tree engine: the descent by key, record insertion with node splits and root growth, and record removal with freeing of emptied nodes.
#include "fs/hfsplus/structures/hfsplus_btree.h"

#include "engine/engine_errors.h"

#include <cstring>

namespace resizer {
namespace hfsplus {

namespace {
constexpr unsigned kSiteFile = 0x70100008;

[[noreturn]] void Corrupt(unsigned site) {
  ThrowInternalError(site, kSiteFile, "Internal error: BTree node content is corrupted");
}
}  // namespace

int64_t BTree::Compare(const uint8_t* a, const uint8_t* b) const {
  switch (tree_) {
    case TreeKind::kExtents:
      return CompareExtentsKeys(a, b);
    case TreeKind::kCatalog:
      return compare_type_ == kBinaryCompare ? CompareCatalogKeysBinary(a, b)
                                             : CompareCatalogKeysCaseInsensitive(a, b);
    case TreeKind::kAttributes:
      return CompareAttributesKeys(a, b);
  }
  return 0;
}

BTree::Bytes BTree::KeyOf(const uint8_t* record) {
  return Bytes(record, record + Common::Be16(record) + 2u);
}

BTree::Bytes BTree::FirstKey(uint32_t n) {
  NodeBlock& node = GetNode(n);
  if (node.GetRecordCount() == 0) return {};
  return KeyOf(node.GetRecord(0));
}

BTree::Bytes BTree::IndexRecord(const Bytes& key, uint32_t child) const {
  uint8_t pointer[4];
  Common::PutBe32(pointer, child);
  Bytes record(CalcRecordSize(static_cast<uint32_t>(key.size()), 4));
  BuildRecord(record.data(), static_cast<uint32_t>(record.size()), key.data(), static_cast<uint32_t>(key.size()),
              pointer, 4);
  return record;
}

// Room for the record and its 2-byte offset entry.
bool BTree::Fits(const NodeBlock& node, size_t length) const {
  return static_cast<size_t>(node.GetFreeSpace()) >= length + 2;
}

// From the root down to `level`: at each index node the last record whose key
// is not above `key` (record 0 when every key is above it) names the child.
// Every node must be of the kind and height its place asks, hold records and
// name children inside the tree that the map marks used; heights fall by one
// each step, so the walk ends within the depth. At `level` the place is the
// first record whose key is not below `key`.
BTree::Place BTree::Locate(const uint8_t* key, uint16_t level) {
  const uint16_t depth = GetDepth();
  if (level < 1 || level > depth) ThrowInternalError(1, kSiteFile, "Internal error: Invalid btree level");
  uint32_t n = GetRootNode();
  for (uint16_t height = depth;; --height) {
    if (n == 0 || n >= node_count_ || !map_.IsNodeUsed(n)) Corrupt(2);
    NodeBlock& node = GetNode(n);
    const NodeDescriptorView d = node.GetNodeDescriptor();
    if (d.kind() != (height == 1 ? kLeafNode : kIndexNode) || d.height() != height || d.record_count() == 0)
      Corrupt(3);
    const uint16_t count = d.record_count();
    if (height == level) {
      uint16_t i = 0;
      while (i < count && Compare(node.GetRecord(i), key) < 0) ++i;
      return {n, i, i < count && Compare(node.GetRecord(i), key) == 0};
    }
    uint16_t child = 0;
    while (child + 1 < count && Compare(node.GetRecord(static_cast<uint16_t>(child + 1)), key) <= 0) ++child;
    const uint8_t* record = node.GetRecord(child);
    if (node.GetRecordLength(child) < PaddedKeySize(record) + 4) Corrupt(4);
    n = Common::Be32(record + PaddedKeySize(record));
  }
}

RecordPosition BTree::FindRecord(const uint8_t* key) {
  CheckConstructed();
  if (IsEmpty()) return {};
  const Place place = Locate(key, 1);
  if (!place.found) return {};
  return {place.node, place.index};
}

void BTree::InsertRecord(const uint8_t* key, uint32_t key_size, const uint8_t* data, uint32_t data_size) {
  CheckConstructed();
  if (key_size < 2 || key_size != Common::Be16(key) + 2u || Common::Be16(key) > MaxKeyLength(tree_))
    ThrowInternalError(10, kSiteFile, "Internal error: Invalid record key");
  // Any two records and an index record must share a node, so a split always succeeds.
  const uint32_t length = CalcRecordSize(key_size, data_size);
  if (length + 2 > (node_size_ - kNodeDescriptorSize - 2) / 2 || key_size + 6 > (node_size_ - kNodeDescriptorSize - 2) / 2)
    ThrowInternalError(11, kSiteFile, "Internal error: Invalid record");
  Bytes record(length);
  BuildRecord(record.data(), length, key, key_size, data, data_size);
  if (IsEmpty()) {
    const uint32_t n = AllocateNode(kLeafNode, 1);
    GetNode(n).AppendRecord(record.data(), static_cast<uint16_t>(length));
    SetHeader16(bth::kTreeDepth, 1);
    SetHeader32(bth::kRootNode, n);
    SetHeader32(bth::kFirstLeafNode, n);
    SetHeader32(bth::kLastLeafNode, n);
  } else {
    const Place place = Locate(key, 1);
    if (place.found) ThrowInternalError(12, kSiteFile, "Internal error: Record key already exists in BTree");
    PlaceRecord(1, place.node, place.index, record, FirstKey(place.node));
  }
  SetHeader32(bth::kLeafRecords, GetLeafRecordCount() + 1);
}

// Puts `record` before record i of node n (at its end when i is the count).
// `old_first` is n's first key before this change, so that a new first key
// can be carried into the parent.
void BTree::PlaceRecord(uint16_t level, uint32_t n, uint16_t i, const Bytes& record, const Bytes& old_first) {
  NodeBlock& node = GetNode(n);
  if (!Fits(node, record.size())) return SplitNode(level, n, i, record, old_first);
  const uint16_t length = static_cast<uint16_t>(record.size());
  if (i < node.GetRecordCount())
    node.InsertRecord(i, record.data(), length);
  else
    node.AppendRecord(record.data(), length);
  node.SetModified(true);
  if (i == 0 && !old_first.empty()) FixParentKey(n, level, old_first);
}

// Node n with `record` added at i does not fit: its records are shared
// between n and a new right sibling, cut where the two halves' bytes are
// closest. Then the parent learns n's new first key (when it changed) and the
// sibling's, or, for a root, a new root is grown over both.
void BTree::SplitNode(uint16_t level, uint32_t n, uint16_t i, const Bytes& record, const Bytes& old_first) {
  std::vector<Bytes> records;
  int8_t kind = 0;
  uint8_t height = 0;
  uint32_t back = 0, next = 0;
  {
    NodeBlock& node = GetNode(n);
    const NodeDescriptorView d = node.GetNodeDescriptor();
    kind = d.kind();
    height = d.height();
    back = d.backward_link();
    next = d.forward_link();
    for (uint16_t r = 0; r < node.GetRecordCount(); ++r)
      records.emplace_back(node.GetRecord(r), node.GetRecord(r) + node.GetRecordLength(r));
  }
  if (i > records.size()) Corrupt(20);
  records.insert(records.begin() + i, record);
  const uint32_t room = node_size_ - kNodeDescriptorSize - 2;  // the free-space offset entry
  uint64_t total = 0;
  for (const Bytes& r : records) total += r.size() + 2;
  size_t cut = 0;
  uint64_t left = 0, best = UINT64_MAX;
  for (size_t k = 1; k < records.size(); ++k) {
    left += records[k - 1].size() + 2;
    if (left > room || total - left > room) continue;
    const uint64_t gap = left > total - left ? 2 * left - total : total - 2 * left;
    if (gap < best) best = gap, cut = k;
  }
  if (cut == 0) ThrowInternalError(21, kSiteFile, "Internal error: Invalid record");
  {
    NodeBlock& node = GetNode(n);
    std::memset(node.GetBuffer(), 0, node_size_);
    node.InitDescriptor(kind, back, next, height);
    for (size_t k = 0; k < cut; ++k) node.AppendRecord(records[k].data(), static_cast<uint16_t>(records[k].size()));
    node.SetModified(true);
  }
  const bool was_root = n == GetRootNode();
  const uint32_t sibling = was_root ? AllocateRootSibling(n) : InsertNodeAfter(n);
  {
    NodeBlock& right = GetNode(sibling);
    for (size_t k = cut; k < records.size(); ++k)
      right.AppendRecord(records[k].data(), static_cast<uint16_t>(records[k].size()));
    right.SetModified(true);
  }
  if (was_root) return GrowRoot(n, sibling, level);
  if (i == 0 && !old_first.empty()) FixParentKey(n, level, old_first);
  InsertIndexRecord(static_cast<uint16_t>(level + 1), KeyOf(records[cut].data()), sibling);
}

// The root has no siblings: its new one is linked after it (for a leaf root
// it becomes the last leaf).
uint32_t BTree::AllocateRootSibling(uint32_t root) {
  const NodeDescriptorView d = GetNode(root).GetNodeDescriptor();
  if (d.forward_link() != 0 || d.backward_link() != 0) Corrupt(30);
  const int8_t kind = d.kind();
  const uint32_t n = AllocateNode(kind, d.height());
  NodeBlock& right = GetNode(n);
  Common::PutBe32(right.GetBuffer() + 4, root);
  right.SetModified(true);
  NodeBlock& left = GetNode(root);
  Common::PutBe32(left.GetBuffer(), n);
  left.SetModified(true);
  if (kind == kLeafNode) SetHeader32(bth::kLastLeafNode, n);
  return n;
}

void BTree::GrowRoot(uint32_t left, uint32_t right, uint16_t level) {
  if (GetDepth() >= kMaxTreeDepth) ThrowInternalError(31, kSiteFile, "Internal error: Invalid btree level");
  const Bytes left_record = IndexRecord(FirstKey(left), left);
  const Bytes right_record = IndexRecord(FirstKey(right), right);
  const uint32_t root = AllocateNode(kIndexNode, static_cast<uint8_t>(level + 1));
  NodeBlock& node = GetNode(root);
  node.AppendRecord(left_record.data(), static_cast<uint16_t>(left_record.size()));
  node.AppendRecord(right_record.data(), static_cast<uint16_t>(right_record.size()));
  node.SetModified(true);
  SetHeader32(bth::kRootNode, root);
  SetHeader16(bth::kTreeDepth, static_cast<uint16_t>(level + 1));
}

void BTree::InsertIndexRecord(uint16_t level, const Bytes& key, uint32_t child) {
  const Place place = Locate(key.data(), level);
  if (place.found) Corrupt(40);
  PlaceRecord(level, place.node, place.index, IndexRecord(key, child), FirstKey(place.node));
}

// Node n at `level` has a new first key; its index record, found by the old
// key, takes it. A first record of the parent changing in turn climbs on.
void BTree::FixParentKey(uint32_t n, uint16_t level, const Bytes& old_first) {
  if (n == GetRootNode()) return;
  const Bytes key = FirstKey(n);
  if (key.empty()) Corrupt(50);
  const Place place = Locate(old_first.data(), static_cast<uint16_t>(level + 1));
  const Bytes parent_first = FirstKey(place.node);
  {
    NodeBlock& parent = GetNode(place.node);
    if (!place.found) Corrupt(51);
    const uint8_t* record = parent.GetRecord(place.index);
    if (Common::Be32(record + PaddedKeySize(record)) != n) Corrupt(52);
    parent.RemoveRecord(place.index);
  }
  PlaceRecord(static_cast<uint16_t>(level + 1), place.node, place.index, IndexRecord(key, n),
              place.index == 0 ? parent_first : Bytes());
}

void BTree::RemoveRecord(const uint8_t* key) {
  CheckConstructed();
  if (IsEmpty()) ThrowInternalError(60, kSiteFile, "Internal error: Invalid record key");
  const Place place = Locate(key, 1);
  if (!place.found) ThrowInternalError(61, kSiteFile, "Internal error: Invalid record key");
  if (GetLeafRecordCount() == 0) ThrowInternalError(62, kSiteFile, "Internal error: Invalid record");
  const Bytes old_first = FirstKey(place.node);
  uint16_t left = 0;
  {
    NodeBlock& node = GetNode(place.node);
    node.RemoveRecord(place.index);
    left = node.GetRecordCount();
  }
  SetHeader32(bth::kLeafRecords, GetLeafRecordCount() - 1);
  if (left != 0) {
    if (place.index == 0) FixParentKey(place.node, 1, old_first);
  } else {
    RemoveEmptyNode(place.node, 1, old_first);
  }
  CollapseRoot();
}

void BTree::ReplaceRecord(const uint8_t* key, uint32_t key_size, const uint8_t* data, uint32_t data_size) {
  CheckConstructed();
  const RecordPosition at = FindRecord(key);
  if (at.IsNull()) ThrowInternalError(90, kSiteFile, "Internal error: Invalid record key");
  {
    NodeBlock& node = GetNode(at.node);
    uint8_t* record = node.GetRecord(at.index);
    if (node.GetRecordLength(at.index) == CalcRecordSize(key_size, data_size) && key_size == Common::Be16(key) + 2u) {
      BuildRecord(record, node.GetRecordLength(at.index), key, key_size, data, data_size);
      node.SetModified(true);
      return;
    }
  }
  RemoveRecord(key);
  InsertRecord(key, key_size, data, data_size);
}

// Node n at `level` lost its last record: it is freed and its index record
// removed from the parent, which may empty in turn. An emptied root leaves an
// empty tree.
void BTree::RemoveEmptyNode(uint32_t n, uint16_t level, const Bytes& old_first) {
  if (n == GetRootNode()) {
    FreeNode(n);
    SetHeader16(bth::kTreeDepth, 0);
    SetHeader32(bth::kRootNode, 0);
    SetHeader32(bth::kFirstLeafNode, 0);
    SetHeader32(bth::kLastLeafNode, 0);
    return;
  }
  const Place place = Locate(old_first.data(), static_cast<uint16_t>(level + 1));
  if (!place.found) Corrupt(70);
  FreeNode(n);
  const Bytes parent_first = FirstKey(place.node);
  uint16_t left = 0;
  {
    NodeBlock& parent = GetNode(place.node);
    const uint8_t* record = parent.GetRecord(place.index);
    if (Common::Be32(record + PaddedKeySize(record)) != n) Corrupt(71);
    parent.RemoveRecord(place.index);
    left = parent.GetRecordCount();
  }
  if (left == 0) return RemoveEmptyNode(place.node, static_cast<uint16_t>(level + 1), parent_first);
  if (place.index == 0) FixParentKey(place.node, static_cast<uint16_t>(level + 1), parent_first);
}

// A root index node with a single child gives way to that child.
void BTree::CollapseRoot() {
  while (GetDepth() > 1) {
    const uint32_t root = GetRootNode();
    uint32_t child = 0;
    {
      NodeBlock& node = GetNode(root);
      if (node.GetRecordCount() != 1) return;
      const uint8_t* record = node.GetRecord(0);
      child = Common::Be32(record + PaddedKeySize(record));
      if (child == 0 || child >= node_count_) Corrupt(80);
      node.RemoveRecord(0);
    }
    FreeNode(root);
    SetHeader32(bth::kRootNode, child);
    SetHeader16(bth::kTreeDepth, static_cast<uint16_t>(GetDepth() - 1));
  }
}

}  // namespace hfsplus
}  // namespace resizer
