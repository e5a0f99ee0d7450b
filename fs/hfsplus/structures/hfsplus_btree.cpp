// HFS+ B-tree engine: opening and header checks, the node map load and write-back, node access, allocation, linking and freeing.
#include "fs/hfsplus/structures/hfsplus_btree.h"

#include "engine/engine_errors.h"

#include <cstring>

namespace resizer {
namespace hfsplus {

namespace {
constexpr unsigned kSiteFile = 0x70100007;

[[noreturn]] void Corrupt(unsigned site) {
  ThrowInternalError(site, kSiteFile, "Internal error: BTree node content is corrupted");
}

void SetLinks(NodeBlock& node, uint32_t backward, uint32_t forward) {
  Common::PutBe32(node.GetBuffer(), forward);
  Common::PutBe32(node.GetBuffer() + 4, backward);
  node.SetModified(true);
}

// The length of a map node's map record: what the node holds behind its
// descriptor, the offsets of the record and of the free space, and two spare bytes.
uint32_t MapNodeRecordLength(uint32_t node_size) { return node_size - 20; }
}  // namespace

BTree::BTree(BTreeNodeIo& io, TreeKind tree, uint32_t node_size, uint8_t cache_capacity)
    : io_(io), tree_(tree), node_size_(node_size), cache_(cache_capacity, node_size),
      header_buffer_(node_size, 0), header_(node_size) {
  if (node_size < kMinNodeSize || node_size > kMaxNodeSize || (node_size & (node_size - 1)) != 0)
    ThrowInternalError(1, kSiteFile, "Internal error: Invalid node size");
}

BTree::~BTree() { header_.ReleaseBuffer(); }

void BTree::CheckConstructed() const {
  if (cache_.IsNotConstructed()) ThrowInternalError(3, kSiteFile, "Internal error: Nodes cache is not constructed");
}

uint8_t* BTree::HeaderRecord() const { return header_.GetRecord(0); }
void BTree::SetHeader16(size_t offset, uint16_t v) {
  Common::PutBe16(HeaderRecord() + offset, v);
  header_.SetModified(true);
}
void BTree::SetHeader32(size_t offset, uint32_t v) {
  Common::PutBe32(HeaderRecord() + offset, v);
  header_.SetModified(true);
}
uint16_t BTree::GetDepth() const { return BTreeHeaderView(HeaderRecord()).tree_depth(); }
uint32_t BTree::GetRootNode() const { return BTreeHeaderView(HeaderRecord()).root_node(); }
uint32_t BTree::GetLeafRecordCount() const { return BTreeHeaderView(HeaderRecord()).leaf_records(); }
uint32_t BTree::GetFirstLeafNode() const { return BTreeHeaderView(HeaderRecord()).first_leaf_node(); }
uint32_t BTree::GetLastLeafNode() const { return BTreeHeaderView(HeaderRecord()).last_leaf_node(); }
uint32_t BTree::GetFreeNodeCount() const { return BTreeHeaderView(HeaderRecord()).free_nodes(); }

// Checks, in order: node 0 is a header node of three records whose header
// record is whole; its node size is ours; the total node count is at least 1
// and within the file; the free count within the total; the depth within
// kMaxTreeDepth and zero exactly when there is no root; root, first and last
// leaf within the total; an empty tree counts no leaves or leaf records.
void BTree::ValidateHeader() {
  ValidateNode(header_buffer_.data(), node_size_, tree_);
  const NodeDescriptorView d(header_buffer_.data());
  if (d.kind() != kHeaderNode || d.record_count() < 3) Corrupt(10);
  header_.SetLoaded();
  if (header_.GetRecordLength(0) < kHeaderRecordSize) Corrupt(11);
  const BTreeHeaderView h(HeaderRecord());
  if (h.node_size() != node_size_) Corrupt(12);
  if (h.total_nodes() == 0 || h.total_nodes() > io_.GetNodeCapacity()) Corrupt(13);
  if (h.free_nodes() >= h.total_nodes()) Corrupt(14);
  if (h.tree_depth() > kMaxTreeDepth || (h.tree_depth() == 0) != (h.root_node() == 0)) Corrupt(15);
  if (h.root_node() >= h.total_nodes() || h.first_leaf_node() >= h.total_nodes() ||
      h.last_leaf_node() >= h.total_nodes())
    Corrupt(16);
  if (h.root_node() == 0 && (h.first_leaf_node() != 0 || h.last_leaf_node() != 0 || h.leaf_records() != 0))
    Corrupt(17);
  if (h.root_node() != 0 && (h.first_leaf_node() == 0 || h.last_leaf_node() == 0)) Corrupt(18);
}

void BTree::Open() {
  header_.ReleaseBuffer();
  header_.SetBuffer(header_buffer_.data());
  io_.ReadNode(0, header_buffer_.data(), node_size_);
  ValidateHeader();
  compare_type_ = BTreeHeaderView(HeaderRecord()).key_compare_type();
  node_count_ = BTreeHeaderView(HeaderRecord()).total_nodes();
  cache_.Allocate(node_count_);
  ReadNodeMap();
}

// Header map record first, then the map nodes along the header's forward
// link. The chain is bounded by the node count and a revisited node ends it
// as corrupt, so a cycle cannot loop. The map must cover every node and mark
// the header used.
void BTree::ReadNodeMap() {
  const HeaderNodeView view(header_);
  map_ = BTreeMap();
  map_.AddMapRecord(view.GetMapRecord(), view.GetMapRecordLength(), 0);
  std::vector<bool> seen(node_count_, false);
  seen[0] = true;
  for (uint32_t m = header_.GetForwardLink(); m != 0;) {
    if (m >= node_count_ || seen[m]) Corrupt(20);
    seen[m] = true;
    NodeBlock& node = GetNode(m);
    if (node.GetNodeDescriptor().kind() != kMapNode || node.GetRecordCount() < 1)
      ThrowInternalError(21, kSiteFile, "Internal error: BTree node descriptor is corrupted");
    const MapNodeView map_view(node);
    map_.AddMapRecord(map_view.GetMapRecord(), map_view.GetMapRecordLength(), m);
    m = node.GetForwardLink();
  }
  if (map_.GetBitCount() < node_count_ || !map_.IsNodeUsed(0)) Corrupt(22);
  map_.SetChanged(false);
}

NodeBlock& BTree::GetNode(uint32_t n) {
  CheckConstructed();
  if (n >= node_count_) ThrowInternalError(30, kSiteFile, "Internal error: Invalid node number");
  if (n == 0) return header_;
  if (cache_.IsNotCached(n) && cache_.IsFull()) FlushNodes();
  NodeBlock* node = cache_.LoadNode(n);
  if (node == nullptr) ThrowInternalError(31, kSiteFile, "Internal error: Node object is not constructed");
  if (node->IsBufferNotSet()) ThrowInternalError(32, kSiteFile, "Internal error: BTree node buffer is not set");
  if (node->IsNotLoaded()) {
    io_.ReadNode(n, node->GetBuffer(), node_size_);
    ValidateNode(node->GetBuffer(), node_size_, tree_);
    node->SetLoaded();
  }
  return *node;
}

// A free node about to be initialised: given a buffer, never read.
NodeBlock& BTree::GetNodeForInit(uint32_t n) {
  if (n == 0 || n >= node_count_) ThrowInternalError(33, kSiteFile, "Internal error: Invalid node number");
  if (cache_.IsNotCached(n) && cache_.IsFull()) FlushNodes();
  NodeBlock* node = cache_.LoadNode(n);
  if (node == nullptr) ThrowInternalError(34, kSiteFile, "Internal error: Node object is not constructed");
  std::memset(node->GetBuffer(), 0, node_size_);
  return *node;
}

void BTree::ExtendTree() {
  const uint32_t capacity = io_.ExtendTree(node_count_);
  if (capacity <= node_count_) ThrowInternalError(40, kSiteFile, "Internal error: Cannot extend BTree");
  const uint32_t added = capacity - node_count_;
  cache_.Grow(capacity);
  node_count_ = capacity;
  SetHeader32(bth::kTotalNodes, capacity);
  SetHeader32(bth::kFreeNodes, GetFreeNodeCount() + added);
}

// Before a node past the map's reach could be needed, the map's last free bit
// goes to a new map node, which extends the map.
void BTree::EnsureMapRoom() {
  if (map_.GetBitCount() >= node_count_) return;
  const uint32_t limit = static_cast<uint32_t>(map_.GetBitCount());
  const uint32_t first = map_.FindFreeNode(1, limit);
  if (first != 0xFFFFFFFFu && map_.FindFreeNode(first + 1, limit) != 0xFFFFFFFFu) return;
  if (first == 0xFFFFFFFFu) ThrowInternalError(41, kSiteFile, "Internal error: Invalid node number");
  AllocateNode(kMapNode, 0);
}

uint32_t BTree::AllocateNode(int8_t kind, uint8_t height) {
  CheckConstructed();
  if (kind == kHeaderNode || kind < kLeafNode || kind > kMapNode)
    ThrowInternalError(42, kSiteFile, "Internal error: Invalid node kind");
  while (GetFreeNodeCount() < 2) ExtendTree();
  if (kind != kMapNode) EnsureMapRoom();
  const uint32_t n = map_.FindFreeNode(1, node_count_);
  if (n == 0xFFFFFFFFu) ThrowInternalError(43, kSiteFile, "Internal error: Invalid node number");
  NodeBlock& node = GetNodeForInit(n);
  node.InitDescriptor(kind, 0, 0, height);
  node.SetModified(true);
  if (kind == kMapNode) {
    const Bytes zeros(MapNodeRecordLength(node_size_), 0);
    node.AppendRecord(zeros.data(), static_cast<uint16_t>(zeros.size()));
    const uint32_t last_map = map_.GetMapNodes().back();
    map_.AddMapRecord(nullptr, static_cast<uint32_t>(zeros.size()), n);
    NodeBlock& previous = GetNode(last_map);
    Common::PutBe32(previous.GetBuffer(), n);
    previous.SetModified(true);
  }
  map_.MarkNode(n, true);
  SetHeader32(bth::kFreeNodes, GetFreeNodeCount() - 1);
  return n;
}

uint32_t BTree::InsertNodeAfter(uint32_t m) {
  CheckConstructed();
  if (m == 0 || m >= node_count_ || !map_.IsNodeUsed(m))
    ThrowInternalError(50, kSiteFile, "Internal error: Invalid node number");
  const NodeDescriptorView d = GetNode(m).GetNodeDescriptor();
  const int8_t kind = d.kind();
  const uint8_t height = d.height();
  const uint32_t next = d.forward_link();
  if (kind != kLeafNode && kind != kIndexNode)
    ThrowInternalError(51, kSiteFile, "Internal error: BTree node descriptor is corrupted");
  if (kind == kLeafNode && next == 0 && GetLastLeafNode() != m) Corrupt(52);
  const uint32_t n = AllocateNode(kind, height);
  if (next != 0) {
    if (next >= node_count_) Corrupt(53);
    NodeBlock& s = GetNode(next);
    if (s.GetNodeDescriptor().backward_link() != m) Corrupt(54);
    SetLinks(s, n, s.GetForwardLink());
  }
  SetLinks(GetNode(n), m, next);
  NodeBlock& x = GetNode(m);
  SetLinks(x, x.GetNodeDescriptor().backward_link(), n);
  if (kind == kLeafNode && next == 0) SetHeader32(bth::kLastLeafNode, n);
  return n;
}

void BTree::FreeNode(uint32_t n) {
  CheckConstructed();
  if (n == 0 || n >= node_count_) ThrowInternalError(60, kSiteFile, "Internal error: Invalid node number");
  if (!map_.IsNodeUsed(n)) return;
  const NodeDescriptorView d = GetNode(n).GetNodeDescriptor();
  if (d.record_count() != 0) ThrowInternalError(61, kSiteFile, "Internal error: Node has some records yet");
  const bool leaf = d.kind() == kLeafNode;
  const uint32_t back = d.backward_link(), next = d.forward_link();
  if (back >= node_count_ || next >= node_count_) Corrupt(62);
  if (back != 0) {
    NodeBlock& b = GetNode(back);
    if (b.GetForwardLink() != n) Corrupt(63);
    SetLinks(b, b.GetNodeDescriptor().backward_link(), next);
  } else if (leaf) {
    if (GetFirstLeafNode() != n) Corrupt(64);
    SetHeader32(bth::kFirstLeafNode, next);
  }
  if (next != 0) {
    NodeBlock& f = GetNode(next);
    if (f.GetNodeDescriptor().backward_link() != n) Corrupt(65);
    SetLinks(f, back, f.GetForwardLink());
  } else if (leaf) {
    if (GetLastLeafNode() != n) Corrupt(66);
    SetHeader32(bth::kLastLeafNode, back);
  }
  SetHeader32(bth::kFreeNodes, GetFreeNodeCount() + 1);
  map_.MarkNode(n, false);
  NodeBlock& node = GetNode(n);
  std::memset(node.GetBuffer(), 0, node_size_);
  node.SetModified(true);
}

// Map records first (into cached map nodes, or read-patch-write for the
// others), then every modified cached node, then the header.
void BTree::FlushNodes() {
  CheckConstructed();
  if (map_.IsChanged()) {
    const std::vector<uint32_t>& nodes = map_.GetMapNodes();
    for (uint32_t i = 0; i < nodes.size(); ++i) {
      if (nodes[i] == 0) {
        map_.StoreMapRecord(i, header_.GetRecord(2), header_.GetRecordLength(2));
        header_.SetModified(true);
      } else if (!cache_.IsNotCached(nodes[i]) && !cache_.GetSlot(nodes[i])->IsNotLoaded()) {
        NodeBlock& node = *cache_.GetSlot(nodes[i]);
        map_.StoreMapRecord(i, node.GetRecord(0), node.GetRecordLength(0));
        node.SetModified(true);
      } else {
        Bytes buffer(node_size_);
        io_.ReadNode(nodes[i], buffer.data(), node_size_);
        ValidateNode(buffer.data(), node_size_, tree_);
        const uint32_t length = Common::Be16(buffer.data() + node_size_ - 4) - kNodeDescriptorSize;
        map_.StoreMapRecord(i, buffer.data() + kNodeDescriptorSize, length);
        io_.WriteNode(nodes[i], buffer.data(), node_size_);
      }
    }
    map_.SetChanged(false);
  }
  for (uint32_t i = 0; i < cache_.GetUsedEntryCount(); ++i) {
    uint32_t n = 0;
    NodeBlock* node = cache_.GetEntryNode(i, n);
    if (!node->IsModified() || node->IsBufferNotSet()) continue;
    io_.WriteNode(n, node->GetBuffer(), node_size_);
    node->SetModified(false);
  }
  if (header_.IsModified()) {
    io_.WriteNode(0, header_buffer_.data(), node_size_);
    header_.SetModified(false);
  }
}

}  // namespace hfsplus
}  // namespace resizer
