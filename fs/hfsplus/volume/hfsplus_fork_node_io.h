// B-tree node I/O through a special file's fork: node reads from its present extents, writes held back until WriteBack, growth through the file's mover.
#pragma once

#include "fs/hfsplus/structures/hfsplus_btree.h"
#include "fs/hfsplus/volume/hfsplus_manipulator.h"

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace resizer {
namespace hfsplus {

// The tree file of a B-tree special file. Node n is the node-size bytes at
// n × node size of the fork, wherever its extents put them (a node may span
// extents; a node smaller than a sector shares it). Writes are held in
// memory and read back from there until WriteBack puts them on the volume
// in node order, so a tree operation that fails half way writes nothing.
// The BTree passes every node it reads through ValidateNode. Not safe for
// concurrent use.
class ForkNodeIo : public BTreeNodeIo {
 public:
  // `grow(node_count)` lengthens the fork by at least one node and returns
  // the new node capacity.
  ForkNodeIo(HFSPlusRawVolumeManipulator& manipulator, std::function<ExtentsDescriptorArray&()> extents,
             uint32_t node_size, std::function<uint32_t(uint32_t)> grow);

  uint32_t GetNodeCapacity() const override;
  void ReadNode(uint32_t node, uint8_t* buffer, uint32_t node_size) override;
  void WriteNode(uint32_t node, const uint8_t* buffer, uint32_t node_size) override;
  uint32_t ExtendTree(uint32_t node_count) override;

  // The copy: nodes not written are read from `source` (the tree's fork on
  // the source volume) while they lie among its first `source_nodes` nodes,
  // and read as zeros past them; the capacity and the writes follow the
  // main extents (the tree's place on the destination).
  void ReadUnwrittenFrom(std::function<ExtentsDescriptorArray&()> source, uint32_t source_nodes);
  // The held nodes (node number to bytes) and forgetting them once written.
  const std::map<uint32_t, std::vector<uint8_t>>& pending() const { return pending_; }
  void ForgetPending() { pending_.clear(); }

  bool HasPendingWrites() const { return !pending_.empty(); }
  uint32_t GetPendingNodeCount() const { return static_cast<uint32_t>(pending_.size()); }
  // Writes every held node, lowest number first, and forgets them.
  void WriteBack();
  // Node reads that reached the volume.
  uint64_t GetVolumeReadCount() const { return volume_reads_; }

 private:
  void CheckNode(uint32_t node, uint32_t node_size) const;

  HFSPlusRawVolumeManipulator& manipulator_;
  std::function<ExtentsDescriptorArray&()> extents_;
  uint32_t node_size_;
  std::function<uint32_t(uint32_t)> grow_;
  std::map<uint32_t, std::vector<uint8_t>> pending_;
  std::function<ExtentsDescriptorArray&()> source_;
  uint32_t source_nodes_ = 0;
  uint64_t volume_reads_ = 0;
};

}  // namespace hfsplus
}  // namespace resizer
