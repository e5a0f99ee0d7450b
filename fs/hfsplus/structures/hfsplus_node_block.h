// HFS+ B-tree nodes: the node validator, NodeBlock (a handle on one node-size buffer) with its record operations, and the views of each node kind.
#pragma once

#include "fs/hfsplus/structures/hfsplus_keys.h"
#include "fs/hfsplus/structures/hfsplus_structures.h"

#include <cstdint>

namespace resizer {
namespace hfsplus {

// Checks a node as read from disk before anything reads its records:
//  - the kind is leaf, index, header or map, and the offset table of record
//    count + 1 entries fits behind the descriptor;
//  - record 0 starts at byte 14, the offsets rise strictly, and the
//    free-space offset ends before the offset table;
//  - in an index or leaf node every key length fits its tree (extents 10,
//    catalog at most 516, attributes at most 266) and its record; a catalog
//    or attributes key's name fits its key; an index record holds its child
//    pointer and an extents leaf record its eight extents.
// Anything else: "Internal error: BTree node content is corrupted".
void ValidateNode(const uint8_t* node, uint32_t node_size, TreeKind tree);

// The in-memory object of one node. It does not own the bytes: a buffer of
// node size is lent to it (SetBuffer) and taken back (ReleaseBuffer). Record
// access needs the buffer loaded (SetLoaded after the reader filled it; the
// reader validates the node first).
class NodeBlock {
 public:
  explicit NodeBlock(uint32_t node_size) : node_size_(node_size) {}
  NodeBlock(const NodeBlock&) = delete;
  NodeBlock& operator=(const NodeBlock&) = delete;
  ~NodeBlock() { ReleaseBuffer(); }

  // Attaches and clears a buffer of node size; the node is then not loaded.
  void SetBuffer(uint8_t* buffer);
  // Attaches a buffer of node size as it is, for a reader that fills all of
  // it before SetLoaded (so clearing it first would be wasted work).
  void SetBufferToFill(uint8_t* buffer);
  // Clears and detaches the buffer; always clears the loaded flag.
  void ReleaseBuffer();
  // Detaches the buffer without clearing it (its owner lends it to another
  // node, which clears or fills it); always clears the loaded flag.
  void DetachBuffer();
  void SetLoaded() { loaded_ = true; }
  bool IsBufferNotSet() const { return buffer_ == nullptr; }
  bool IsNotLoaded() const { return !loaded_; }
  bool IsModified() const { return modified_; }
  void SetModified(bool flag) { modified_ = flag; }
  uint32_t node_size() const { return node_size_; }
  uint8_t* GetBuffer() const;

  NodeDescriptorView GetNodeDescriptor() const;
  uint16_t GetRecordCount() const;
  uint32_t GetForwardLink() const;
  uint8_t* GetRecord(uint16_t i) const;
  uint16_t GetRecordLength(uint16_t i) const;
  uint16_t GetRecordOffset(uint16_t i) const;
  uint16_t GetFreeSpaceOffset() const;
  // Room between the records and the offset table, with the next entry paid for.
  int32_t GetFreeSpace() const;
  bool HasFreeSpace(uint32_t size) const { return GetFreeSpace() > static_cast<int32_t>(size); }

  // Writes an empty node's descriptor (kind -1 to 2, else "Invalid node kind").
  void InitDescriptor(int8_t kind, uint32_t backward_link, uint32_t forward_link, uint8_t height);
  // Appends one record when it fits (returns false and changes nothing otherwise).
  bool AppendRecord(const uint8_t* record, uint16_t length);
  // Inserts one record before record i (i below the record count) when it fits.
  bool InsertRecord(uint16_t i, const uint8_t* record, uint16_t length);
  // Removes record i, moving the later records down; sets the modified flag.
  void RemoveRecord(uint16_t i);

 private:
  void CheckReady() const;
  void CheckIndex(uint16_t i) const;
  void SetOffset(uint16_t entry, uint16_t value);

  uint8_t* buffer_ = nullptr;
  uint32_t node_size_;
  bool modified_ = false;
  bool loaded_ = false;
};

// The size of the key of record i (length field included), rounded up to even.
uint32_t PaddedKeySize(const uint8_t* record);

// The header node: header record, user record and the first part of the node map.
class HeaderNodeView {
 public:
  explicit HeaderNodeView(const NodeBlock& node) : node_(node) {}
  BTreeHeaderView GetHeaderRecord() const { return BTreeHeaderView(node_.GetRecord(0)); }
  const uint8_t* GetMapRecord() const { return node_.GetRecord(2); }
  uint16_t GetMapRecordLength() const { return node_.GetRecordLength(2); }

 private:
  const NodeBlock& node_;
};

// A map node: its record 0 continues the node map.
class MapNodeView {
 public:
  explicit MapNodeView(const NodeBlock& node) : node_(node) {}
  const uint8_t* GetMapRecord() const { return node_.GetRecord(0); }
  uint16_t GetMapRecordLength() const { return node_.GetRecordLength(0); }

 private:
  const NodeBlock& node_;
};

// An index or leaf node of the catalog or attributes tree (keys of varying length).
class CatalogNodeView {
 public:
  explicit CatalogNodeView(const NodeBlock& node) : node_(node) {}
  const uint8_t* GetKey(uint16_t i) const { return node_.GetRecord(i); }
  uint32_t GetChildPointer(uint16_t i) const { return Common::Be32(GetRecordData(i)); }
  const uint8_t* GetRecordData(uint16_t i) const { return node_.GetRecord(i) + PaddedKeySize(node_.GetRecord(i)); }
  uint32_t GetRecordDataLength(uint16_t i) const {
    return node_.GetRecordLength(i) - PaddedKeySize(node_.GetRecord(i));
  }
  bool IsIndexFull() const { return node_.GetFreeSpace() < 522; }
  bool IsLeafFull() const { return node_.GetFreeSpace() < 1038; }

 private:
  const NodeBlock& node_;
};

// An index or leaf node of the extents-overflow tree (12-byte keys).
class ExtentsNodeView {
 public:
  explicit ExtentsNodeView(const NodeBlock& node) : node_(node) {}
  const uint8_t* GetKey(uint16_t i) const { return node_.GetRecord(i); }
  uint32_t GetChildPointer(uint16_t i) const { return Common::Be32(node_.GetRecord(i) + 12); }
  const uint8_t* GetRecordData(uint16_t i) const { return node_.GetRecord(i) + 12; }
  bool IsIndexFull() const { return node_.GetFreeSpace() < 16; }
  bool IsLeafFull() const { return node_.GetFreeSpace() < 76; }

 private:
  const NodeBlock& node_;
};

}  // namespace hfsplus
}  // namespace resizer
