// B-tree node I/O through a special file's fork: reads, held writes and their write-back, growth.
#include "fs/hfsplus/volume/hfsplus_fork_node_io.h"

#include "engine/engine_errors.h"

#include <cstring>

namespace resizer {
namespace hfsplus {

namespace {
constexpr unsigned kSiteFile = 0x70100083;
}  // namespace

ForkNodeIo::ForkNodeIo(HFSPlusRawVolumeManipulator& manipulator, std::function<ExtentsDescriptorArray&()> extents,
                       uint32_t node_size, std::function<uint32_t(uint32_t)> grow)
    : manipulator_(manipulator), extents_(std::move(extents)), node_size_(node_size), grow_(std::move(grow)) {
  if (node_size_ == 0) ThrowInternalError(1, kSiteFile, "Internal error: Invalid node size");
}

uint32_t ForkNodeIo::GetNodeCapacity() const {
  const uint64_t bytes = uint64_t{extents_().GetBlockCount()} * manipulator_.GetBlockSize();
  const uint64_t nodes = bytes / node_size_;
  return nodes > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(nodes);
}

void ForkNodeIo::CheckNode(uint32_t node, uint32_t node_size) const {
  if (node_size != node_size_) ThrowInternalError(2, kSiteFile, "Internal error: Invalid node size");
  if (node >= GetNodeCapacity()) ThrowInternalError(3, kSiteFile, "Internal error: Invalid node number");
}

void ForkNodeIo::ReadNode(uint32_t node, uint8_t* buffer, uint32_t node_size) {
  CheckNode(node, node_size);
  const auto held = pending_.find(node);
  if (held != pending_.end()) {
    std::memcpy(buffer, held->second.data(), node_size_);
    return;
  }
  ++volume_reads_;
  if (source_) {
    if (node >= source_nodes_) {
      std::memset(buffer, 0, node_size_);
      return;
    }
    manipulator_.ReadForkBytes(source_(), uint64_t{node} * node_size_, node_size_, buffer);
    return;
  }
  manipulator_.ReadForkBytes(extents_(), uint64_t{node} * node_size_, node_size_, buffer);
}

void ForkNodeIo::ReadUnwrittenFrom(std::function<ExtentsDescriptorArray&()> source, uint32_t source_nodes) {
  source_ = std::move(source);
  source_nodes_ = source_nodes;
}

void ForkNodeIo::WriteNode(uint32_t node, const uint8_t* buffer, uint32_t node_size) {
  CheckNode(node, node_size);
  pending_[node].assign(buffer, buffer + node_size_);
}

uint32_t ForkNodeIo::ExtendTree(uint32_t node_count) {
  if (!grow_) ThrowInternalError(4, kSiteFile, "Internal error: Cannot extend BTree");
  const uint32_t capacity = grow_(node_count);
  if (capacity <= node_count || capacity != GetNodeCapacity())
    ThrowInternalError(5, kSiteFile, "Internal error: Cannot extend BTree");
  return capacity;
}

void ForkNodeIo::WriteBack() {
  for (const auto& [node, bytes] : pending_)
    manipulator_.WriteForkBytes(extents_(), uint64_t{node} * node_size_, node_size_, bytes.data());
  pending_.clear();
}

}  // namespace hfsplus
}  // namespace resizer
