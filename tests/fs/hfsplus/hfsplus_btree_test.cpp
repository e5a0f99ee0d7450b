// HFS+ B-tree engine tests: the nodes cache rule, the node map, engine edges, bad trees and a randomized run against std::map.
#include "fs/hfsplus/structures/hfsplus_btree.h"

#include "foundation/common/byte_order.h"
#include "tests/fs/hfsplus/hfsplus_error_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace resizer {
namespace hfsplus {
namespace {

using hfsplus_test::ErrorTextOf;
using Bytes = std::vector<uint8_t>;

// Most of the damage cases below expect this text; damage that a node's descriptor shows raises a
// different one.
constexpr const char* kCorrupt = "Internal error: BTree node content is corrupted";

// ---- nodes cache ----

std::vector<uint32_t> EntryNodes(const NodesCache& cache) {
  // Entry 0 comes first in the result, so a test sees the order of the entries as well as which
  // nodes are cached.
  std::vector<uint32_t> nodes;
  for (uint32_t i = 0; i < cache.GetUsedEntryCount(); ++i) {
    uint32_t n = 0;
    cache.GetEntryNode(i, n);
    nodes.push_back(n);
  }
  return nodes;
}

TEST(HfsPlusNodesCache, TranspositionRuleFillsSwapsAndEvictsEntryZero) {
  NodesCache cache(3, 512);
  cache.Allocate(16);
  // Misses fill the entries in load order, which gives {5, 6} with one of the three buffers still
  // unused.
  for (uint32_t n : {5u, 6u}) cache.LoadNode(n);
  EXPECT_FALSE(cache.IsFull());
  cache.LoadNode(6);  // filling phase: a hit moves one place toward the front
  EXPECT_EQ(EntryNodes(cache), (std::vector<uint32_t>{6, 5}));
  // Node 6 is already at entry 0 and has no place to move to. The load of 5 then swaps it forward,
  // so the pair ends as {5, 6}.
  cache.LoadNode(6);
  cache.LoadNode(5);
  EXPECT_EQ(EntryNodes(cache), (std::vector<uint32_t>{5, 6}));
  // The third node takes the last buffer and the entries are {5, 6, 7}. From here on a hit moves a
  // node the other way.
  cache.LoadNode(7);
  EXPECT_TRUE(cache.IsFull());
  cache.LoadNode(6);  // full phase: a hit moves one place toward the end
  EXPECT_EQ(EntryNodes(cache), (std::vector<uint32_t>{5, 7, 6}));
  cache.LoadNode(9);  // a miss takes entry 0's buffer
  EXPECT_EQ(EntryNodes(cache), (std::vector<uint32_t>{9, 7, 6}));
  // Node 5 sat in entry 0 and lost its buffer to node 9. Node 9's slot still counts as not loaded:
  // LoadNode only arranges the buffer, and the content has to be filled in separately.
  EXPECT_TRUE(cache.GetSlot(5)->IsBufferNotSet());
  EXPECT_TRUE(cache.IsNotCached(5));
  EXPECT_TRUE(cache.GetSlot(9)->IsNotLoaded());
}

TEST(HfsPlusNodesCache, RefusalsLeaveTheCacheAsItWas) {
  EXPECT_EQ(ErrorTextOf([] { NodesCache cache(0, 512); }), "Internal error: Cannot create nodes cache");
  NodesCache cache(2, 512);
  EXPECT_TRUE(cache.IsNotConstructed());
  cache.Allocate(8);
  cache.LoadNode(1);
  cache.LoadNode(2);
  // Node 1 holds entry 0, the one a miss would take. Its changes have not been written back, so
  // the load of node 3 must fail instead of dropping them.
  cache.GetSlot(1)->SetModified(true);
  EXPECT_EQ(ErrorTextOf([&] { cache.LoadNode(3); }), "Internal error: Node in cache is modified yet");
  EXPECT_EQ(EntryNodes(cache), (std::vector<uint32_t>{1, 2}));
  // Eight slots serve nodes 0 to 7, so 8 is the first number outside the table.
  EXPECT_EQ(ErrorTextOf([&] { cache.LoadNode(8); }), "Internal error: Index of the node in cache is out of order");
  // The table has 8 slots now, so 8 and 7 are the two sides of the limit that Grow keeps.
  EXPECT_EQ(ErrorTextOf([&] { cache.Grow(8); }), "");
  EXPECT_EQ(ErrorTextOf([&] { cache.Grow(7); }), "Internal error: Nodes cache must increase only");
  cache.Grow(12);
  EXPECT_EQ(cache.GetSlotCount(), 12u);
  EXPECT_NE(cache.GetSlot(11), nullptr);
  EXPECT_FALSE(cache.GetSlot(1)->IsBufferNotSet());  // grown tables keep the lent buffers
}

// ---- node map ----

TEST(HfsPlusBTreeMap, RecordsLoadWithReversedBitsAndStoreBack) {
  // On disk the highest bit of a byte stands for its lowest node, so 0x80 marks node 0 alone and
  // leaves nodes 1 to 7 free.
  BTreeMap small;
  const uint8_t first = 0x80;
  small.AddMapRecord(&first, 1, 0);
  EXPECT_EQ(small.GetBitCount(), 8u);
  for (uint32_t n = 0; n < 8; ++n) EXPECT_EQ(small.IsNodeUsed(n), n == 0) << n;
  EXPECT_FALSE(small.IsLastNodeUsed());

  BTreeMap map;
  // 256 bytes carry 2048 bits, nodes 0 to 2047, and the lowest bit of the last byte belongs to
  // node 2047.
  Bytes header(256, 0xFF);
  header[255] = 0xFE;  // node 2047 free
  map.AddMapRecord(header.data(), 256, 0);
  EXPECT_EQ(map.GetBitCount(), 2048u);
  EXPECT_EQ(map.GetMapNodes(), (std::vector<uint32_t>{0}));
  // The upper bound is exclusive: a search up to 2047 does not look at node 2047 and returns
  // 0xFFFFFFFF for nothing found. A bound beyond the map, such as 5000, is cut to the bits that
  // exist.
  EXPECT_EQ(map.FindFreeNode(0, 2047), 0xFFFFFFFFu);
  EXPECT_EQ(map.FindFreeNode(0, 5000), 2047u);
  map.MarkNode(2047, true);
  EXPECT_TRUE(map.IsLastNodeUsed());
  EXPECT_TRUE(map.IsChanged());
  // Clears a bit inside the record, so that the store below has to turn the bit order back as well
  // as write a changed byte.
  map.MarkNode(9, false);
  Bytes stored(256);
  map.StoreMapRecord(0, stored.data(), 256);
  EXPECT_EQ(stored[1], 0xBF);  // node 9 is bit 6 of byte 1 on disk
  EXPECT_EQ(stored[255], 0xFF);
  EXPECT_EQ(ErrorTextOf([&] { map.MarkNode(2048, true); }), "Internal error: invalid bitmap index");
}

// ---- an in-memory tree file ----

class MemoryNodeIo : public BTreeNodeIo {
 public:
  // The file is one zero-filled block of memory with the nodes back to back. Copying the object
  // copies the whole file, which the damage test uses to start each round from the same tree.
  MemoryNodeIo(uint32_t node_size, uint32_t nodes, uint32_t clump_nodes)
      : node_size_(node_size), clump_nodes_(clump_nodes), file_(static_cast<size_t>(node_size) * nodes, 0) {}
  // Derived from the file size, so it follows each extension without a counter of its own.
  uint32_t GetNodeCapacity() const override { return static_cast<uint32_t>(file_.size() / node_size_); }
  void ReadNode(uint32_t node, uint8_t* buffer, uint32_t size) override {
    // A fatal assertion returns from this function only. The test is marked as failed, but the
    // tree carries on with a buffer that was not filled.
    ASSERT_LT(node, GetNodeCapacity());
    std::memcpy(buffer, Node(node), size);
  }
  void WriteNode(uint32_t node, const uint8_t* buffer, uint32_t size) override {
    ASSERT_LT(node, GetNodeCapacity());
    std::memcpy(Node(node), buffer, size);
  }
  uint32_t ExtendTree(uint32_t node_count) override {
    // A clump smaller than a node still grows the file by one node.
    const uint32_t added = std::max<uint32_t>(clump_nodes_, 1);
    // The new size is counted from the caller's node_count: ExtendTree(4) with a clump of 0 gives
    // 5 nodes. The resize may move the storage, so pointers taken from Node() earlier must not be
    // used afterwards.
    file_.resize(static_cast<size_t>(node_count + added) * node_size_, 0);
    ++extensions;
    return node_count + added;
  }
  uint8_t* Node(uint32_t n) { return file_.data() + static_cast<size_t>(n) * node_size_; }

  // Counts the calls of ExtendTree, so a test can tell that the tree really asked for more room.
  int extensions = 0;

 private:
  uint32_t node_size_;
  uint32_t clump_nodes_;
  Bytes file_;
};

// The offset table runs backward from the end of the node: in a 512-byte node entry 0 is at byte
// 510, entry 1 at 508 and entry 3 at 504.
void PutOffset(uint8_t* node, uint32_t node_size, uint32_t entry, uint16_t value) {
  Common::PutBe16(node + node_size - 2 * (entry + 1), value);
}

// An empty extents tree: header node with header, user and map records; the
// map record holds map_bytes (node size - 256 for the full header node).
void FormatEmptyTree(MemoryNodeIo& io, uint32_t node_size, uint32_t total, uint32_t map_bytes,
                     uint16_t max_key_length = kExtentsKeyLength, uint8_t compare_type = 0) {
  uint8_t* h = io.Node(0);
  // Zeroing first leaves the links, the depth, the root and the leaf fields at 0, which is how an
  // empty tree reads.
  std::memset(h, 0, node_size);
  h[8] = static_cast<uint8_t>(kHeaderNode);
  Common::PutBe16(h + 10, 3);
  PutOffset(h, node_size, 0, 14);
  PutOffset(h, node_size, 1, 120);
  PutOffset(h, node_size, 2, 248);
  // Three records need a fourth offset, the start of the free space. With 512-byte nodes and 256
  // map bytes it is 504, exactly where the offset table begins, so the header node is full.
  PutOffset(h, node_size, 3, static_cast<uint16_t>(248 + map_bytes));
  uint8_t* r = h + 14;
  Common::PutBe16(r + bth::kNodeSize, static_cast<uint16_t>(node_size));
  Common::PutBe16(r + bth::kMaxKeyLength, max_key_length);
  r[bth::kKeyCompareType] = compare_type;
  Common::PutBe32(r + bth::kTotalNodes, total);
  // The header node is the only one in use, which the 0x80 in the first map byte below records as
  // well.
  Common::PutBe32(r + bth::kFreeNodes, total - 1);
  r[bth::kBTreeType] = 0;
  h[248] = 0x80;
}

Bytes ExtentsKey(uint32_t file_id, uint32_t start) {
  // Each key is for the data fork, so the keys sort by file id first and then by start block.
  const ExtentsOverflowFileKey key(kDataFork, file_id, start);
  return Bytes(key.bytes(), key.bytes() + key.size());
}

Bytes ExtentsData(uint32_t seed) {
  Bytes data(kExtentRecordSize);
  // A pattern that the seed alone determines, so a record that ends up under the wrong key usually
  // shows. Only the low byte is kept: seeds 256 apart give the same data.
  for (uint32_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(seed * 31 + i);
  return data;
}

void Insert(BTree& tree, uint32_t file_id, uint32_t start) {
  // The seed must stay the same as in TreeFixture::Add, which puts the expected bytes into the
  // model.
  const Bytes key = ExtentsKey(file_id, start), data = ExtentsData(file_id ^ start);
  tree.InsertRecord(key.data(), static_cast<uint32_t>(key.size()), data.data(), static_cast<uint32_t>(data.size()));
}

uint32_t ChildOf(const NodeBlock& node, uint16_t i) {
  // An index record is a key, padded to an even size, followed by the child's node number. For the
  // 12-byte extents keys the number is at byte 12 of the record.
  return Common::Be32(node.GetRecord(i) + PaddedKeySize(node.GetRecord(i)));
}

// The leaf records a tree must hold, in key order: key bytes and data bytes.
using Leaves = std::vector<std::pair<Bytes, Bytes>>;

// The model sorts by file id and then start, the order of the extents keys for a single fork, so
// its iteration order is the expected leaf order.
Leaves LeavesOf(const std::map<std::pair<uint32_t, uint32_t>, Bytes>& model) {
  Leaves leaves;
  for (const auto& [key, data] : model) leaves.emplace_back(ExtentsKey(key.first, key.second), data);
  return leaves;
}

// Reads the tree as written to the file and checks it whole: every node
// passes the validator; along each level the links run both ways, heights and
// kinds fit, keys rise strictly and the nodes are exactly the children of the
// level above in order, each index key its child's first key; the leaves hold
// exactly `model`; the header's depth, root, leaf count, first and last leaf,
// total and free counts and the node map agree with what is reachable.
void ExpectTreeMatches(MemoryNodeIo& io, uint32_t node_size, TreeKind kind, const Leaves& model) {
  const auto compare = kind == TreeKind::kExtents ? CompareExtentsKeys : CompareCatalogKeysBinary;
  const BTreeHeaderView h(io.Node(0) + 14);
  const uint32_t total = h.total_nodes();
  ASSERT_EQ(total, io.GetNodeCapacity());
  // Node 0 counts as used from the start. Map nodes join the same set before the tree is walked,
  // so a node that serves both as map and as tree node fails the check.
  std::set<uint32_t> used = {0};
  // the map chain
  Bytes map_bits;
  auto add_map = [&](const uint8_t* record, uint32_t length) { map_bits.insert(map_bits.end(), record, record + length); };
  // Entry 3 of the offset table, at node_size - 8, is where the header's map record ends. It
  // differs between tests: 504 for the full record, 250 for a two-byte one.
  const uint32_t header_map_end = Common::Be16(io.Node(0) + node_size - 8);
  add_map(io.Node(0) + 248, header_map_end - 248);
  for (uint32_t m = Common::Be32(io.Node(0)), steps = 0; m != 0; m = Common::Be32(io.Node(m)), ++steps) {
    // A chain that loops would never reach link 0; after as many steps as there are nodes it must
    // have repeated one.
    ASSERT_LT(steps, total);
    ASSERT_LT(m, total);
    ValidateNode(io.Node(m), node_size, kind);
    ASSERT_EQ(static_cast<int8_t>(io.Node(m)[8]), kMapNode);
    used.insert(m);
    // A map node holds one record, from byte 14 to the offset in entry 1. Appending the pieces in
    // chain order makes bit n of map_bits stand for node n.
    add_map(io.Node(m) + 14, Common::Be16(io.Node(m) + node_size - 4) - 14);
  }
  if (model.empty()) {
    EXPECT_EQ(h.tree_depth(), 0);
    EXPECT_EQ(h.root_node(), 0u);
    EXPECT_EQ(h.first_leaf_node(), 0u);
    EXPECT_EQ(h.last_leaf_node(), 0u);
  } else {
    // The walk goes down one level at a time. The children gathered from a level, left to right,
    // are the exact node sequence the next level must show through its links.
    std::vector<uint32_t> level_nodes = {h.root_node()};
    auto leaf = model.begin();
    for (int height = h.tree_depth(); height >= 1; --height) {
      std::vector<uint32_t> children;
      // Declared outside the loop over the nodes, so the first key of a node is also compared with
      // the last key of its left neighbour.
      Bytes previous_key;
      uint32_t back = 0;
      for (uint32_t k = 0; k < level_nodes.size(); ++k) {
        const uint32_t n = level_nodes[k];
        ASSERT_TRUE(n != 0 && n < total) << n;
        ASSERT_TRUE(used.insert(n).second) << "node " << n << " reached twice";
        uint8_t* bytes = io.Node(n);
        ValidateNode(bytes, node_size, kind);
        Bytes copy(bytes, bytes + node_size);
        NodeBlock node(node_size);  // released before its buffer goes
        node.SetBuffer(copy.data());
        // The bytes are copied in again after SetBuffer, so what the block reads does not depend
        // on what attaching the buffer does to its content.
        std::memcpy(copy.data(), bytes, node_size);
        node.SetLoaded();
        const NodeDescriptorView d = node.GetNodeDescriptor();
        ASSERT_EQ(d.kind(), height == 1 ? kLeafNode : kIndexNode) << n;
        ASSERT_EQ(d.height(), height) << n;
        ASSERT_GT(d.record_count(), 0) << n;
        EXPECT_EQ(d.backward_link(), back) << n;
        EXPECT_EQ(d.forward_link(), k + 1 < level_nodes.size() ? level_nodes[k + 1] : 0u) << n;
        back = n;
        for (uint16_t i = 0; i < d.record_count(); ++i) {
          const uint8_t* key = node.GetRecord(i);
          if (!previous_key.empty()) {
            ASSERT_LT(compare(previous_key.data(), key), 0) << n;
          }
          // The length field does not count its own two bytes. The padding stays out of the
          // comparison, and only PaddedKeySize below steps over it.
          const uint32_t key_size = Common::Be16(key) + 2u;
          previous_key.assign(key, key + key_size);
          if (height > 1) {
            const uint32_t child = ChildOf(node, i);
            ASSERT_TRUE(child != 0 && child < total);
            // The last two bytes of the child give the offset of its first record. The whole key
            // must match there, length field included, so a parent key left stale after an insert
            // or removal is caught.
            ASSERT_EQ(std::memcmp(io.Node(child) + Common::Be16(io.Node(child) + node_size - 2), key, key_size), 0)
                << "index key of child " << child;
            children.push_back(child);
          } else {
            // Stops before leaf is dereferenced past the end when the tree holds more records than
            // the model.
            ASSERT_NE(leaf, model.end());
            EXPECT_EQ(Bytes(key, key + key_size), leaf->first);
            const uint8_t* data = key + PaddedKeySize(key);
            EXPECT_EQ(Bytes(data, data + leaf->second.size()), leaf->second);
            ++leaf;
          }
        }
      }
      if (height == 1) {
        EXPECT_EQ(h.first_leaf_node(), level_nodes.front());
        EXPECT_EQ(h.last_leaf_node(), level_nodes.back());
      }
      level_nodes = children;
    }
    // Extra records fail inside the loop; this catches the opposite, model records that the tree
    // lacks.
    EXPECT_EQ(leaf, model.end());
  }
  EXPECT_EQ(h.leaf_records(), model.size());
  // Must hold before the loop below, which would otherwise read past the end of map_bits.
  ASSERT_GE(map_bits.size() * 8, total);
  // Node n is bit 7 - n % 8 of byte n / 8, so node 9 is bit 6 of byte 1. The comparison works both
  // ways: it finds reachable nodes marked free and unreachable ones marked used.
  for (uint32_t n = 0; n < total; ++n)
    ASSERT_EQ((map_bits[n / 8] >> (7 - n % 8) & 1) != 0, used.count(n) != 0) << "map bit of node " << n;
  EXPECT_EQ(h.free_nodes(), total - used.size());
}

struct TreeFixture {
  explicit TreeFixture(uint32_t total = 8, uint32_t clump = 4, uint32_t map_bytes = 512 - 256, uint8_t capacity = 8)
      : io(512, total, clump) {
    // The file must be formatted before Open, which reads the header node and the map from it.
    FormatEmptyTree(io, 512, total, map_bytes);
    tree = std::make_unique<BTree>(io, TreeKind::kExtents, 512, capacity);
    tree->Open();
  }
  void Check() {
    // ExpectTreeMatches reads the file and not the cache, so changed nodes have to be written out
    // first.
    tree->FlushNodes();
    ExpectTreeMatches(io, 512, TreeKind::kExtents, LeavesOf(model));
  }
  void Add(uint32_t id, uint32_t start) {
    Insert(*tree, id, start);
    model[{id, start}] = ExtentsData(id ^ start);
  }
  void Remove(uint32_t id, uint32_t start) {
    const Bytes key = ExtentsKey(id, start);
    tree->RemoveRecord(key.data());
    model.erase({id, start});
  }
  // Declared before tree, so it is destroyed after it: the tree works on this object by reference.
  MemoryNodeIo io;
  std::unique_ptr<BTree> tree;
  std::map<std::pair<uint32_t, uint32_t>, Bytes> model;
};

// 512-byte nodes hold six 78-byte extents records.
TEST(HfsPlusBTree, FirstInsertMakesOneLeafRootAndRemovingItEmptiesTheTree) {
  TreeFixture t;
  t.Add(20, 0);
  EXPECT_EQ(t.tree->GetDepth(), 1);
  EXPECT_EQ(t.tree->GetRootNode(), t.tree->GetFirstLeafNode());
  EXPECT_EQ(t.tree->GetRootNode(), t.tree->GetLastLeafNode());
  EXPECT_EQ(t.tree->GetLeafRecordCount(), 1u);
  t.Check();
  const RecordPosition at = t.tree->FindRecord(ExtentsKey(20, 0).data());
  EXPECT_EQ(at.node, t.tree->GetRootNode());
  EXPECT_EQ(at.index, 0);
  // A lookup of a key that is not there returns a null position, while removing such a key raises
  // an error.
  EXPECT_TRUE(t.tree->FindRecord(ExtentsKey(20, 1).data()).IsNull());
  t.Remove(20, 0);
  EXPECT_TRUE(t.tree->IsEmpty());
  t.Check();
}

TEST(HfsPlusBTree, FullRootLeafSplitsUnderANewRootAndDuplicatesAreRefused) {
  TreeFixture t;
  // A record takes 78 bytes and a 2-byte offset. Six of them, the 14-byte descriptor and the free
  // space offset need 496 bytes of 512, so a seventh does not fit.
  for (uint32_t s = 1; s <= 6; ++s) t.Add(30, s * 10);
  EXPECT_EQ(t.tree->GetDepth(), 1);
  const uint32_t former_root = t.tree->GetRootNode();
  t.Add(30, 5);  // before record 0 of the full root
  EXPECT_EQ(t.tree->GetDepth(), 2);
  NodeBlock& root = t.tree->GetNode(t.tree->GetRootNode());
  ASSERT_EQ(root.GetRecordCount(), 2);
  // The split keeps the old root as the left child under its old number; the right half and the
  // new root take other nodes.
  EXPECT_EQ(ChildOf(root, 0), former_root);
  t.Check();
  // Check has just flushed, so this copy of the file is the tree's current state.
  const std::string before = std::string(reinterpret_cast<char*>(t.io.Node(0)), 512 * t.io.GetNodeCapacity());
  EXPECT_EQ(ErrorTextOf([&] { Insert(*t.tree, 30, 40); }), "Internal error: Record key already exists in BTree");
  EXPECT_EQ(ErrorTextOf([&] { t.tree->RemoveRecord(ExtentsKey(30, 41).data()); }), "Internal error: Invalid record key");
  // Writes out anything the two refused calls may have changed in the cache, so that the
  // comparison would show it.
  t.tree->FlushNodes();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(t.io.Node(0)), 512 * t.io.GetNodeCapacity()), before);
}

TEST(HfsPlusBTree, KeyChangesAtRecordZeroReachTheParentsAndEmptiedLeavesAreFreed) {
  TreeFixture t;
  for (uint32_t s = 1; s <= 30; ++s) t.Add(40, s * 10);
  t.Check();
  ASSERT_GE(t.tree->GetDepth(), 2);
  t.Add(40, 1);  // a new smallest key: every parent on the left edge changes
  t.Check();
  // The record at 100 was stored with seed 40 ^ 100 = 76, so seed 7 gives other bytes and the
  // replacement is visible.
  const Bytes key = ExtentsKey(40, 100), data = ExtentsData(7);
  t.tree->ReplaceRecord(key.data(), 12, data.data(), 64);  // an update keeps the key once
  t.model[{40, 100}] = data;
  t.Check();
  EXPECT_EQ(ErrorTextOf([&] { t.tree->ReplaceRecord(ExtentsKey(40, 101).data(), 12, data.data(), 64); }),
            "Internal error: Invalid record key");
  // remove the records of one leaf in the middle, front first
  const uint32_t leaf = t.tree->FindRecord(ExtentsKey(40, 150).data()).node;
  // The start blocks are collected before the first removal, because removals shift the records
  // and may hand the node's buffer to another node.
  std::vector<uint32_t> starts;
  NodeBlock& node = t.tree->GetNode(leaf);
  // The start block is the last field of the 12-byte key, at byte 8.
  for (uint16_t i = 0; i < node.GetRecordCount(); ++i) starts.push_back(Common::Be32(node.GetRecord(i) + 8));
  for (uint32_t s : starts) {
    // The smallest key of the leaf goes each time, so the parent's key has to change with each
    // removal until the leaf itself is freed.
    t.Remove(40, s);
    t.Check();
  }
  EXPECT_FALSE(t.tree->GetNodeMap().IsNodeUsed(leaf));
  while (!t.model.empty()) t.Remove(40, t.model.rbegin()->first.second);
  t.Check();
  EXPECT_EQ(t.tree->GetDepth(), 0);
}

// Growth: the file grows by one node at a time (a clump below a node), and
// past the header's two map bytes (16 nodes) a map node carries the map on.
TEST(HfsPlusBTree, TreeGrowsItsFileAndItsMapNodes) {
  TreeFixture t(/*total=*/4, /*clump=*/0, /*map_bytes=*/2);
  for (uint32_t s = 0; s < 120; ++s) t.Add(50 + s % 3, s);
  // Each extension adds one node to the first 4, so more than 16 of them put the tree past 20
  // nodes, beyond the 16 that the header's map can describe.
  EXPECT_GT(t.io.extensions, 16);
  EXPECT_GT(t.tree->GetNodeCount(), 16u);
  // The list starts with the header node 0, so a size of 2 means that at least one real map node
  // was added.
  EXPECT_GE(t.tree->GetNodeMap().GetMapNodes().size(), 2u);
  t.Check();
  // Check has flushed the first tree, so a second one opened on the same file must find the
  // records through what was written alone.
  BTree reopened(t.io, TreeKind::kExtents, 512, 8);
  reopened.Open();
  EXPECT_EQ(reopened.GetLeafRecordCount(), 120u);
  EXPECT_FALSE(reopened.FindRecord(ExtentsKey(51, 1).data()).IsNull());
}

// ---- bad trees ----

struct BadTree {
  const char* name;
  // Edits the file bytes directly and may ask the fixture's tree, still open and sound, where a
  // node lies.
  void (*edit)(TreeFixture&);
  const char* error;
};

TEST(HfsPlusBTree, BadTreesAreRefusedWithoutLooping) {
  const BadTree cases[] = {
      {"total nodes past the file", [](TreeFixture& t) { Common::PutBe32(t.io.Node(0) + 14 + bth::kTotalNodes, 99); },
       kCorrupt},
      {"depth without a root", [](TreeFixture& t) { Common::PutBe16(t.io.Node(0) + 14 + bth::kTreeDepth, 3); }, kCorrupt},
      {"map chain past the nodes", [](TreeFixture& t) { Common::PutBe32(t.io.Node(0), 1000); }, kCorrupt},
      {"map chain cycle",
       [](TreeFixture& t) {
         // node 7 a map node linking to itself
         uint8_t* m = t.io.Node(7);
         m[8] = static_cast<uint8_t>(kMapNode);
         Common::PutBe16(m + 10, 1);
         PutOffset(m, 512, 0, 14);
         // The record ends at byte 506, below the two offsets that begin at 508, so the node's own
         // layout holds and the link to itself is what gets refused.
         PutOffset(m, 512, 1, 14 + 492);
         Common::PutBe32(m, 7);
         Common::PutBe32(t.io.Node(0), 7);
       },
       kCorrupt},
      {"map chain through a leaf",
       [](TreeFixture& t) { Common::PutBe32(t.io.Node(0), t.tree->GetRootNode()); },
       "Internal error: BTree node descriptor is corrupted"},
      {"root of the wrong height", [](TreeFixture& t) { t.io.Node(t.tree->GetRootNode())[9] = 3; }, kCorrupt},
      {"index child past the nodes",
       [](TreeFixture& t) {
         uint8_t* root = t.io.Node(t.tree->GetRootNode());
         // Replaces the child number in the root's first record, which follows the 12-byte key.
         // The file has 40 nodes, so 5000 is far out of range.
         Common::PutBe32(root + Common::Be16(root + 512 - 2) + 12, 5000);
       },
       kCorrupt},
      {"leaf neighbour that does not link back",
       [](TreeFixture& t) {
         const uint32_t second = Common::Be32(t.io.Node(t.tree->GetFirstLeafNode()));
         // The forward link is at byte 0 of a node and the backward link at byte 4. The second
         // leaf now names itself as its left neighbour, while the first leaf still points to it.
         Common::PutBe32(t.io.Node(second) + 4, second);
       },
       kCorrupt},
      {"index child that is free",
       [](TreeFixture& t) {
         uint8_t* root = t.io.Node(t.tree->GetRootNode());
         // This child number is in range, so only the node map can show that it is wrong.
         Common::PutBe32(root + Common::Be16(root + 512 - 2) + 12, t.io.GetNodeCapacity() - 1);
       },
       kCorrupt},
  };
  for (const BadTree& c : cases) {
    SCOPED_TRACE(c.name);
    TreeFixture t(/*total=*/40);
    for (uint32_t s = 0; s < 14; ++s) t.Add(60, s);  // depth 2
    // The sound tree must be in the file before the edit, or a later flush could write over the
    // damage.
    t.tree->FlushNodes();
    ASSERT_EQ(t.tree->GetDepth(), 2);
    c.edit(t);
    BTree tree(t.io, TreeKind::kExtents, 512, 8);
    // Open does not visit each node, so some damage shows only when an insert or a removal comes
    // to it. Removing all 14 keys leads through the leaves, and the first error ends the sequence.
    const std::string error = ErrorTextOf([&] {
      tree.Open();
      Insert(tree, 60, 100);
      for (uint32_t s = 0; s < 14; ++s) tree.RemoveRecord(ExtentsKey(60, s).data());
    });
    EXPECT_EQ(error, c.error);
  }
}

// Random bytes changed in a sound three-level tree: opening and working on it
// either succeeds or raises the library's error, never a crash or a hang.
TEST(HfsPlusBTree, DamagedTreesFailCleanly) {
  TreeFixture sound(/*total=*/64);
  for (uint32_t s = 0; s < 200; ++s) sound.Add(70 + s % 5, s);
  sound.tree->FlushNodes();
  ASSERT_GE(sound.tree->GetDepth(), 3);
  // A fixed seed makes each run damage the same bytes, so a failing round can be repeated.
  std::mt19937 random(42);
  int refused = 0;
  for (int round = 0; round < 1000; ++round) {
    // A fresh copy for each round, so damage and the tree's own writes do not add up.
    MemoryNodeIo io = sound.io;
    const uint32_t node = random() % io.GetNodeCapacity();
    for (int k = 0; k < 4; ++k) io.Node(node)[random() % 512] = static_cast<uint8_t>(random());
    try {
      BTree tree(io, TreeKind::kExtents, 512, 4);
      tree.Open();
      for (uint32_t s = 0; s < 40; ++s) {
        // Lookups mix hits and misses: s = 5 asks for (70, 25), which was added, while s = 1 asks
        // for (71, 5), but start 5 was stored under id 70.
        tree.FindRecord(ExtentsKey(70 + s % 5, s * 5).data());
        // The starts from 1000 up lie beyond the 200 stored ones, so a refused duplicate would
        // itself be a sign of damage.
        if (s % 2 == 0) Insert(tree, 70 + s % 5, 1000 + s);
        if (s % 3 == 0) tree.RemoveRecord(ExtentsKey(70 + s % 5, s).data());
      }
      tree.FlushNodes();
    } catch (const Common::Error&) {
      ++refused;
    }
  }
  // Without this the test would also pass if none of the damage were ever noticed.
  EXPECT_GT(refused, 0);
}

// ---- randomized run against std::map ----

class HfsPlusBTreeRandom : public ::testing::TestWithParam<uint8_t> {};

// With 2 cache buffers nearly every step evicts and writes back.
TEST_P(HfsPlusBTreeRandom, InsertsAndRemovesMatchAStdMap) {
  TreeFixture t(/*total=*/16, /*clump=*/8, /*map_bytes=*/512 - 256, /*capacity=*/GetParam());
  std::mt19937 random(40);
  uint32_t max_depth = 0;
  for (int step = 0; step < 10000; ++step) {
    // Below 50 records it inserts without exception. Above that, 60 of 100 steps insert until step
    // 6000 and 35 afterwards, so the tree first grows and then shrinks, through splits as well as
    // freed nodes.
    const bool insert = t.model.size() < 50 || random() % 100 < (step < 6000 ? 60 : 35);
    if (insert) {
      const uint32_t id = 16 + random() % 40, start = random() % 500;
      // Ids and starts allow 20000 keys, so repeats do occur; they must be refused and leave the
      // model alone.
      if (t.model.count({id, start}) != 0) {
        EXPECT_EQ(ErrorTextOf([&] { Insert(*t.tree, id, start); }), "Internal error: Record key already exists in BTree");
        continue;
      }
      t.Add(id, start);
    } else {
      auto it = t.model.begin();
      std::advance(it, random() % t.model.size());
      // Remove takes its arguments by value, so they stay valid when it erases the entry that it
      // points to.
      t.Remove(it->first.first, it->first.second);
    }
    max_depth = std::max<uint32_t>(max_depth, t.tree->GetDepth());
    if (step < 1500 || step % 25 == 0) {
      t.Check();
      // An assertion inside Check returns from the checker only. Stopping here names the first bad
      // step instead of reporting thousands that follow from it.
      if (HasFatalFailure() || HasFailure()) FAIL() << "after step " << step;
    }
  }
  t.Check();
  EXPECT_GE(max_depth, 3u);
  while (!t.model.empty()) t.Remove(t.model.begin()->first.first, t.model.begin()->first.second);
  t.Check();
}

INSTANTIATE_TEST_SUITE_P(HfsPlusBTreeCache, HfsPlusBTreeRandom, ::testing::Values(8, 2));

// Catalog keys differ in length, so a new first key can outgrow its parent's
// room and split the parent while the key climbs.
TEST(HfsPlusBTree, RandomCatalogKeysOfManyLengthsMatchAStdMap) {
  constexpr uint32_t kNode = 4096;
  MemoryNodeIo io(kNode, 8, 4);
  FormatEmptyTree(io, kNode, 8, kNode - 256, kMaxCatalogKeyLength, kBinaryCompare);
  BTree tree(io, TreeKind::kCatalog, kNode, 8);
  tree.Open();
  // The model uses the tree's own key comparison, because plain byte order would put the length
  // field first and list the leaves differently.
  auto less = [](const Bytes& a, const Bytes& b) { return CompareCatalogKeysBinary(a.data(), b.data()) < 0; };
  std::map<Bytes, Bytes, decltype(less)> model(less);
  std::mt19937 random(41);
  for (int step = 0; step < 3000; ++step) {
    if (model.size() < 20 || random() % 100 < 60) {
      // About a third of the names have 200 to 255 units and the rest 1 to 12, so replacing a
      // short first key by a long one in a parent comes up often.
      std::vector<uint16_t> units(random() % 3 == 0 ? 200 + random() % 56 : 1 + random() % 12);
      for (uint16_t& u : units) u = static_cast<uint16_t>('a' + random() % 4);
      const CatalogFileKey key =
          CatalogFileKey::FromUnits(16 + random() % 4, units.data(), static_cast<uint16_t>(units.size()), kBinaryCompare);
      const Bytes k(key.bytes(), key.bytes() + key.size()), data = ExtentsData(step);
      // With four letters and four parent ids the short names repeat; a repeat is skipped here.
      if (model.count(k) != 0) continue;
      tree.InsertRecord(k.data(), static_cast<uint32_t>(k.size()), data.data(), static_cast<uint32_t>(data.size()));
      model[k] = data;
    } else {
      auto it = model.begin();
      std::advance(it, random() % model.size());
      // The tree goes first, since the key bytes it reads belong to the model entry that is erased
      // next.
      tree.RemoveRecord(it->first.data());
      model.erase(it);
    }
    if (step % 10 == 0) {
      tree.FlushNodes();
      ExpectTreeMatches(io, kNode, TreeKind::kCatalog, Leaves(model.begin(), model.end()));
      if (HasFailure()) FAIL() << "after step " << step;
    }
  }
  // A key can only climb through several index levels if the tree is at least this deep.
  EXPECT_GE(tree.GetDepth(), 3);
}

}  // namespace
}  // namespace hfsplus
}  // namespace resizer
