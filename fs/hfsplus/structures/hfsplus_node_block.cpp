// HFS+ B-tree nodes: the node validator and NodeBlock's record access and record operations.
#include "fs/hfsplus/structures/hfsplus_node_block.h"

#include "engine/engine_errors.h"

#include <cstring>

namespace resizer {
namespace hfsplus {

namespace {
constexpr unsigned kSiteFile = 0x70100002;

[[noreturn]] void Corrupt(unsigned site) {
  ThrowInternalError(site, kSiteFile, "Internal error: BTree node content is corrupted");
}

uint16_t OffsetEntry(const uint8_t* node, uint32_t node_size, uint32_t entry) {
  return Common::Be16(node + node_size - 2 * (entry + 1));
}

// The key of one index or leaf record [record, record + length) against its tree's rules.
// `max_key` is MaxKeyLength(tree), found once per node.
void ValidateRecordKey(const uint8_t* record, uint32_t length, TreeKind tree, uint32_t max_key, bool index) {
  if (length < 2) Corrupt(10);
  const uint32_t key_length = Common::Be16(record);
  if (tree == TreeKind::kExtents ? key_length != kExtentsKeyLength : key_length > max_key) Corrupt(11);
  const uint32_t padded = (key_length + 2 + 1) & ~1u;
  if (key_length + 2 > length) Corrupt(12);
  if (tree == TreeKind::kCatalog) {
    if (key_length < 6 || 6 + 2u * Common::Be16(record + 6) > key_length) Corrupt(13);
  } else if (tree == TreeKind::kAttributes) {
    if (key_length < 12 || 12 + 2u * Common::Be16(record + 12) > key_length) Corrupt(14);
  }
  if (index && padded + 4 > length) Corrupt(15);
  if (!index && tree == TreeKind::kExtents && padded + kExtentRecordSize > length) Corrupt(16);
}

}  // namespace

void ValidateNode(const uint8_t* node, uint32_t node_size, TreeKind tree) {
  if (node_size < kMinNodeSize || node_size > kMaxNodeSize) Corrupt(1);
  const NodeDescriptorView d(node);
  if (d.kind() < kLeafNode || d.kind() > kMapNode) Corrupt(2);
  const uint32_t count = d.record_count();
  const uint32_t table = 2 * (count + 1);
  if (kNodeDescriptorSize + table > node_size) Corrupt(3);
  if (OffsetEntry(node, node_size, 0) != kNodeDescriptorSize) Corrupt(4);
  for (uint32_t i = 0; i < count; ++i)
    if (OffsetEntry(node, node_size, i + 1) <= OffsetEntry(node, node_size, i)) Corrupt(5);
  if (OffsetEntry(node, node_size, count) > node_size - table) Corrupt(6);
  if (d.kind() != kLeafNode && d.kind() != kIndexNode) return;
  const uint32_t max_key = MaxKeyLength(tree);
  const bool index = d.kind() == kIndexNode;
  for (uint32_t i = 0; i < count; ++i) {
    const uint16_t at = OffsetEntry(node, node_size, i);
    ValidateRecordKey(node + at, OffsetEntry(node, node_size, i + 1) - at, tree, max_key, index);
  }
}

uint32_t PaddedKeySize(const uint8_t* record) { return (Common::Be16(record) + 2u + 1) & ~1u; }

void NodeBlock::SetBuffer(uint8_t* buffer) {
  if (buffer == nullptr) ThrowInternalError(20, kSiteFile, "Internal error: Pointer has NULL value");
  ReleaseBuffer();
  buffer_ = buffer;
  std::memset(buffer_, 0, node_size_);
}

void NodeBlock::SetBufferToFill(uint8_t* buffer) {
  if (buffer == nullptr) ThrowInternalError(28, kSiteFile, "Internal error: Pointer has NULL value");
  DetachBuffer();
  buffer_ = buffer;
}

void NodeBlock::ReleaseBuffer() {
  if (buffer_ != nullptr) std::memset(buffer_, 0, node_size_);
  DetachBuffer();
}

void NodeBlock::DetachBuffer() {
  buffer_ = nullptr;
  loaded_ = false;
}

void NodeBlock::CheckReady() const {
  if (buffer_ == nullptr) ThrowInternalError(21, kSiteFile, "Internal error: BTree node buffer is not set");
  if (!loaded_) ThrowInternalError(22, kSiteFile, "Internal error: BTree node is not loaded to buffer");
}

void NodeBlock::CheckIndex(uint16_t i) const {
  CheckReady();
  if (i >= GetRecordCount()) ThrowInternalError(23, kSiteFile, "Internal error: Invalid record offset");
}

uint8_t* NodeBlock::GetBuffer() const {
  if (buffer_ == nullptr) ThrowInternalError(24, kSiteFile, "Internal error: BTree node buffer is not set");
  return buffer_;
}

NodeDescriptorView NodeBlock::GetNodeDescriptor() const {
  CheckReady();
  return NodeDescriptorView(buffer_);
}

uint16_t NodeBlock::GetRecordCount() const {
  CheckReady();
  return Common::Be16(buffer_ + 10);
}

uint32_t NodeBlock::GetForwardLink() const {
  CheckReady();
  return Common::Be32(buffer_);
}

uint16_t NodeBlock::GetRecordOffset(uint16_t i) const {
  CheckIndex(i);
  return OffsetEntry(buffer_, node_size_, i);
}

uint8_t* NodeBlock::GetRecord(uint16_t i) const { return buffer_ + GetRecordOffset(i); }

uint16_t NodeBlock::GetRecordLength(uint16_t i) const {
  const uint16_t at = GetRecordOffset(i);
  return static_cast<uint16_t>(OffsetEntry(buffer_, node_size_, i + 1u) - at);
}

uint16_t NodeBlock::GetFreeSpaceOffset() const {
  CheckReady();
  return OffsetEntry(buffer_, node_size_, GetRecordCount());
}

int32_t NodeBlock::GetFreeSpace() const {
  const int32_t free = static_cast<int32_t>(node_size_) -
                       (static_cast<int32_t>(GetFreeSpaceOffset()) + (GetRecordCount() + 1) * 2);
  if (free < 0) Corrupt(25);
  return free;
}

void NodeBlock::SetOffset(uint16_t entry, uint16_t value) {
  Common::PutBe16(buffer_ + node_size_ - 2 * (entry + 1u), value);
}

void NodeBlock::InitDescriptor(int8_t kind, uint32_t backward_link, uint32_t forward_link, uint8_t height) {
  if (buffer_ == nullptr) ThrowInternalError(26, kSiteFile, "Internal error: BTree node buffer is not set");
  if (kind < kLeafNode || kind > kMapNode) ThrowInternalError(27, kSiteFile, "Internal error: Invalid node kind");
  Common::PutBe32(buffer_, forward_link);
  Common::PutBe32(buffer_ + 4, backward_link);
  buffer_[8] = static_cast<uint8_t>(kind);
  buffer_[9] = height;
  Common::PutBe16(buffer_ + 10, 0);
  SetOffset(0, kNodeDescriptorSize);
  loaded_ = true;
}

bool NodeBlock::AppendRecord(const uint8_t* record, uint16_t length) {
  CheckReady();
  if (!HasFreeSpace(length)) return false;
  const uint16_t n = GetRecordCount(), at = GetFreeSpaceOffset();
  std::memcpy(buffer_ + at, record, length);
  Common::PutBe16(buffer_ + 10, static_cast<uint16_t>(n + 1));
  SetOffset(static_cast<uint16_t>(n + 1), static_cast<uint16_t>(at + length));
  return true;
}

bool NodeBlock::InsertRecord(uint16_t i, const uint8_t* record, uint16_t length) {
  CheckIndex(i);
  if (!HasFreeSpace(length)) return false;
  const uint16_t n = GetRecordCount(), at = GetRecordOffset(i), end = GetFreeSpaceOffset();
  std::memmove(buffer_ + at + length, buffer_ + at, end - at);
  std::memcpy(buffer_ + at, record, length);
  for (uint16_t j = n + 1; j > i; --j)
    SetOffset(j, static_cast<uint16_t>(OffsetEntry(buffer_, node_size_, j - 1u) + length));
  SetOffset(i, at);
  Common::PutBe16(buffer_ + 10, static_cast<uint16_t>(n + 1));
  return true;
}

void NodeBlock::RemoveRecord(uint16_t i) {
  CheckIndex(i);
  const uint16_t n = GetRecordCount(), at = GetRecordOffset(i), length = GetRecordLength(i);
  const uint16_t end = GetFreeSpaceOffset();
  std::memmove(buffer_ + at, buffer_ + at + length, end - at - length);
  std::memset(buffer_ + end - length, 0, length);
  // Entries after i move down by one record; the last becomes the free-space offset.
  for (uint32_t j = i + 1u; j + 1 <= n; ++j)
    SetOffset(static_cast<uint16_t>(j), static_cast<uint16_t>(OffsetEntry(buffer_, node_size_, j + 1) - length));
  if (i + 1u == n) SetOffset(i, static_cast<uint16_t>(end - length));
  SetOffset(n, 0);
  Common::PutBe16(buffer_ + 10, static_cast<uint16_t>(n - 1));
  modified_ = true;
}

}  // namespace hfsplus
}  // namespace resizer
