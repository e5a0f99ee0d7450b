// HFS+ B-tree engine: opening a tree over a node I/O, node access through the nodes cache, node allocation, linking and freeing, record insertion and removal.
#pragma once

#include "fs/hfsplus/structures/hfsplus_btree_map.h"
#include "fs/hfsplus/structures/hfsplus_keys.h"
#include "fs/hfsplus/structures/hfsplus_node_block.h"
#include "fs/hfsplus/structures/hfsplus_nodes_cache.h"

#include <cstdint>
#include <vector>

namespace resizer {
namespace hfsplus {

// The tree file as node-size blocks. The special files supply it over their
// fork; tests over memory. Every error is raised, never returned.
class BTreeNodeIo {
 public:
  virtual ~BTreeNodeIo() = default;
  // The number of whole nodes the tree file holds now.
  virtual uint32_t GetNodeCapacity() const = 0;
  virtual void ReadNode(uint32_t node, uint8_t* buffer, uint32_t node_size) = 0;
  virtual void WriteNode(uint32_t node, const uint8_t* buffer, uint32_t node_size) = 0;
  // Grows the tree file by at least one node (a clump smaller than a node
  // still adds one) and returns the new node capacity.
  virtual uint32_t ExtendTree(uint32_t node_count) = 0;
};

// The deepest tree the engine opens.
constexpr uint16_t kMaxTreeDepth = 16;

// One B-tree (catalog, extents overflow or attributes). Some callers know its
// operations by other names: GrowFile is ExtendTree, Relocate FlushNodes,
// FindRecordPosition FindRecord, UpdateParentKeys the parent-key update that
// InsertRecord and RemoveRecord make themselves. Open reads and checks
// the header node and loads the node map; records are then found, inserted
// and removed, and FlushNodes writes the map, the modified nodes and the
// header back. Nodes from disk pass ValidateNode and the descent checks each
// node's kind, height and child number, so a bad tree raises "Internal error:
// BTree node content is corrupted" (or "... descriptor is corrupted" for a
// map chain node of another kind) instead of looping.
//
// Leaf records are key + data; index records are key + the child's 4-byte
// big-endian number, and every index key equals its child's first key. Full
// nodes (the root included) split by moving their upper half to a new right
// sibling, the root growing a new root above it; emptied nodes are freed and
// a root left with one child gives way to it. Nodes are not merged. Not safe
// for concurrent use.
class BTree {
 public:
  BTree(BTreeNodeIo& io, TreeKind tree, uint32_t node_size, uint8_t cache_capacity);
  BTree(const BTree&) = delete;
  BTree& operator=(const BTree&) = delete;
  ~BTree();

  void Open();

  // Header record fields.
  uint16_t GetDepth() const;
  uint32_t GetRootNode() const;
  uint32_t GetLeafRecordCount() const;
  uint32_t GetFirstLeafNode() const;
  uint32_t GetLastLeafNode() const;
  uint32_t GetFreeNodeCount() const;
  uint32_t GetNodeCount() const { return node_count_; }
  bool IsEmpty() const { return GetRootNode() == 0; }
  const BTreeMap& GetNodeMap() const { return map_; }
  uint32_t GetUsedCacheEntryCount() const { return cache_.GetUsedEntryCount(); }

  // Node n loaded (read and validated when it was not cached). A reference
  // holds only until the next call that reaches another node.
  NodeBlock& GetNode(uint32_t n);

  // The leaf record with this key, or the null position.
  RecordPosition FindRecord(const uint8_t* key);
  // Inserts a leaf record; a key already present raises "Internal error:
  // Record key already exists in BTree" and changes nothing.
  void InsertRecord(const uint8_t* key, uint32_t key_size, const uint8_t* data, uint32_t data_size);
  // Removes the leaf record with this key; a missing key raises "Internal
  // error: Invalid record key" and changes nothing.
  void RemoveRecord(const uint8_t* key);
  // Gives the leaf record with this key new data: in place when the record
  // keeps its length, else by removal and insertion. A missing key raises
  // "Internal error: Invalid record key".
  void ReplaceRecord(const uint8_t* key, uint32_t key_size, const uint8_t* data, uint32_t data_size);

  // A new node of this kind and height, initialised without records (a map
  // node with its map record), not linked; grows the file when fewer than two nodes are free.
  uint32_t AllocateNode(int8_t kind, uint8_t height);
  // A new node of m's kind and height linked directly after m.
  uint32_t InsertNodeAfter(uint32_t m);
  // Takes an empty node out of its level and back into the free pool.
  void FreeNode(uint32_t n);

  // Writes the node map, every modified node and the header back.
  void FlushNodes();

 private:
  using Bytes = std::vector<uint8_t>;
  struct Place {
    uint32_t node = 0;
    uint16_t index = 0;
    bool found = false;
  };

  uint8_t* HeaderRecord() const;
  void SetHeader16(size_t offset, uint16_t v);
  void SetHeader32(size_t offset, uint32_t v);
  void ValidateHeader();
  void ReadNodeMap();
  void ExtendTree();
  void EnsureMapRoom();
  NodeBlock& GetNodeForInit(uint32_t n);
  void CheckConstructed() const;

  int64_t Compare(const uint8_t* a, const uint8_t* b) const;
  Place Locate(const uint8_t* key, uint16_t level);
  static Bytes KeyOf(const uint8_t* record);
  Bytes FirstKey(uint32_t n);
  Bytes IndexRecord(const Bytes& key, uint32_t child) const;
  bool Fits(const NodeBlock& node, size_t length) const;
  void PlaceRecord(uint16_t level, uint32_t n, uint16_t i, const Bytes& record, const Bytes& old_first);
  void SplitNode(uint16_t level, uint32_t n, uint16_t i, const Bytes& record, const Bytes& old_first);
  uint32_t AllocateRootSibling(uint32_t root);
  void GrowRoot(uint32_t left, uint32_t right, uint16_t level);
  void InsertIndexRecord(uint16_t level, const Bytes& key, uint32_t child);
  void FixParentKey(uint32_t n, uint16_t level, const Bytes& old_first);
  void RemoveEmptyNode(uint32_t n, uint16_t level, const Bytes& old_first);
  void CollapseRoot();

  BTreeNodeIo& io_;
  TreeKind tree_;
  uint32_t node_size_;
  NodesCache cache_;
  std::vector<uint8_t> header_buffer_;
  NodeBlock header_;
  BTreeMap map_;
  uint32_t node_count_ = 0;
  uint8_t compare_type_ = kCaseFoldingCompare;
};

}  // namespace hfsplus
}  // namespace resizer
